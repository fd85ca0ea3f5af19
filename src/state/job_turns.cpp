#include "state/job_turns.hpp"

#include <algorithm>
#include <utility>

namespace ombri {

JobTurns::JobTurns(std::size_t bound) : m_bound(std::max<std::size_t>(bound, 1)) {}

void JobTurns::take_turn(std::string job_id, Step start, Step drop)
{
    bool closed = false;
    {
        std::lock_guard lock(m_mutex);
        closed = m_closed;
        if (!closed) {
            if (m_running >= m_bound) {
                m_waiting.push_back(Waiting{std::move(job_id), std::move(start), std::move(drop)});
                return;
            }
            ++m_running;
        }
    }
    const Step& step = closed ? drop : start;
    if (step)
        step();
}

void JobTurns::finished()
{
    Step next;
    {
        std::lock_guard lock(m_mutex);
        if (m_running > 0)
            --m_running;
        if (m_closed || m_waiting.empty())
            return;
        next = std::move(m_waiting.front().start);
        m_waiting.pop_front();
        ++m_running;
    }
    if (next)
        next();
}

bool JobTurns::withdraw(const std::string& job_id)
{
    Step drop;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                               [&](const Waiting& waiting) { return waiting.job_id == job_id; });
        if (it == m_waiting.end())
            return false;
        drop = std::move(it->drop);
        m_waiting.erase(it);
    }
    if (drop)
        drop();
    return true;
}

void JobTurns::close()
{
    std::deque<Waiting> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_waiting);
    }
    for (auto& waiting : dropped)
        if (waiting.drop)
            waiting.drop();
}

std::size_t JobTurns::running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

std::size_t JobTurns::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

}  // namespace ombri
