// A TCP relay on 127.0.0.1 in front of a server on another loopback port, byte for byte in both
// directions (TLS passes through untouched). freeze() stands for a peer that stops answering in
// the middle of its work: from then on nothing goes either way and new connections are taken but
// never passed on, while every connection stays open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <thread>

namespace ombri::test {

class TcpProxy {
public:
    explicit TcpProxy(std::uint16_t target_port);
    // Listening at `listen_at` (another loopback address, a given port) instead.
    TcpProxy(std::uint16_t target_port, sockaddr_in listen_at);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    std::uint16_t port() const { return m_port; }

    // Connections accepted so far: how many TCP connections (and TLS handshakes) a client made.
    int accepted() const { return m_accepted.load(); }

    void freeze();
    // Waits until, after freeze(), a client has sent bytes that are not passed on: a request
    // is then held in flight. False when none comes within `limit`.
    bool wait_for_held_request(std::chrono::seconds limit);

private:
    void run();

    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::uint16_t m_target = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_frozen = false;
    bool m_held = false;
    bool m_stop = false;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

}  // namespace ombri::test
