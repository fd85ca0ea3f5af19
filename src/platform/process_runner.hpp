// Starting helper programs (the IIS tool, certutil, PowerShell) and collecting what they print.
// Arguments travel one by one, never through a command shell, and a child that does not end in
// time is stopped. The Linux implementation lives in src/platform/linux/; tests use a fake that
// checks the exact argument vectors.
#pragma once

#include "layer/foundation.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"

namespace ombri::platform {

struct ProcessCommand {
    using Env = std::vector<std::pair<std::string, std::string>>;

    ProcessCommand(std::string program_, std::vector<std::string> args_, Env env_ = {})
        : program(std::move(program_)), args(std::move(args_)), env(std::move(env_))
    {
    }

    std::string program;  // an absolute path, or a name looked up in the search path
    std::vector<std::string> args;
    // Added to (or replacing in) the environment the child inherits. Values a script must
    // read as data, never as code, travel this way.
    Env env;
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

// The raw bytes of a finished child, undecoded.
struct ProcessOutput {
    int exit_code = 0;
    std::string out;
    std::string err;
};

struct ProcessFailure {
    enum class Kind {
        // The program could not be started; `text` is the OS error.
        not_started,
        // It did not end within the time-out and was stopped.
        timed_out,
    };
    Kind kind = Kind::not_started;
    std::string text;
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Runs the program to its end (or the time-out), with no input and without a console
    // window. A child that ends by a signal counts as a non-zero exit code, and so does one whose
    // end the runner cannot learn (reaped elsewhere in the process): -1.
    virtual Expected<ProcessOutput, ProcessFailure> run(const ProcessCommand& command) = 0;

    // Whether a program exists at this absolute path. A path that is not absolute on this
    // platform (such as a Windows path on Linux) never exists.
    virtual bool program_exists(const std::filesystem::path& path) = 0;
};

// The implementation for this platform; one instance for the process.
std::shared_ptr<ProcessRunner> default_process_runner();

}  // namespace ombri::platform
