// A TCP socket listening on a port the kernel picks, at an IPv4 address (loopback unless told
// another): it holds the port until it goes. Connections wait in its backlog until the test
// accepts them on fd(), if it ever does.
#pragma once

#include <cstdint>

namespace ombri::test {

class TcpListener {
public:
    explicit TcpListener(const char* address = "127.0.0.1", int backlog = 4);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t port() const { return m_port; }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace ombri::test
