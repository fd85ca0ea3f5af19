#include "platform/quit_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ombri {
namespace {

// Each case runs in a child of its own (the watch is once per process): the signals the child was
// started with ignored, those it then receives in order, and the exit status `quit` ends it with
// (the number of the signal it was called for).
struct SignalCase {
    std::string name;
    std::vector<int> ignored_at_start;
    std::vector<int> received;
    int quit_with = 0;
};

constexpr int k_no_quit = 99;

constexpr int k_quit_signals[] = {SIGHUP, SIGINT, SIGTERM};

// The child inherits the test program's dispositions and mask: a program started in the
// background has SIGINT ignored, so each child sets every quit signal to what its case names
// (ignored or default) and unblocks them, before the watch reads them.
[[noreturn]] void run_case(const SignalCase& c)
{
    sigset_t quit_set;
    sigemptyset(&quit_set);
    for (int signal : k_quit_signals) {
        const bool ignored = std::find(c.ignored_at_start.begin(), c.ignored_at_start.end(), signal) !=
                             c.ignored_at_start.end();
        ::signal(signal, ignored ? SIG_IGN : SIG_DFL);
        sigaddset(&quit_set, signal);
    }
    ::sigprocmask(SIG_UNBLOCK, &quit_set, nullptr);
    platform::watch_quit_signals([](int signal) { ::_exit(signal); });
    for (int signal : c.received)
        ::raise(signal);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ::_exit(k_no_quit);
}

class QuitSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(QuitSignals, QuitForTheFirstSignalTheStartLeftHandled)
{
    const SignalCase& c = GetParam();
    EXPECT_EXIT(run_case(c), testing::ExitedWithCode(c.quit_with), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuitSignals,
    testing::Values(SignalCase{"hangup", {}, {SIGHUP}, SIGHUP}, SignalCase{"interrupt", {}, {SIGINT}, SIGINT},
                    SignalCase{"terminate", {}, {SIGTERM}, SIGTERM},
                    SignalCase{"hangup ignored at start", {SIGHUP}, {SIGHUP, SIGTERM}, SIGTERM},
                    SignalCase{"interrupt ignored at start", {SIGINT}, {SIGINT, SIGHUP}, SIGHUP},
                    SignalCase{"both ignored at start", {SIGHUP, SIGINT}, {SIGINT, SIGHUP, SIGTERM}, SIGTERM},
                    SignalCase{"terminate ignored at start", {SIGTERM}, {SIGTERM}, SIGTERM}),
    [](const testing::TestParamInfo<SignalCase>& info) {
        std::string name;
        for (char c : info.param.name)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// After the first signal nobody reads the pipe any more: signals enough to fill it many times
// over must each return at once instead of stopping the thread they land on.
TEST(QuitSignalsPipe, SignalsAfterTheQuitNeverBlock)
{
    EXPECT_EXIT(
        {
            // A handler that blocked would hold the child until this ends it by the signal.
            ::alarm(20);
            platform::watch_quit_signals([](int) {});
            for (int i = 0; i < 200000; ++i)
                ::raise(SIGINT);
            ::_exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ombri
