/*
 * Runs the test driver as a child process and exchanges JSON lines over its stdin and stdout.
 * Lines carrying an "event" or "shell" key go to an event log; read_answer takes the first other
 * line as the answer to the command just written, while wait_event keeps answers it meets for
 * next_answer. finish() closes stdin, drains output and reaps the child; otherwise the destructor
 * kills and reaps it.
 */
#include "support/driver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/spawn_args.hpp"

namespace ombri::test {

std::filesystem::path driver_binary()
{
    const char* binary_dir = std::getenv("OMBRI_BINARY_DIR");
    if (!binary_dir || !*binary_dir)
        throw std::runtime_error("OMBRI_BINARY_DIR is not set");
    return std::filesystem::path(binary_dir) / "tests" / "driver" / "ombri_driver";
}

DriverProcess::DriverProcess(const std::filesystem::path& data_dir, const std::vector<std::string>& env)
{
    int in_pipe[2];
    int out_pipe[2];
    // Both pipes are close-on-exec so no other child inherits them; the dup2 actions give the
    // driver copies on its stdin and stdout without that flag.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

    std::vector<std::string> env_text = environment_with(env);
    const std::vector<char*> env_ptrs = spawn_list(env_text);
    std::vector<std::string> args{driver_binary().string(), "--data-dir", data_dir.string()};
    const std::vector<char*> arg_ptrs = spawn_list(args);

    int rc = posix_spawn(&m_pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
    // The child's ends are closed in the parent right after the spawn; otherwise the parent would
    // still hold the output pipe's write end and read() would never see end of output when the
    // driver exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    m_in = in_pipe[1];
    m_out = out_pipe[0];
    if (rc != 0) {
        ::close(m_in);
        ::close(m_out);
        throw std::runtime_error("cannot start " + args[0]);
    }
}

DriverProcess::~DriverProcess()
{
    if (m_in >= 0)
        ::close(m_in);
    if (m_out >= 0)
        ::close(m_out);
    // The child is killed and reaped unless finish() already reaped it and set m_pid to -1.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

// send() does not wait; its answer is taken later with next_answer().
void DriverProcess::send(const std::string& cmd, const json::Json& args)
{
    json::Json line = json::Json::object();
    line["cmd"] = cmd;
    line["args"] = args;
    write_line(line);
}

json::Json DriverProcess::control(const json::Json& line, std::chrono::seconds timeout)
{
    write_line(line);
    return read_answer(timeout, json::dump(line));
}

void DriverProcess::write_line(const json::Json& line)
{
    std::string text = json::dump(line) + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        // Writes may be partial, so the loop resumes from `done`, retries after a signal
        // interruption and treats a zero-byte write as failure.
        ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("cannot write to the driver");
        done += static_cast<std::size_t>(n);
    }
}

std::optional<json::Json> DriverProcess::read_line(std::chrono::steady_clock::time_point deadline)
{
    while (true) {
        // Output arrives in arbitrary chunks, so one whole line is cut from m_buffer and any
        // remainder stays there for the next call.
        if (auto end = m_buffer.find('\n'); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            auto parsed = json::parse(line);
            if (!parsed)
                throw std::runtime_error("driver wrote a line that is not JSON: " + line);
            return *parsed;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd{m_out, POLLIN, 0};
        int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[4096];
        ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means the driver closed its stdout; like a timeout, it is reported as no
        // line.
        if (n <= 0)
            return std::nullopt;  // end of output
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

json::Json DriverProcess::call(const std::string& cmd, const json::Json& args, std::chrono::seconds timeout)
{
    send(cmd, args);
    return read_answer(timeout, cmd);
}

json::Json DriverProcess::next_answer(std::chrono::seconds timeout)
{
    if (!m_unclaimed_answers.empty()) {
        json::Json answer = std::move(m_unclaimed_answers.front());
        m_unclaimed_answers.pop_front();
        return answer;
    }
    return read_answer(timeout, "a command sent earlier");
}

json::Json DriverProcess::read_answer(std::chrono::seconds timeout, const std::string& what)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto line = read_line(deadline);
        if (!line)
            throw std::runtime_error("no answer from the driver to " + what);
        // Event and shell lines met while waiting for an answer go to the event log, where
        // wait_event can still find them.
        if (line->contains("event") || line->contains("shell"))
            m_events.push_back(*line);
        else
            return *line;
    }
}

json::Json DriverProcess::wait_event(const std::string& name, std::chrono::seconds timeout)
{
    // Logged but unclaimed events are searched first; the cursor also moves past non-matching
    // ones, so a later wait_event never returns them, though event_names still lists them.
    for (; m_events_claimed < m_events.size(); ++m_events_claimed) {
        if (m_events[m_events_claimed].value("event", "") == name)
            return m_events[m_events_claimed++];
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::size_t first_new = m_events.size();
    while (true) {
        auto line = read_line(deadline);
        if (!line) {
            // What came instead says why (a job that failed before it got there, say).
            std::string instead;
            for (std::size_t i = first_new; i < m_events.size(); ++i)
                instead += "\n  " + json::dump(m_events[i]).substr(0, 1000);
            throw std::runtime_error("the driver sent no " + name + " event in time; events meanwhile:" +
                                     (instead.empty() ? std::string(" none") : instead));
        }
        if (!line->contains("event") && !line->contains("shell")) {
            // An answer met here belongs to a command sent earlier; it is kept for next_answer()
            // instead of being dropped.
            m_unclaimed_answers.push_back(*line);
            continue;
        }
        m_events.push_back(*line);
        if (line->value("event", "") == name) {
            // Marks every logged event as claimed, including non-matching ones read in this loop.
            m_events_claimed = m_events.size();
            return *line;
        }
    }
}

// Lists every logged event whose name starts with `prefix`, claimed or not, in arrival order;
// shell lines without an event name are left out.
std::vector<std::string> DriverProcess::event_names(const std::string& prefix) const
{
    std::vector<std::string> names;
    for (const auto& e : m_events) {
        std::string name = e.value("event", "");
        if (!name.empty() && name.starts_with(prefix))
            names.push_back(name);
    }
    return names;
}

long DriverProcess::peak_rss_kib_now() const
{
    // VmHWM is the resident-set high-water mark in kB; 0 comes back when the status file or that
    // key cannot be read, as once the child is reaped and m_pid is -1.
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long value = 0;
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

DriverExit DriverProcess::finish(std::chrono::seconds timeout)
{
    ::close(m_in);
    // Closing stdin tells the driver its input is over; m_in is cleared so the destructor does not
    // close it again.
    m_in = -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Output is read until end of file or the deadline; events are logged and answers are
    // discarded.
    while (auto line = read_line(deadline)) {
        if (line->contains("event") || line->contains("shell"))
            m_events.push_back(*line);
    }
    DriverExit exit;
    int status = 0;
    rusage usage{};
    // wait4 with WNOHANG is polled every 20 ms under the same deadline as the draining; the status
    // is the exit code, or -1 when a signal ended the driver.
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t done = ::wait4(m_pid, &status, WNOHANG, &usage);
        if (done == m_pid) {
            m_pid = -1;
            exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            exit.peak_rss_kib = usage.ru_maxrss;
            return exit;
        }
        ::usleep(20'000);
    }
    // m_pid stays set on timeout, so the destructor kills the driver.
    throw std::runtime_error("the driver did not exit in time");
}

}  // namespace ombri::test
