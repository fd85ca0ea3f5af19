#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "logs/logger.hpp"
#include "platform/quit_signals.hpp"

namespace ombri::platform {
namespace {

// Written by the handler, which may do nothing but that, and read by the watch's thread.
int g_signal_pipe[2] = {-1, -1};

void note_signal(int signal)
{
    const int saved = errno;
    const auto number = static_cast<unsigned char>(signal);
    (void)!::write(g_signal_pipe[1], &number, 1);
    errno = saved;
}

}  // namespace

void watch_quit_signals(std::function<void(int signal)> quit)
{
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
        log_warn("quit signals are not watched: {}", std::strerror(errno));
        return;
    }
    // The handler must never wait: once the watch has read its one byte, nobody reads the pipe,
    // and a write into a full one would stop whichever thread the signal landed on.
    if (::fcntl(g_signal_pipe[1], F_SETFL, ::fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK) != 0)
        log_warn("quit signals' pipe stays blocking: {}", std::strerror(errno));
    std::thread([quit = std::move(quit)] {
        unsigned char number = 0;
        while (true) {
            const ssize_t got = ::read(g_signal_pipe[0], &number, 1);
            if (got == 1)
                break;
            if (got < 0 && errno == EINTR)
                continue;
            return;
        }
        log_info("quit: signal {} received", static_cast<int>(number));
        quit(number);
    }).detach();
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    // A read or wait that the signal interrupts goes on.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        // A signal the program was started with ignored (`nohup`, a shell's background start)
        // stays ignored, as whoever started it asked; a logout's SIGTERM always quits.
        struct sigaction before {};
        if (signal != SIGTERM && ::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace ombri::platform
