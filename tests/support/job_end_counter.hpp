// An event sink that counts the jobs that ended (acme://job-finished) and the failed ones among
// them, keeping nothing else of them, and lets a caller wait for a count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/event_sink.hpp"

namespace ombri::test {

class JobEndCounter : public platform::EventSink {
public:
    void emit(std::string_view name, const json::Json& payload) override
    {
        if (name != k_job_finished_event)
            return;
        std::lock_guard lock(m_mutex);
        ++m_ended;
        if (payload.is_object() && payload.contains("ok") && payload["ok"] == false)
            ++m_failed;
        m_changed.notify_all();
    }
    // False when `ended` jobs have not ended within `limit`.
    bool wait_for(std::size_t ended, std::chrono::milliseconds limit = std::chrono::minutes(5))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_ended >= ended; });
    }
    std::size_t failed() const
    {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_ended = 0;
    std::size_t m_failed = 0;
};

}  // namespace ombri::test
