// The waits that can hold a thread for long, each of which asks first whether it runs on the
// main thread (common/main_thread.hpp): the code sleeps, waits on a condition and takes a lock
// that the main thread shares through these, never through the standard ones directly.
#pragma once

#include "layer/foundation.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/main_thread.hpp"

namespace ombri {

// Sleeps on the calling thread.
template <class Rep, class Period>
void sleep_for(std::chrono::duration<Rep, Period> delay)
{
    expect_off_main_thread("a sleep");
    std::this_thread::sleep_for(delay);
}

// A condition variable whose waits ask first.
class Condition {
public:
    void notify_one() noexcept { m_condition.notify_one(); }
    void notify_all() noexcept { m_condition.notify_all(); }

    void wait(std::unique_lock<std::mutex>& lock)
    {
        expect_off_main_thread("a condition wait");
        m_condition.wait(lock);
    }
    template <class Predicate>
    void wait(std::unique_lock<std::mutex>& lock, Predicate ready)
    {
        expect_off_main_thread("a condition wait");
        m_condition.wait(lock, std::move(ready));
    }
    template <class Rep, class Period>
    std::cv_status wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> delay)
    {
        expect_off_main_thread("a condition wait");
        return m_condition.wait_for(lock, delay);
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> delay, Predicate ready)
    {
        expect_off_main_thread("a condition wait");
        return m_condition.wait_for(lock, delay, std::move(ready));
    }
    template <class Clock, class Duration>
    std::cv_status wait_until(std::unique_lock<std::mutex>& lock, std::chrono::time_point<Clock, Duration> until)
    {
        expect_off_main_thread("a condition wait");
        return m_condition.wait_until(lock, until);
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(std::unique_lock<std::mutex>& lock, std::chrono::time_point<Clock, Duration> until,
                    Predicate ready)
    {
        expect_off_main_thread("a condition wait");
        return m_condition.wait_until(lock, until, std::move(ready));
    }

private:
    std::condition_variable m_condition;
};

// A mutex that every thread takes for short steps, the main thread included. Off the main
// thread it is a plain lock; on it, a wait beyond k_main_thread_lock_bound means that the
// holder runs a long step under it, and ends the program in the builds with the tests, naming
// `what` (a text that outlives the mutex).
class SharedStepMutex {
public:
    explicit SharedStepMutex(std::string_view what) : m_what(what) {}

    void lock()
    {
        if (main_thread_waits_fail() && on_main_thread()) {
            if (!m_mutex.try_lock_for(k_main_thread_lock_bound))
                main_thread_waited(m_what);
            return;
        }
        m_mutex.lock();
    }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::timed_mutex m_mutex;
    std::string_view m_what;
};

}  // namespace ombri
