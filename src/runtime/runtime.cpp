#include "runtime/runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "logs/logger.hpp"

namespace ombri {
namespace {

thread_local const Runtime* t_worker_of = nullptr;

// A task that throws must not take its thread, and with it the process, down.
void run_guarded(const Runtime::Task& task)
{
    try {
        task();
    } catch (const std::exception& e) {
        log_error("runtime: task failed: {}", e.what());
    } catch (...) {
        log_error("runtime: task failed");
    }
}

}  // namespace

Runtime::Runtime(std::size_t workers)
{
    if (workers == 0)
        workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    m_workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
        m_workers.emplace_back([this] { worker_loop(); });
    m_timer_thread = std::thread([this] { timer_loop(); });
}

Runtime::~Runtime()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_timers.clear();
    }
    m_work_ready.notify_all();
    m_timer_changed.notify_all();
    m_shutdown_signal.notify_all();
    m_timer_thread.join();
    for (auto& worker : m_workers)
        worker.join();
    // A blocking task may start another as it ends, so join until none is left.
    for (;;) {
        std::list<BlockingThread> blocking;
        {
            std::lock_guard lock(m_mutex);
            blocking.swap(m_blocking);
        }
        if (blocking.empty())
            break;
        for (auto& entry : blocking)
            entry.thread.join();
    }
}

Runtime& Runtime::process()
{
    static Runtime* runtime = [] {
#if defined(__GLIBC__)
        // Every blocking task runs on a thread of its own, and glibc's allocator hands threads
        // arenas of their own (up to eight per core), each of which keeps what was freed in it:
        // after a few jobs that each read a large answer the process, which runs for months in
        // the tray, would keep tens of MiB it no longer uses. Two arenas bound that and still
        // spare the threads most waits for one another.
        mallopt(M_ARENA_MAX, 2);
#endif
        return new Runtime();
    }();
    return *runtime;
}

bool Runtime::on_worker_thread() const
{
    return t_worker_of == this;
}

void Runtime::spawn(Task task)
{
    {
        std::lock_guard lock(m_mutex);
        ++m_busy;
        m_queue.push_back(std::move(task));
    }
    m_work_ready.notify_one();
}

bool Runtime::spawn_blocking(Task task)
{
    std::list<std::thread> finished;
    bool started = false;
    {
        std::lock_guard lock(m_mutex);
        finished = take_finished_threads();
        auto entry = m_blocking.emplace(m_blocking.end());
        try {
            entry->thread = std::thread([this, entry, task = std::move(task)]() mutable {
                run_guarded(task);
                // The task's captures die before the thread counts as done, so that whatever
                // they release is gone when wait_idle() returns.
                task = nullptr;
                std::lock_guard lock(m_mutex);
                entry->done = true;
                if (--m_busy == 0)
                    m_idle.notify_all();
            });
            ++m_busy;
            started = true;
        } catch (const std::system_error& e) {
            m_blocking.erase(entry);
            log_error("runtime: cannot start a thread: {}", e.what());
        }
    }
    for (auto& thread : finished)
        thread.join();
    return started;
}

std::list<std::thread> Runtime::take_finished_threads()
{
    std::list<std::thread> finished;
    for (auto it = m_blocking.begin(); it != m_blocking.end();) {
        if (it->done) {
            finished.push_back(std::move(it->thread));
            it = m_blocking.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

void Runtime::task_done()
{
    std::lock_guard lock(m_mutex);
    if (--m_busy == 0)
        m_idle.notify_all();
}

void Runtime::worker_loop()
{
    t_worker_of = this;
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_work_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        run_guarded(task);
        task = nullptr;
        task_done();
    }
}

Runtime::TimerId Runtime::schedule_after(Clock::duration delay, Task task)
{
    TimerId id;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_timer++;
        if (m_stopping)
            return id;
        m_timers.emplace(Clock::now() + delay, std::make_pair(id, std::move(task)));
    }
    m_timer_changed.notify_one();
    return id;
}

bool Runtime::cancel_timer(TimerId id)
{
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_timers.begin(), m_timers.end(),
                           [id](const auto& entry) { return entry.second.first == id; });
    if (it == m_timers.end())
        return false;
    m_timers.erase(it);
    return true;
}

void Runtime::timer_loop()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_timers.empty()) {
            m_timer_changed.wait(lock);
            continue;
        }
        auto due = m_timers.begin()->first;
        if (Clock::now() < due) {
            m_timer_changed.wait_until(lock, due);
            continue;
        }
        Task task = std::move(m_timers.begin()->second.second);
        m_timers.erase(m_timers.begin());
        ++m_busy;
        m_queue.push_back(std::move(task));
        m_work_ready.notify_one();
    }
}

bool Runtime::sleep_for(Clock::duration delay)
{
    std::unique_lock lock(m_mutex);
    return !m_shutdown_signal.wait_for(lock, delay, [this] { return m_stopping; });
}

void Runtime::wait_idle()
{
    std::list<std::thread> finished;
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_busy == 0; });
        finished = take_finished_threads();
    }
    for (auto& thread : finished)
        thread.join();
}

}  // namespace ombri
