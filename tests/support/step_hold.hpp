// Holds the first `holds` callers that reach one step of a certificate change (see
// reach_cert_step), each until the test releases it, in order of arrival, so that a test can act
// between two steps of other threads. Later callers pass through. Header-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cert/files.hpp"

namespace ombri::test {

class StepHold {
public:
    explicit StepHold(CertStep step, int holds = 1) : m_step(step), m_holds(holds)
    {
        m_saved = set_cert_step_hook([this](CertStep reached) {
            if (reached != m_step)
                return;
            std::unique_lock lock(m_mutex);
            const int arrival = m_reached++;
            m_changed.notify_all();
            if (arrival < m_holds)
                m_changed.wait(lock, [&] { return m_released > arrival; });
        });
    }
    ~StepHold()
    {
        release();
        set_cert_step_hook(std::move(m_saved));
    }
    StepHold(const StepHold&) = delete;
    StepHold& operator=(const StepHold&) = delete;

    // False when fewer than `arrivals` callers reached the step within a generous time.
    bool wait_reached(int arrivals = 1)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_reached >= arrivals; });
    }

    // Lets the earliest caller still held go on.
    void release_next()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_released;
        }
        m_changed.notify_all();
    }

    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = m_holds;
        }
        m_changed.notify_all();
    }

private:
    CertStep m_step;
    CertStepHook m_saved;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_holds;
    int m_reached = 0;
    int m_released = 0;
};

}  // namespace ombri::test
