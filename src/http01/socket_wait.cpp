/*
 * Sends data on a non-blocking socket and waits on it with poll. Each wait ends at a deadline on
 * the steady clock or, when a cancel check is given, as soon as that check returns true. send_all
 * writes without blocking and calls wait_for for POLLOUT only when the socket would block, so
 * every wait during one send shares the caller's deadline.
 */
#include "http01/socket_wait.hpp"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace ombri::http01 {

Wait wait_for(int fd, short events, Clock::time_point until, const std::function<bool()>& canceled)
{
    for (;;) {
        if (canceled && canceled())
            return Wait::Canceled;
        const auto now = Clock::now();
        if (now >= until)
            return Wait::TimedOut;
        // Rounding up keeps a remaining 0.4 ms from becoming a zero timeout that would spin; with
        // a cancel check, poll sleeps at most one 50 ms slice before the check runs again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (canceled)
            left = std::min<std::chrono::milliseconds>(left, k_cancel_slice);
        pollfd p{fd, events, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return Wait::Ready;
        // A poll timeout (0) or EINTR loops back to test the cancel check and the deadline again.
        if (ready < 0 && errno != EINTR)
            return Wait::Failed;
    }
}

int send_all(int fd, std::string_view data, Clock::time_point until, const std::function<bool()>& canceled)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE; a partial write
        // leaves the rest for the next pass.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        switch (wait_for(fd, POLLOUT, until, canceled)) {
        case Wait::Ready:
            break;
        case Wait::TimedOut:
            return ETIMEDOUT;
        case Wait::Canceled:
            return ECANCELED;
        case Wait::Failed:
            return errno;
        }
    }
    return 0;
}

}  // namespace ombri::http01
