/*
 * Reads the kernel's lowest unprivileged port, and runs a function in a forked child, as nobody
 * when the test is root, collecting its text through a pipe.
 */
#include "support/unprivileged.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace ombri::test {

int unprivileged_port_start()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int start = 1024;
    in >> start;
    return start;
}

std::optional<std::string> run_unprivileged(const std::function<std::string()>& body)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return std::nullopt;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        // setgid comes first, because once the uid is no longer root the group could no longer be
        // changed.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        std::string report = body();
        ssize_t written = ::write(pipe_fds[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[1024];
    // The parent closed its own write end, so read sees end of file once the child exits.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    // Exit code 2 (rights not dropped), 3 (short write) or a signal all give nullopt.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return report;
}

}  // namespace ombri::test
