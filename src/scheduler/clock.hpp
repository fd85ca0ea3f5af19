// The time and the timers of the renewal scheduler. The program runs on the system clock and
// the run time's timers; tests and the headless driver put in a clock that moves only when they
// say, so that a pass twelve hours away needs no waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/time_format.hpp"
#include "lib/runtime.hpp"

namespace ombri {

class SchedulerClock {
public:
    using Task = std::function<void()>;

    virtual ~SchedulerClock() = default;
    // The current UTC time.
    virtual SystemTime now() = 0;
    // Runs `task` once, when `delay` has passed; returns at once.
    virtual void run_after(std::chrono::seconds delay, Task task) = 0;
};

// The system clock, with the tasks posted to `runtime`'s workers when their timers are due.
class RuntimeClock final : public SchedulerClock {
public:
    explicit RuntimeClock(Runtime& runtime) : m_runtime(runtime) {}
    SystemTime now() override { return system_now(); }
    void run_after(std::chrono::seconds delay, Task task) override
    {
        m_runtime.schedule_after(delay, std::move(task));
    }

private:
    Runtime& m_runtime;
};

}  // namespace ombri
