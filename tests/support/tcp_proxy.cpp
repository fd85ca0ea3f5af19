#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace ombri::test {
namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool send_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t target_port) : m_target_port(target_port)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_stop_event = ::eventfd(0, EFD_CLOEXEC);
    auto address = loopback(0);
    socklen_t length = sizeof address;
    if (m_listener < 0 || m_stop_event < 0 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_listener >= 0)
            ::close(m_listener);
        if (m_stop_event >= 0)
            ::close(m_stop_event);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy()
{
    const std::uint64_t one = 1;
    (void)!::write(m_stop_event, &one, sizeof one);
    m_thread.join();
    for (auto& relay : m_relays)
        relay.join();
    ::close(m_listener);
    ::close(m_stop_event);
}

void TcpProxy::accept_loop()
{
    for (;;) {
        pollfd waits[2] = {{m_listener, POLLIN, 0}, {m_stop_event, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0)
            continue;
        if (waits[1].revents & POLLIN)
            return;
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ++m_accepted;
        std::lock_guard lock(m_mutex);
        m_relays.emplace_back([this, client] { relay(client); });
    }
}

// Copies both ways until either side closes or the proxy stops.
void TcpProxy::relay(int client)
{
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(m_target_port);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (server >= 0)
            ::close(server);
        ::close(client);
        return;
    }
    char buffer[16384];
    for (bool open = true; open;) {
        pollfd waits[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {m_stop_event, POLLIN, 0}};
        if (::poll(waits, 3, -1) < 0)
            continue;
        if (waits[2].revents & POLLIN)
            break;
        for (int side = 0; side < 2 && open; ++side) {
            if (!(waits[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::recv(waits[side].fd, buffer, sizeof buffer, 0);
            open = n > 0 && send_all(waits[1 - side].fd, buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(server);
    ::close(client);
}

}  // namespace ombri::test
