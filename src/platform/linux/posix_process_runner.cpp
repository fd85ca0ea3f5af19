// Child processes through posix_spawnp: arguments passed as the child's argv, standard input
// from /dev/null (the headless driver reads its own commands from standard input), both output
// streams read at once so that neither pipe can fill and stall the child, and the child's whole
// process group killed when the time-out passes.
#include "platform/process_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace ombri::platform {
namespace {

using Clock = std::chrono::steady_clock;


struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Expected<Pipe, int> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return unexpected(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A posix_spawn object, initialised on creation and destroyed with the owner.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { m_ok = Init(&m_value) == 0; }
    ~SpawnObject()
    {
        if (m_ok)
            Destroy(&m_value);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    bool ok() const { return m_ok; }
    T* get() { return &m_value; }

private:
    T m_value;
    bool m_ok = false;
};
using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The inherited environment with the command's additions, each replacing a variable of its name.
std::vector<std::string> child_environment(const ProcessCommand& command)
{
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : command.env)
            replaced = replaced || key == name;
        if (!replaced)
            env.emplace_back(text);
    }
    for (const auto& [key, value] : command.env)
        env.push_back(key + "=" + value);
    return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

int exit_code_of(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The child's exit code (exit_code_of), or nothing while it still runs (WNOHANG). A child that
// was reaped elsewhere (SIGCHLD ignored, a waitpid(-1) of another part of the process) has told
// no one how it ended: that counts as a failed exit, never as success.
std::optional<int> wait_for_child(pid_t pid, int flags)
{
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, flags);
        if (got == pid)
            return exit_code_of(status);
        if (got == 0)
            return std::nullopt;
        if (errno != EINTR)
            return -1;
    }
}

class PosixProcessRunner final : public ProcessRunner {
public:
    Expected<ProcessOutput, ProcessFailure> run(const ProcessCommand& command) override
    {
        auto out_pipe = make_pipe();
        if (!out_pipe)
            return unexpected(ProcessFailure{ProcessFailure::Kind::not_started, os_error_text(out_pipe.error())});
        auto err_pipe = make_pipe();
        if (!err_pipe)
            return unexpected(ProcessFailure{ProcessFailure::Kind::not_started, os_error_text(err_pipe.error())});

        SpawnActions actions;
        SpawnAttributes attributes;
        if (!actions.ok() || !attributes.ok())
            return unexpected(ProcessFailure{ProcessFailure::Kind::not_started, os_error_text(ENOMEM)});
        posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), 1);
        posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), 2);

        // A group of its own, so that the time-out stops whatever the child started as well;
        // default signal handling and an empty mask, whatever the calling thread has.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setpgroup(attributes.get(), 0);
        posix_spawnattr_setsigmask(attributes.get(), &none);
        posix_spawnattr_setsigdefault(attributes.get(), &defaults);
        posix_spawnattr_setflags(attributes.get(),
                                 POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> argv_texts;
        argv_texts.push_back(command.program);
        argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
        std::vector<char*> argv = pointers_to(argv_texts);
        std::vector<std::string> env_texts = child_environment(command);
        std::vector<char*> envp = pointers_to(env_texts);

        pid_t pid = -1;
        const int spawned =
            posix_spawnp(&pid, command.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        if (spawned != 0)
            return unexpected(ProcessFailure{ProcessFailure::Kind::not_started, os_error_text(spawned)});
        out_pipe->write.reset();
        err_pipe->write.reset();

        const Clock::time_point deadline = Clock::now() + command.timeout;
        ProcessOutput output;
        if (!collect(out_pipe->read, err_pipe->read, output, deadline) || !await_exit(pid, output, deadline)) {
            ::kill(-pid, SIGKILL);
            wait_for_child(pid, 0);
            return unexpected(ProcessFailure{ProcessFailure::Kind::timed_out,
                                             "the program did not end in time and was stopped"});
        }
        return output;
    }

    bool program_exists(const std::filesystem::path& path) override
    {
        if (!path.is_absolute())
            return false;
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec);
    }

private:
    static int remaining_ms(Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
    }

    // Reads both streams until both are closed; false when the deadline comes first.
    static bool collect(UniqueFd& out, UniqueFd& err, ProcessOutput& output, Clock::time_point deadline)
    {
        char buffer[8192];
        while (out.get() >= 0 || err.get() >= 0) {
            pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
            const int wait = remaining_ms(deadline);
            if (wait == 0)
                return false;
            const int ready = ::poll(fds, 2, wait);
            if (ready < 0 && errno != EINTR)
                return false;
            for (int i = 0; i < 2 && ready > 0; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                UniqueFd& fd = i == 0 ? out : err;
                std::string& sink = i == 0 ? output.out : output.err;
                const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                if (n > 0)
                    sink.append(buffer, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EINTR)
                    fd.reset();
            }
        }
        return true;
    }

    // Both streams are closed; the child normally ends right after. False at the deadline.
    static bool await_exit(pid_t pid, ProcessOutput& output, Clock::time_point deadline)
    {
        for (;;) {
            if (const auto code = wait_for_child(pid, WNOHANG)) {
                output.exit_code = *code;
                return true;
            }
            if (remaining_ms(deadline) == 0)
                return false;
            ::poll(nullptr, 0, 10);
        }
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> default_process_runner()
{
    static const std::shared_ptr<ProcessRunner> runner = std::make_shared<PosixProcessRunner>();
    return runner;
}

}  // namespace ombri::platform
