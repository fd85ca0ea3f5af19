// The time and the timers of the renewal scheduler. The program runs on the system clock and
// the run time's timers; tests and the headless driver put in a clock that moves only when they
// say, so that a pass twelve hours away needs no waiting.
#pragma once

#include "layer/application.hpp"

#include <chrono>
#include <functional>
#include <memory>

#include "common/time_format.hpp"
#include "runtime/runtime.hpp"

namespace ombri {

class SchedulerClock {
public:
    using Task = std::function<void()>;

    virtual ~SchedulerClock() = default;
    // The current UTC time.
    virtual SystemTime now() = 0;
    // Runs `task` once, when `delay` has passed, time the machine spent asleep included;
    // returns at once.
    virtual void run_after(std::chrono::seconds delay, Task task) = 0;
};

// The time since the machine started, the time it spent suspended included (CLOCK_BOOTTIME).
std::chrono::nanoseconds boot_time_now();

// The system clock, with the tasks posted to `runtime`'s workers when their timers are due.
// The run time's timers stand still while the machine sleeps, so a task is due by the time since
// boot, which goes on counting: its timer wakes every `slice` to compare, and after a resume the
// task runs within one slice if its time has passed during the sleep.
class RuntimeClock final : public SchedulerClock {
public:
    using BootTime = std::function<std::chrono::nanoseconds()>;
    static constexpr std::chrono::milliseconds k_default_slice{60'000};

    explicit RuntimeClock(Runtime& runtime, std::chrono::milliseconds slice = k_default_slice,
                          BootTime boot_time = boot_time_now)
        : m_runtime(runtime), m_slice(slice), m_boot_time(std::move(boot_time))
    {
    }
    SystemTime now() override { return system_now(); }
    void run_after(std::chrono::seconds delay, Task task) override;

private:
    Runtime& m_runtime;
    std::chrono::milliseconds m_slice;
    BootTime m_boot_time;
};

}  // namespace ombri
