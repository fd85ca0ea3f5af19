// A scheduler clock that moves only when told: advance() moves the time forward and runs, on
// the calling thread and in order of their times, the tasks that fall due, also those that the
// tasks themselves arm within the step. Header-only, so that the headless driver can use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "scheduler/clock.hpp"

namespace ombri::test {

class ManualClock final : public SchedulerClock {
public:
    explicit ManualClock(SystemTime start = system_now()) : m_now(start) {}
    ~ManualClock() override { reset(); }

    SystemTime now() override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    void run_after(std::chrono::seconds delay, Task task) override
    {
        std::lock_guard lock(m_mutex);
        m_tasks.emplace(std::make_pair(m_now + delay, m_next++), std::move(task));
    }

    // Runs every task due up to now + `step`; the clock reads each task's own time while it runs.
    // Returns the number of tasks run.
    std::size_t advance(std::chrono::seconds step)
    {
        std::size_t ran = 0;
        std::unique_lock lock(m_mutex);
        const SystemTime end = m_now + step;
        while (!m_tasks.empty() && m_tasks.begin()->first.first <= end) {
            auto node = m_tasks.extract(m_tasks.begin());
            m_now = node.key().first;
            lock.unlock();
            node.mapped()();
            ++ran;
            lock.lock();
        }
        m_now = end;
        return ran;
    }

    // The delays from now of the tasks still waiting, soonest first.
    std::vector<std::chrono::seconds> pending() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::chrono::seconds> out;
        for (const auto& [when, task] : m_tasks)
            out.push_back(std::chrono::duration_cast<std::chrono::seconds>(when.first - m_now));
        return out;
    }

    // Drops the waiting tasks (which may hold what holds this clock).
    void reset()
    {
        std::multimap<std::pair<SystemTime, std::uint64_t>, Task> dropped;
        {
            std::lock_guard lock(m_mutex);
            dropped.swap(m_tasks);
        }
    }

private:
    mutable std::mutex m_mutex;
    SystemTime m_now;
    std::uint64_t m_next = 0;
    std::multimap<std::pair<SystemTime, std::uint64_t>, Task> m_tasks;
};

}  // namespace ombri::test
