/*
 * Keeps renewal jobs to a bounded number running at once and queues the rest, in arrival order, as
 * pairs of start and drop callbacks. take_turn starts or queues a job; finished() and resume()
 * start the queued ones whose turn has come, and withdraw, withdraw_all and close drop them. All
 * state sits under one mutex, and every callback runs after it is released, so a start may itself
 * call finished() or take_turn without deadlocking.
 */
#include "state/job_turns.hpp"

#include <algorithm>
#include <utility>

namespace ombri {

// A bound of 0 becomes 1: with no room at all, no queued job would ever start.
JobTurns::JobTurns(std::size_t bound) : m_bound(std::max<std::size_t>(bound, 1)) {}

void JobTurns::take_turn(std::string job_id, Step start, Step drop)
{
    bool closed = false;
    {
        std::lock_guard lock(m_mutex);
        closed = m_closed;
        if (!closed) {
            // A non-empty queue sends the newcomer behind it even when there is room, so no job
            // passes one that already waits.
            if (m_running >= m_bound || m_paused > 0 || !m_waiting.empty()) {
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

std::vector<JobTurns::Step> JobTurns::take_due_starts_locked()
{
    std::vector<Step> due;
    // Example: bound 4, 3 running after a finish, 2 waiting: one start is taken and the count is
    // back at 4.
    while (!m_closed && m_paused == 0 && m_running < m_bound && !m_waiting.empty()) {
        due.push_back(std::move(m_waiting.front().start));
        m_waiting.pop_front();
        ++m_running;
    }
    return due;
}

void JobTurns::run(const std::vector<Step>& steps)
{
    for (const auto& step : steps)
        if (step)
            step();
}

void JobTurns::finished()
{
    std::vector<Step> due;
    {
        std::lock_guard lock(m_mutex);
        // Guarded so that a surplus finished() cannot wrap the unsigned count.
        if (m_running > 0)
            --m_running;
        due = take_due_starts_locked();
    }
    run(due);
}

bool JobTurns::withdraw(const std::string& job_id)
{
    Step drop;
    {
        std::lock_guard lock(m_mutex);
        auto it = find_locked(job_id);
        if (it == m_waiting.end())
            return false;
        drop = std::move(it->drop);
        m_waiting.erase(it);
    }
    if (drop)
        drop();
    return true;
}

bool JobTurns::start_now(const std::string& job_id)
{
    Step start;
    {
        std::lock_guard lock(m_mutex);
        auto it = find_locked(job_id);
        if (it == m_waiting.end() || m_paused > 0)
            return false;
        start = std::move(it->start);
        m_waiting.erase(it);
        // Counted as running, beyond the bound for as long as it runs: the next waiting one
        // starts only once the others are fewer than the bound again.
        ++m_running;
    }
    if (start)
        start();
    return true;
}

std::size_t JobTurns::withdraw_all()
{
    std::deque<Waiting> dropped;
    {
        std::lock_guard lock(m_mutex);
        // Swapping empties the queue under the lock, so the drops run outside it and the count is
        // taken of what was swapped out.
        dropped.swap(m_waiting);
    }
    for (auto& waiting : dropped)
        if (waiting.drop)
            waiting.drop();
    return dropped.size();
}

void JobTurns::close()
{
    {
        std::lock_guard lock(m_mutex);
        // Set before the queue is emptied, so a take_turn that comes in between drops its job
        // instead of queuing it.
        m_closed = true;
    }
    (void)withdraw_all();
}

void JobTurns::pause()
{
    std::lock_guard lock(m_mutex);
    ++m_paused;
}

void JobTurns::resume()
{
    std::vector<Step> due;
    {
        std::lock_guard lock(m_mutex);
        // Pauses nest: only the resume that brings the depth back to 0 lets queued starts run.
        if (m_paused > 0)
            --m_paused;
        due = take_due_starts_locked();
    }
    run(due);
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

std::vector<std::string> JobTurns::waiting_ids() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids;
    ids.reserve(m_waiting.size());
    for (const auto& waiting : m_waiting)
        ids.push_back(waiting.job_id);
    return ids;
}

std::deque<JobTurns::Waiting>::iterator JobTurns::find_locked(const std::string& job_id)
{
    return std::find_if(m_waiting.begin(), m_waiting.end(),
                        [&](const Waiting& waiting) { return waiting.job_id == job_id; });
}

}  // namespace ombri
