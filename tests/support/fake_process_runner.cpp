/*
 * Builds canned child results and checks each command against a first-in, first-out queue of
 * expectations: expect() appends, and run() records the call, pops the front and compares program,
 * arguments and environment. Only a matching call gets its canned result. The mutex lets calls
 * come from several threads.
 */
#include "support/fake_process_runner.hpp"

#include <gtest/gtest.h>

namespace ombri::test {

ProcessResult exits(int code, std::string out, std::string err)
{
    return platform::ProcessOutput{code, std::move(out), std::move(err)};
}

ProcessResult not_started(std::string os_text)
{
    return unexpected(platform::ProcessFailure{platform::ProcessFailure::Kind::not_started, std::move(os_text)});
}

ProcessResult timed_out()
{
    return unexpected(platform::ProcessFailure{platform::ProcessFailure::Kind::timed_out, "stopped"});
}

std::string describe(const platform::ProcessCommand& command)
{
    // E.g. git with args status and -s and env LANG=C reads git [status] [-s] {LANG=C}.
    std::string text = command.program;
    for (const auto& arg : command.args)
        text += " [" + arg + "]";
    for (const auto& [key, value] : command.env)
        text += " {" + key + "=" + value + "}";
    return text;
}

void FakeProcessRunner::expect(std::string program, std::vector<std::string> args, ProcessResult result, Env env)
{
    std::lock_guard lock(m_mutex);
    m_expected.push_back({platform::ProcessCommand(std::move(program), std::move(args), std::move(env)),
                          std::move(result)});
}

Expected<platform::ProcessOutput, platform::ProcessFailure> FakeProcessRunner::run(const platform::ProcessCommand& command)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(command);
    if (m_expected.empty()) {
        // The failure is non-fatal, so the code under test goes on with a not_started result.
        ADD_FAILURE() << "unexpected command: " << describe(command);
        return not_started("unexpected command in this test");
    }
    Expectation next = std::move(m_expected.front());
    // A mismatched expectation is consumed too, so later calls are compared with the ones after
    // it.
    m_expected.pop_front();
    const bool same = next.command.program == command.program && next.command.args == command.args &&
                      next.command.env == command.env;
    if (!same) {
        ADD_FAILURE() << "expected: " << describe(next.command) << "\n     got: " << describe(command);
        return not_started("not the expected command");
    }
    // Checked only for a matching call; the result is returned even when this check fails.
    EXPECT_GT(command.timeout.count(), 0) << "every child needs a time-out: " << describe(command);
    return std::move(next.result);
}

bool FakeProcessRunner::program_exists(const std::filesystem::path& path)
{
    std::lock_guard lock(m_mutex);
    m_lookups.push_back(path);
    // The lookup is recorded whether or not the program exists.
    return existing_programs.count(path) > 0;
}

std::vector<std::filesystem::path> FakeProcessRunner::lookups() const
{
    std::lock_guard lock(m_mutex);
    return m_lookups;
}

std::vector<platform::ProcessCommand> FakeProcessRunner::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::size_t FakeProcessRunner::pending() const
{
    std::lock_guard lock(m_mutex);
    // Nonzero at the end of a test means some expected commands never ran.
    return m_expected.size();
}

}  // namespace ombri::test
