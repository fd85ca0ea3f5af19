// The asynchronous run time of the back end: a pool of worker threads for short tasks (the two
// update commands, the scheduler's checks, a job's supervising and clean-up tasks), timers that
// post a task when they are due, and a blocking pool in which every task gets a thread of its
// own for as long as it runs (the issue job runners, which drive the blocking ACME client).
// A blocking thread reaches pool work through block_on().
#pragma once

#include "layer/foundation.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/main_thread.hpp"
#include "common/waits.hpp"

namespace ombri {

class Runtime {
public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;

    // `workers` 0 picks the machine's concurrency (at least 2).
    explicit Runtime(std::size_t workers = 0);
    // Cancels the timers, lets the workers finish the queued tasks and joins every thread,
    // blocking ones included.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The run time of the process. It is never destroyed: at exit, running jobs are not waited
    // for. Made first, it bounds the allocator's arenas, which its threads would otherwise
    // multiply.
    static Runtime& process();

    // A task for the worker pool; detached (nobody waits for it).
    void spawn(Task task);
    // A task on a thread of its own, for work that blocks for long. False when the system
    // refuses the thread: the task is then dropped without having run, and the caller must end
    // whatever waited for it.
    [[nodiscard]] bool spawn_blocking(Task task);

    // Posts `task` to the pool once `delay` has passed. Pending timers are not work in the sense
    // of wait_idle(): a periodic task that re-arms itself never keeps it waiting.
    TimerId schedule_after(Clock::duration delay, Task task);
    // True when the timer was still pending and will not fire.
    bool cancel_timer(TimerId id);

    // Sleeps on the calling thread; returns false early when the run time is shutting down.
    bool sleep_for(Clock::duration delay);

    // Runs `fn` on the pool and waits for its result. Called from a worker thread, it runs `fn`
    // inline instead, so that a full pool cannot wait on itself.
    template <class F>
    std::invoke_result_t<F&> block_on(F fn)
    {
        using R = std::invoke_result_t<F&>;
        if (on_worker_thread())
            return fn();
        expect_off_main_thread("a wait for work on the run time's pool");
        auto promise = std::make_shared<std::promise<R>>();
        std::future<R> result = promise->get_future();
        spawn([promise, fn = std::move(fn)]() mutable {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        });
        return result.get();
    }

    // Waits until no pool task and no blocking task is queued or running.
    void wait_idle();

    bool on_worker_thread() const;

private:
    void worker_loop();
    void timer_loop();
    void task_done();
    // Takes the threads whose task has ended out of m_blocking; called with m_mutex held. The
    // caller joins them after releasing it, which never waits long: a thread is marked done
    // as the very last thing it does under the lock.
    std::list<std::thread> take_finished_threads();

    std::mutex m_mutex;
    Condition m_work_ready;
    Condition m_idle;
    Condition m_timer_changed;
    Condition m_shutdown_signal;
    std::deque<Task> m_queue;
    std::size_t m_busy = 0;  // queued, running or blocking tasks
    bool m_stopping = false;

    struct BlockingThread {
        std::thread thread;
        bool done = false;
    };
    // Joined outside the lock; see take_finished_threads().
    std::list<BlockingThread> m_blocking;

    std::multimap<Clock::time_point, std::pair<TimerId, Task>> m_timers;
    TimerId m_next_timer = 1;

    std::vector<std::thread> m_workers;
    std::thread m_timer_thread;
};

}  // namespace ombri
