/*
 * Runs pebble-challtestsrv as a child process serving only DNS and its management API on loopback
 * ports picked at construction, and drives it through that API. The constructor picks two distinct
 * ports, spawns the program with its output discarded, and blocks until the management port
 * accepts TCP and the DNS port is taken for UDP. Every TXT change and history query is a one-shot
 * HTTP POST built by hand over a fresh connection. The destructor sends SIGTERM and reaps the
 * child.
 */
#include "support/challtestsrv.hpp"
#include "support/pebble.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json.hpp"
#include "support/spawn_args.hpp"

namespace ombri::test {
namespace {

constexpr const char* k_program = "/usr/bin/pebble-challtestsrv";

struct Socket {
    int fd;
    explicit Socket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool bind_to(int fd, std::uint16_t port)
{
    sockaddr_in addr = loopback(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool tcp_accepts(std::uint16_t port)
{
    Socket s(SOCK_STREAM);
    sockaddr_in addr = loopback(port);
    return ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool udp_taken(std::uint16_t port)
{
    Socket s(SOCK_DGRAM);
    return !bind_to(s.fd, port) && errno == EADDRINUSE;
}

}  // namespace

// Binding TCP to port 0 lets the kernel choose a port, which is then checked free for UDP too;
// both sockets close on return, so another process can take the port afterwards.
std::uint16_t free_loopback_port()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        Socket tcp(SOCK_STREAM);
        if (!bind_to(tcp.fd, 0))
            continue;
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        ::getsockname(tcp.fd, reinterpret_cast<sockaddr*>(&addr), &length);
        const std::uint16_t port = ntohs(addr.sin_port);
        Socket udp(SOCK_DGRAM);
        if (bind_to(udp.fd, port))
            return port;
    }
    throw std::runtime_error("no free loopback port");
}

ChallTestSrv::ChallTestSrv()
{
    m_dns_port = free_loopback_port();
    do {
        m_management_port = free_loopback_port();
    } while (m_management_port == m_dns_port);

    const std::string dns = "127.0.0.1:" + std::to_string(m_dns_port);
    const std::string management = "127.0.0.1:" + std::to_string(m_management_port);
    // The http01, https01 and tlsalpn01 options get empty addresses.
    std::vector<std::string> args = {k_program, "-dns01", dns, "-management", management,
                                     "-http01", "", "-https01", "", "-tlsalpn01", ""};
    const std::vector<char*> argv = spawn_list(args);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to /dev/null so its logging does not mix into test output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&m_pid, k_program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error(std::string("cannot start pebble-challtestsrv: ") + std::strerror(spawned));

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ready means the management server accepts a connection and a test bind of the DNS port fails
    // with EADDRINUSE; it is polled every 20 ms for up to 20 seconds.
    while (!(tcp_accepts(m_management_port) && udp_taken(m_dns_port))) {
        if (std::chrono::steady_clock::now() > give_up)
            throw std::runtime_error("pebble-challtestsrv did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ChallTestSrv::~ChallTestSrv()
{
    // waitpid reaps the child so no zombie stays behind after the test.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

std::string ChallTestSrv::dns_address() const
{
    return "127.0.0.1:" + std::to_string(m_dns_port);
}

std::string ChallTestSrv::post(const std::string& path, const std::string& body)
{
    Socket s(SOCK_STREAM);
    sockaddr_in addr = loopback(m_management_port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot reach pebble-challtestsrv management");
    // "Connection: close" makes the server end the connection after answering, so the read loop
    // below can stop at the end of the stream.
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the test process.
        const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("management request not sent");
        sent += static_cast<std::size_t>(n);
    }
    std::string response;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    // Anything but a 200 status line throws with the whole response; on success only the text
    // after the first blank line is returned.
    if (response.rfind("HTTP/1.1 200", 0) != 0)
        throw std::runtime_error("management request " + path + " failed: " + response);
    const auto end_of_head = response.find("\r\n\r\n");
    return end_of_head == std::string::npos ? std::string() : response.substr(end_of_head + 4);
}

void ChallTestSrv::set_txt(const std::string& host, const std::string& value)
{
    post("/set-txt", json::dump(json::Json{{"host", host}, {"value", value}}));
}

void ChallTestSrv::clear_txt(const std::string& host)
{
    post("/clear-txt", json::dump(json::Json{{"host", host}}));
}

std::size_t ChallTestSrv::dns_request_count(const std::string& host)
{
    // The history is keyed by the name without its trailing dot.
    std::string name = host;
    // For example "_acme-challenge.example.com." is asked as "_acme-challenge.example.com".
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    const std::string body = post("/dns-request-history", json::dump(json::Json{{"host", name}}));
    auto parsed = json::parse(body);
    // A body that is not a JSON array, including an empty one, counts as no requests.
    if (!parsed || !parsed->is_array())
        return 0;
    return parsed->size();
}

}  // namespace ombri::test
