#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/runtime.hpp"
#include "scheduler/clock.hpp"

namespace ombri {
namespace {

using namespace std::chrono_literals;

// Waits, at most `limit`, for `done`.
bool eventually(const std::atomic<bool>& done, std::chrono::seconds limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return done;
}

// The time since boot, moved by the test as a machine's sleep moves it: the run time's own
// timers go on at their pace meanwhile.
struct SleepingMachine {
    std::atomic<std::int64_t> boot_seconds{1'000};
    RuntimeClock::BootTime boot_time()
    {
        return [this] { return std::chrono::nanoseconds(std::chrono::seconds(boot_seconds.load())); };
    }
};

TEST(RuntimeClock, APassFallsDueByTheTimeSinceBootSleepIncluded)
{
    struct Case {
        const char* name;
        std::chrono::seconds delay;
        std::vector<std::int64_t> sleeps_short_of_it;  // seconds slept while it must not run yet
        std::int64_t last_sleep;
    };
    const Case cases[] = {
        {"a 12 h pass, the machine asleep for 13 h", 43'200s, {}, 46'800},
        {"a 2 h pass, asleep twice for an hour", 7'200s, {3'600}, 3'600},
        {"a 6 h pass, asleep for 5 h, then for exactly the hour left", 21'600s, {18'000}, 3'600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SleepingMachine machine;
        Runtime runtime(2);
        RuntimeClock clock(runtime, 2ms, machine.boot_time());
        std::atomic<bool> ran{false};
        clock.run_after(c.delay, [&ran] { ran = true; });
        for (std::int64_t slept : c.sleeps_short_of_it) {
            machine.boot_seconds += slept;
            std::this_thread::sleep_for(100ms);  // dozens of slices
            EXPECT_FALSE(ran);
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(ran);
        machine.boot_seconds += c.last_sleep;
        EXPECT_TRUE(eventually(ran));
        runtime.wait_idle();
    }
}

TEST(RuntimeClock, OnTheRealClockAShortDelayRunsOnAWorker)
{
    Runtime runtime(2);
    RuntimeClock clock(runtime);
    std::atomic<bool> ran{false};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{true};
    clock.run_after(0s, [&] {
        on_caller = std::this_thread::get_id() == caller;
        ran = true;
    });
    EXPECT_TRUE(eventually(ran));
    EXPECT_FALSE(on_caller);
    runtime.wait_idle();
}

TEST(BootTime, CountsAtLeastWhatTheSteadyClockCounts)
{
    // The steady clock leaves out the time suspended; the time since boot never falls behind it.
    const auto steady = std::chrono::steady_clock::now().time_since_epoch();
    const auto boot = boot_time_now();
    EXPECT_GE(boot, steady);
    std::this_thread::sleep_for(20ms);
    EXPECT_GE(boot_time_now() - boot, 20ms);
}

}  // namespace
}  // namespace ombri
