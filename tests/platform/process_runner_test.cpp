/*
 * Runs the POSIX process runner on real child processes, mostly /bin/sh scripts, and checks what
 * it reports: arguments, both output streams, exit codes, environment changes, failure to start,
 * time-outs and program_exists. Each test takes default_process_runner and inspects either the
 * result or the ProcessFailure with its kind and text.
 */
#include "platform/process_runner.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ombri::platform {
namespace {

// Builds a /bin/sh -c command; the "sh" after the script becomes $0, so extra arguments arrive as
// $1 onward, which the time-out test uses for its marker path.
ProcessCommand sh(std::string script, std::vector<std::string> args = {})
{
    ProcessCommand command{"/bin/sh", {"-c", std::move(script), "sh"}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

TEST(PosixProcessRunner, PassesEachArgumentUnchangedWithoutAShell)
{
    // Quotes, a dollar sign, a shell separator, an empty string and non-ASCII text must each come
    // back bracketed on its own line, so any shell reading or a dropped empty argument shows.
    const std::vector<std::string> args = {"Bob's Site", "a \"quoted\" word", "$HOME", "; rm -rf /", "", "中文"};
    ProcessCommand command{"printf", {"[%s]\\n"}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto ran = default_process_runner()->run(command);
    ASSERT_TRUE(ran.has_value()) << ran.error().text;
    EXPECT_EQ(ran->exit_code, 0);
    EXPECT_EQ(ran->out, "[Bob's Site]\n[a \"quoted\" word]\n[$HOME]\n[; rm -rf /]\n[]\n[中文]\n");
    EXPECT_EQ(ran->err, "");
}

TEST(PosixProcessRunner, KeepsBothStreamsAndTheExitCode)
{
    auto ran = default_process_runner()->run(sh("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->exit_code, 3);
    EXPECT_EQ(ran->out, "out");
    EXPECT_EQ(ran->err, "err");
}

TEST(PosixProcessRunner, ReadsLargeOutputOnBothStreamsWithoutStalling)
{
    // Far more than a pipe holds, on both streams at once.
    auto ran = default_process_runner()->run(
        sh("head -c 1000000 /dev/zero | tr '\\0' a; head -c 1000000 /dev/zero | tr '\\0' b >&2"));
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->out, std::string(1000000, 'a'));
    EXPECT_EQ(ran->err, std::string(1000000, 'b'));
}

TEST(PosixProcessRunner, GivesTheChildNoInput)
{
    // cat returns only at end of input, so "end" appears only when the child's standard input
    // gives it nothing.
    auto ran = default_process_runner()->run(sh("cat; echo end"));
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->out, "end\n");
}

TEST(PosixProcessRunner, AddsAndReplacesEnvironmentVariables)
{
    ::setenv("OMBRI_RUNNER_TEST_KEPT", "kept", 1);
    ::setenv("OMBRI_RUNNER_TEST_REPLACED", "old", 1);
    ProcessCommand command = sh("printf '%s|%s|%s' \"$OMBRI_RUNNER_TEST_KEPT\" \"$OMBRI_RUNNER_TEST_REPLACED\" "
                                "\"$OMBRI_RUNNER_TEST_NEW\"");
    command.env = {{"OMBRI_RUNNER_TEST_REPLACED", "new 'value'"}, {"OMBRI_RUNNER_TEST_NEW", "$(id)"}};
    auto ran = default_process_runner()->run(command);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->out, "kept|new 'value'|$(id)");
}

TEST(PosixProcessRunner, AMissingProgramIsNotStarted)
{
    auto ran = default_process_runner()->run({"ombri-no-such-program", {"x"}});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind, ProcessFailure::Kind::not_started);
    EXPECT_NE(ran.error().text.find("No such file or directory"), std::string::npos) << ran.error().text;
}

TEST(PosixProcessRunner, AChildKilledByASignalIsAFailedExit)
{
    auto ran = default_process_runner()->run(sh("kill -9 $$"));
    ASSERT_TRUE(ran.has_value());
    // A death by signal is reported as 128 plus the signal number; SIGKILL is 9, giving 137.
    EXPECT_EQ(ran->exit_code, 128 + 9);
}

// With SIGCHLD ignored the system reaps every child at once, so no one learns how it ended; an
// end that cannot be read is never taken for success.
TEST(PosixProcessRunner, AChildReapedElsewhereIsNoSuccess)
{
    // Ignores SIGCHLD for this test only and puts the earlier handler back on scope exit, even
    // when an assertion returns early.
    struct IgnoredChildSignal {
        void (*earlier)(int) = std::signal(SIGCHLD, SIG_IGN);
        ~IgnoredChildSignal() { std::signal(SIGCHLD, earlier); }
    } ignored;
    for (const char* script : {"exit 0", "exit 3"}) {
        SCOPED_TRACE(script);
        auto ran = default_process_runner()->run(sh(script));
        ASSERT_TRUE(ran.has_value()) << ran.error().text;
        EXPECT_NE(ran->exit_code, 0);
    }
}

TEST(PosixProcessRunner, StopsAChildAndWhatItStartedAtTheTimeOut)
{
    test::TempDir dir;
    const auto marker = dir / "grandchild-ran";
    // The grandchild would leave the marker if it outlived the time-out.
    ProcessCommand command = sh("(sleep 1; touch \"$1\") & sleep 30", {marker.string()});
    command.timeout = std::chrono::milliseconds(300);
    auto ran = default_process_runner()->run(command);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind, ProcessFailure::Kind::timed_out);

    // The group is gone: a child of it cannot write any more.
    auto check = default_process_runner()->run(sh("sleep 1.5; test ! -e \"$1\"", {marker.string()}));
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->exit_code, 0) << "a grandchild survived the time-out";
}

TEST(PosixProcessRunner, StopsAChildThatClosedItsStreamsButDidNotEnd)
{
    // The child closes its output at once, so end of output does not mean it ended; the runner
    // must still stop it at the time-out.
    ProcessCommand command = sh("exec >/dev/null 2>&1; sleep 30");
    command.timeout = std::chrono::milliseconds(300);
    auto ran = default_process_runner()->run(command);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind, ProcessFailure::Kind::timed_out);
}

TEST(PosixProcessRunner, ProgramsExistOnlyAtAbsolutePaths)
{
    test::TempDir dir;
    auto runner = default_process_runner();
    EXPECT_TRUE(runner->program_exists("/bin/sh"));
    // A Windows path is not absolute here and is never found; a bare name like sh is not looked up
    // on PATH, and a directory is no program.
    EXPECT_FALSE(runner->program_exists("C:\\Windows\\System32\\inetsrv\\appcmd.exe"));
    EXPECT_FALSE(runner->program_exists(dir / "missing"));
    EXPECT_FALSE(runner->program_exists(dir.path()));
    EXPECT_FALSE(runner->program_exists("sh"));
}

}  // namespace
}  // namespace ombri::platform
