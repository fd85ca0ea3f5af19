// A DNS resolver on 127.0.0.1 in front of another DNS server (pebble-challtestsrv), answering
// as public resolvers do where that server does not: each answer is written anew with its names
// compressed, and an answer over UDP that does not fit the asker's size (512 bytes, or the size
// its EDNS record gives) keeps the records that fit and sets TC, so the asker has to come again
// over TCP, where the answer is whole (or, as a test chooses, where the connection is refused or
// never answered). Questions are passed on over UDP as they came.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombri::test {

// A UDP socket and a listening TCP socket (with `tcp_flags` such as SOCK_NONBLOCK) on one port
// of 127.0.0.1, as a name server takes them; the caller closes both. Throws std::runtime_error
// when no such port is found.
struct DnsSockets {
    int udp = -1;
    int tcp = -1;
    std::uint16_t port = 0;
};
DnsSockets bind_dns_sockets(int tcp_flags = 0);

// What the stand-in's TCP side does with a question.
enum class DnsTcpSide {
    answers,
    // Nothing listens on the port: a connection is refused.
    refuses,
    // The connection is taken and the question read, and no answer ever comes.
    hangs,
};

class DnsStandin {
public:
    // `upstream_port`: the UDP port of the DNS server on 127.0.0.1 that holds the records.
    explicit DnsStandin(std::uint16_t upstream_port, DnsTcpSide tcp = DnsTcpSide::answers);
    ~DnsStandin();
    DnsStandin(const DnsStandin&) = delete;
    DnsStandin& operator=(const DnsStandin&) = delete;

    // The same port for UDP and TCP.
    std::uint16_t port() const { return m_port; }
    // "127.0.0.1:<port>", the form of OMBRI_DNS_RESOLVERS and of Pebble's -dnsserver.
    std::string address() const;

    // Questions received over each transport, and UDP answers sent with TC set.
    std::size_t udp_questions() const { return m_udp_questions.load(); }
    std::size_t tcp_questions() const { return m_tcp_questions.load(); }
    std::size_t truncated_answers() const { return m_truncated.load(); }

private:
    void serve();
    void serve_connection(int fd);

    std::uint16_t m_upstream;
    DnsTcpSide m_tcp_side;
    std::uint16_t m_port = 0;
    int m_udp = -1;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_udp_questions{0};
    std::atomic<std::size_t> m_tcp_questions{0};
    std::atomic<std::size_t> m_truncated{0};
    std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::thread m_thread;
};

}  // namespace ombri::test
