#include "scheduler/clock.hpp"

#include <algorithm>
#include <utility>

#include <time.h>

namespace ombri {

namespace {

// One armed task: its due time since boot, and what it needs to re-arm itself without the
// RuntimeClock, which may be gone before the task is due.
struct Pending {
    Runtime& runtime;
    std::chrono::milliseconds slice;
    RuntimeClock::BootTime boot_time;
    std::chrono::nanoseconds due;
    SchedulerClock::Task task;
};

// Waits for the rest of the time, a slice at most, then runs the task if it is due by then.
void wait_then_run(std::shared_ptr<Pending> pending)
{
    const auto left = std::max(pending->due - pending->boot_time(), std::chrono::nanoseconds::zero());
    const auto wait = std::min<std::chrono::nanoseconds>(left, pending->slice);
    Runtime& runtime = pending->runtime;
    runtime.schedule_after(std::chrono::duration_cast<Runtime::Clock::duration>(wait),
                           [pending = std::move(pending)]() mutable {
                               if (pending->boot_time() >= pending->due)
                                   pending->task();
                               else
                                   wait_then_run(std::move(pending));
                           });
}

}  // namespace

std::chrono::nanoseconds boot_time_now()
{
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return std::chrono::steady_clock::now().time_since_epoch();  // not reached on Linux 2.6.39+
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void RuntimeClock::run_after(std::chrono::seconds delay, Task task)
{
    wait_then_run(std::make_shared<Pending>(Pending{m_runtime, std::max(m_slice, std::chrono::milliseconds(1)),
                                                    m_boot_time, m_boot_time() + delay, std::move(task)}));
}

}  // namespace ombri
