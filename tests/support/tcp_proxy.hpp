// A TCP relay on 127.0.0.1 in front of another local port, counting the connections it accepts:
// put before a TLS server, it shows how many TCP connections (and so handshakes) a client made.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ombri::test {

class TcpProxy {
public:
    // Listens on a free port and relays every connection to 127.0.0.1:target_port.
    explicit TcpProxy(std::uint16_t target_port);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    std::uint16_t port() const { return m_port; }
    // Connections accepted so far.
    int accepted() const { return m_accepted.load(); }

private:
    void accept_loop();
    void relay(int client);

    std::uint16_t m_target_port;
    std::uint16_t m_port = 0;
    int m_listener = -1;
    int m_stop_event = -1;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::thread> m_relays;
};

}  // namespace ombri::test
