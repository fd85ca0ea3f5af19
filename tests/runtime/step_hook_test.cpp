#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "error/backend_error.hpp"
#include "runtime/step_hook.hpp"

namespace ombri::test {
namespace {

enum class Step { first, second };

// One hook for every thread that reaches a step, its own state kept from call to call (a
// counter that ends the process at the Nth step counts them all), and a step without a hook
// going on unchanged.
TEST(StepHook, OneHookWithItsStateServesEveryThread)
{
    StepHook<Step, Result<void>> hook;
    EXPECT_TRUE(hook.reach(Step::first).has_value()) << "a step without a hook goes on";

    int seen = 0;
    std::mutex mutex;
    EXPECT_FALSE(hook.set([&, calls = 0](Step step) mutable -> Result<void> {
        std::lock_guard lock(mutex);
        seen = ++calls;
        if (step == Step::second)
            return unexpected(BackendError(ErrorCode::Internal, "refused"));
        return {};
    }));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 100; ++j)
                EXPECT_TRUE(hook.reach(Step::first).has_value());
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(seen, 800);
    auto refused = hook.reach(Step::second);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "refused");

    auto previous = hook.set({});
    ASSERT_TRUE(previous);
    EXPECT_TRUE(hook.reach(Step::second).has_value());
}

// A hook replaced while a step is held in it: the held call goes on with the hook it started
// in, the next step meets the new one.
TEST(StepHook, AHookReplacedDuringACallOutlivesIt)
{
    StepHook<Step> hook;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> old_calls{0};
    std::atomic<int> new_calls{0};
    hook.set([&, state = std::vector<int>(1000, 7)](Step) {
        entered.set_value();
        released.wait();
        old_calls += state.back();
    });
    std::thread held([&] { hook.reach(Step::first); });
    entered.get_future().wait();
    hook.set([&](Step) { ++new_calls; });
    hook.reach(Step::first);
    release.set_value();
    held.join();
    EXPECT_EQ(old_calls, 7);
    EXPECT_EQ(new_calls, 1);
}

}  // namespace
}  // namespace ombri::test
