/*
 * Relays TCP between clients and a target loopback port on one background thread that polls every
 * socket. That thread shares a mutex with freeze(), wait_for_held_request() and the destructor,
 * which set or read its flags. A pipe wakes the thread from a poll with no timeout whenever a flag
 * changes. Once frozen, the thread stops reading and connecting, and every 50 ms checks whether a
 * client has unread bytes, which raises the held flag.
 */
#include "support/tcp_proxy.hpp"
#include "support/pebble.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace ombri::test {
namespace {

// A client's connection and, unless it came while frozen, its connection to the target.
struct Pair {
    int client = -1;
    int server = -1;
};

// Moves what `from` has to `to`; false when either side is done.
bool relay(int from, int to)
{
    char buffer[16384];
    // recv returns 0 when the peer has closed and a negative value on error, and both end the
    // pair.
    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    if (got <= 0)
        return false;
    for (ssize_t sent = 0; sent < got;) {
        // send may take fewer bytes than offered, so the loop resends the rest; MSG_NOSIGNAL makes
        // a write to a closed peer return an error instead of raising SIGPIPE.
        const ssize_t n = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

void close_pair(Pair& p)
{
    if (p.client >= 0)
        ::close(p.client);
    if (p.server >= 0)
        ::close(p.server);
    // Both descriptors go back to -1, which is how run() finds the pairs to drop.
    p = Pair{};
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t target_port) : TcpProxy(target_port, loopback(0)) {}

TcpProxy::TcpProxy(std::uint16_t target_port, sockaddr_in listen_at) : m_target(target_port)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = listen_at;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listener, 16) != 0 || ::pipe(m_wake) != 0)
        throw std::runtime_error("tcp proxy: cannot listen");
    socklen_t length = sizeof a;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    (void)!::write(m_wake[1], "x", 1);
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void TcpProxy::freeze()
{
    {
        std::lock_guard lock(m_mutex);
        m_frozen = true;
    }
    (void)!::write(m_wake[1], "x", 1);
}

bool TcpProxy::wait_for_held_request(std::chrono::seconds limit)
{
    std::unique_lock lock(m_mutex);
    // The predicate returns true at once when a request was already held, and it also guards
    // against spurious wakeups.
    return m_changed.wait_for(lock, limit, [this] { return m_held; });
}

void TcpProxy::run()
{
    std::vector<Pair> pairs;
    for (;;) {
        bool frozen = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                break;
            frozen = m_frozen;
        }
        // While frozen the sockets are not read: what comes stays in the kernel's buffers, and
        // a short poll looks whether any client has sent something since.
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        if (!frozen) {
            for (const auto& p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
        }
        // A failed poll, such as one interrupted by a signal, just goes round again.
        if (::poll(fds.data(), fds.size(), frozen ? 50 : -1) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            (void)!::read(m_wake[0], drain, sizeof drain);
        }
        if (fds[1].revents & POLLIN) {
            Pair p;
            p.client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (p.client >= 0)
                ++m_accepted;
            if (p.client >= 0 && !frozen) {
                p.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                auto target = loopback(m_target);
                if (p.server < 0 || ::connect(p.server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
                    close_pair(p);
            }
            // A pair accepted now has no entries in fds yet, so the relay loop below, bounded by
            // fds.size(), skips it this round.
            if (p.client >= 0)
                pairs.push_back(p);
        }
        if (frozen) {
            for (const auto& p : pairs) {
                int waiting = 0;
                if (::ioctl(p.client, FIONREAD, &waiting) == 0 && waiting > 0) {
                    std::lock_guard lock(m_mutex);
                    m_held = true;
                    m_changed.notify_all();
                }
            }
            continue;
        }
        for (std::size_t i = 2; i + 1 < fds.size(); i += 2) {
            Pair& p = pairs[(i - 2) / 2];
            const bool from_client = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            const bool from_server = (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if ((from_client && !relay(p.client, p.server)) || (from_server && !relay(p.server, p.client)))
                close_pair(p);
        }
        std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    }
    for (auto& p : pairs)
        close_pair(p);
}

}  // namespace ombri::test
