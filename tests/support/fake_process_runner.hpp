// A process runner that runs nothing: each call must be the next one the test expects, with the
// exact program, argument vector and added environment, and gets the output the test gave.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_runner.hpp"

namespace ombri::test {

using ProcessResult = Expected<platform::ProcessOutput, platform::ProcessFailure>;

// Outputs as a child would give them (raw bytes, not decoded).
ProcessResult exits(int code, std::string out, std::string err = {});
inline ProcessResult succeeds(std::string out) { return exits(0, std::move(out)); }
ProcessResult not_started(std::string os_text);
ProcessResult timed_out();

class FakeProcessRunner : public platform::ProcessRunner {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // Programs that exist, for program_exists().
    std::set<std::filesystem::path> existing_programs;

    void expect(std::string program, std::vector<std::string> args, ProcessResult result, Env env = {});

    // A call that is not the next expected one fails the test (and gets a failure that names
    // it); a call after the expected ones as well.
    Expected<platform::ProcessOutput, platform::ProcessFailure> run(const platform::ProcessCommand& command) override;
    bool program_exists(const std::filesystem::path& path) override;

    // Every call made, in order.
    std::vector<platform::ProcessCommand> calls() const;
    // Every program_exists() question, in order.
    std::vector<std::filesystem::path> lookups() const;
    // How many expected calls have not come.
    std::size_t pending() const;

private:
    struct Expectation {
        platform::ProcessCommand command;
        ProcessResult result;
    };
    mutable std::mutex m_mutex;
    std::deque<Expectation> m_expected;
    std::vector<platform::ProcessCommand> m_calls;
    std::vector<std::filesystem::path> m_lookups;
};

// The command as one readable line for failure messages: program, then each argument in [].
std::string describe(const platform::ProcessCommand& command);

}  // namespace ombri::test
