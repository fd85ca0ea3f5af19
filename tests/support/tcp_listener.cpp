/*
 * Opens the listening socket in the constructor and closes it in the destructor. Any failing step
 * marks the test failed without throwing, and port() then stays 0.
 */
#include "support/tcp_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace ombri::test {

TcpListener::TcpListener(const char* address, int backlog)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port 0 lets the kernel choose, and getsockname then reads back the port it chose.
    sa.sin_port = 0;
    socklen_t length = sizeof sa;
    if (m_fd < 0 || ::inet_pton(AF_INET, address, &sa.sin_addr) != 1 ||
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(m_fd, backlog) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        ADD_FAILURE() << "cannot listen on " << address << ": " << std::strerror(errno);
        return;
    }
    m_port = ntohs(sa.sin_port);
}

TcpListener::~TcpListener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

}  // namespace ombri::test
