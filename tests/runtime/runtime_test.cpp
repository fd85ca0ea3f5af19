#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <string>

#include "runtime/runtime.hpp"
#include "support/unprivileged.hpp"

namespace ombri {
namespace {

// Blocking tasks that end while new ones start: the start reaps the finished threads, and a
// finishing thread still takes the run time's lock once more on its way out.
TEST(RuntimeStress, ThousandsOfShortBlockingTasksStartedAsOthersEnd)
{
    constexpr int k_from_outside = 3000;
    constexpr int k_chain_length = 1000;
    Runtime runtime(2);
    std::atomic<int> ran{0};
    // Each link of the chain starts the next one as it ends.
    std::function<void(int)> link = [&](int left) {
        ran.fetch_add(1);
        if (left > 0) {
            EXPECT_TRUE(runtime.spawn_blocking([&link, left] { link(left - 1); }));
        }
    };
    EXPECT_TRUE(runtime.spawn_blocking([&link] { link(k_chain_length - 1); }));
    for (int i = 0; i < k_from_outside; ++i)
        EXPECT_TRUE(runtime.spawn_blocking([&ran] { ran.fetch_add(1); }));
    runtime.wait_idle();
    EXPECT_EQ(ran.load(), k_from_outside + k_chain_length);
}

// In a child without root rights, whose user may run no further thread: the run time says so,
// drops the task and is idle at once.
TEST(RuntimeFaults, RefusedThreadIsReportedAndLeavesNoWork)
{
    auto report = test::run_unprivileged([] {
        Runtime runtime(1);
        rlimit none{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            return std::string("setrlimit failed");
        std::atomic<bool> ran{false};
        const bool started = runtime.spawn_blocking([&ran] { ran = true; });
        runtime.wait_idle();
        return std::string(started ? "started" : "refused") + (ran ? " ran" : " did not run");
    });
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "refused did not run");
}

}  // namespace
}  // namespace ombri
