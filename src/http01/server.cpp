#include "http01/server.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace ombri {

struct ChallengeServerState {
    std::mutex tokens_mutex;
    std::map<std::string, std::string, std::less<>> tokens;
    std::atomic<bool> stop_flag{false};
};

namespace {

using namespace std::chrono_literals;

constexpr auto k_idle_pause = 10ms;
constexpr int k_read_timeout_seconds = 5;
// The self-check gives up on a peer that does not complete the handshake, and reads no more
// than this: the right answer is a few hundred bytes.
constexpr int k_connect_timeout_ms = 5000;
constexpr std::size_t k_self_check_reply_limit = 16 * 1024;
constexpr std::size_t k_request_limit = 1024;
constexpr std::size_t k_reply_detail_chars = 200;

constexpr std::string_view k_not_found =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string os_error_text(int error)
{
    return std::system_category().message(error);
}

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

void set_receive_timeout(int fd, int seconds)
{
    timeval tv{};
    tv.tv_sec = seconds;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// 0 on success, else the errno of the failed send.
int send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::optional<std::string> find_key_authorization(ChallengeServerState& state, std::string_view token)
{
    std::lock_guard lock(state.tokens_mutex);
    auto it = state.tokens.find(token);
    if (it == state.tokens.end())
        return std::nullopt;
    return it->second;
}

// The path of the request line: its second word; "/" without one.
std::string request_path(std::string_view request)
{
    std::string text = utf8::to_lossy(request);
    std::string_view line = text;
    if (auto lf = line.find('\n'); lf != std::string_view::npos)
        line = line.substr(0, lf);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto words = utf8::split_white_space(line);
    return words.size() >= 2 ? std::string(words[1]) : std::string("/");
}

// One request, one answer; the connection is never kept alive.
void handle_challenge_connection(ChallengeServerState& state, int fd)
{
    set_receive_timeout(fd, k_read_timeout_seconds);
    char buffer[k_request_limit];
    ssize_t n;
    do {
        n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return;

    std::string path = request_path(std::string_view(buffer, static_cast<std::size_t>(n)));
    std::optional<std::string> key_authorization;
    if (path.size() >= k_challenge_path_prefix.size() && path.starts_with(k_challenge_path_prefix))
        key_authorization = find_key_authorization(state, std::string_view(path).substr(k_challenge_path_prefix.size()));

    if (key_authorization) {
        std::string answer = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            key_authorization->size(), *key_authorization);
        (void)send_all(fd, answer);
    } else {
        (void)send_all(fd, k_not_found);
    }
}

// A served connection. Only its own thread closes the socket; the accepting thread may shut it
// down to end a wait, so both go through the mutex and the socket number is never reused under
// the shutdown.
struct Connection {
    explicit Connection(int socket) : fd(socket) {}

    std::mutex mutex;
    int fd;
    std::atomic<bool> finished{false};
    std::thread thread;

    void close()
    {
        std::lock_guard lock(mutex);
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void end_wait()
    {
        std::lock_guard lock(mutex);
        if (fd >= 0)
            ::shutdown(fd, SHUT_RD);
    }
};

void challenge_connection_thread(ChallengeServerState& state, Connection& connection,
                                 std::atomic<unsigned>& active_connections)
{
    handle_challenge_connection(state, connection.fd);
    connection.close();
    active_connections.fetch_sub(1);
    connection.finished.store(true);
}

void join_finished(std::vector<std::unique_ptr<Connection>>& connections)
{
    std::erase_if(connections, [](std::unique_ptr<Connection>& c) {
        if (!c->finished.load())
            return false;
        c->thread.join();
        return true;
    });
}

// Errors that Linux reports from accept for a connection that failed before it was taken;
// the listener itself is fine, so they are treated like "nothing waiting".
bool is_transient_accept_error(int error)
{
    switch (error) {
    case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

void run_challenge_accept_loop(ChallengeServerState& state, UniqueFd listener)
{
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);

    std::atomic<unsigned> active_connections{0};
    std::vector<std::unique_ptr<Connection>> connections;
    while (!state.stop_flag.load()) {
        join_finished(connections);
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                std::this_thread::sleep_for(k_idle_pause);
                continue;
            }
            if (is_transient_accept_error(errno))
                continue;
            break;
        }
        if (active_connections.fetch_add(1) >= k_max_challenge_connections) {
            active_connections.fetch_sub(1);
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>(fd);
        try {
            Connection& c = *connection;
            connection->thread = std::thread([&state, &c, &active_connections] {
                challenge_connection_thread(state, c, active_connections);
            });
            connections.push_back(std::move(connection));
        } catch (const std::system_error&) {
            // No thread for this connection: drop it as if the limit were reached.
            connection->close();
            active_connections.fetch_sub(1);
        }
    }
    listener.reset();

    // Connections still waiting for their request would hold the server for up to the read
    // time-out; ending their wait lets stop return at once with every thread joined.
    for (auto& connection : connections)
        connection->end_wait();
    for (auto& connection : connections)
        connection->thread.join();
}

struct Connected {
    UniqueFd fd;
    std::string error;
};

// Tries the addresses in order, each with its own connect time-out.
Connected connect_to(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        return {UniqueFd(), rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc))};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    std::string last_error = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (fd.get() < 0) {
            last_error = os_error_text(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p{fd.get(), POLLOUT, 0};
                int ready;
                do {
                    ready = ::poll(&p, 1, k_connect_timeout_ms);
                } while (ready < 0 && errno == EINTR);
                if (ready == 0) {
                    error = ETIMEDOUT;
                } else if (ready < 0) {
                    error = errno;
                } else {
                    socklen_t length = sizeof error;
                    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                        error = errno;
                }
            }
        }
        if (error != 0) {
            last_error = os_error_text(error);
            continue;
        }
        int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            last_error = os_error_text(errno);
            continue;
        }
        return {std::move(fd), {}};
    }
    return {UniqueFd(), last_error};
}

}  // namespace

ChallengeServer::ChallengeServer(std::unique_ptr<ChallengeServerState> state, std::thread accept_thread,
                                 std::uint16_t port)
    : m_state(std::move(state)), m_accept_thread(std::move(accept_thread)), m_port(port)
{
}

ChallengeServer::ChallengeServer(ChallengeServer&& other) noexcept
    : m_state(std::move(other.m_state)), m_accept_thread(std::move(other.m_accept_thread)), m_port(other.m_port)
{
    other.m_accept_thread.reset();
}

ChallengeServer& ChallengeServer::operator=(ChallengeServer&& other) noexcept
{
    if (this != &other) {
        stop_challenge_server(*this);
        m_state = std::move(other.m_state);
        m_accept_thread = std::move(other.m_accept_thread);
        other.m_accept_thread.reset();
        m_port = other.m_port;
    }
    return *this;
}

ChallengeServer::~ChallengeServer()
{
    stop_challenge_server(*this);
}

Result<ChallengeServer> start_challenge_server(std::uint16_t port)
{
    auto bind_error = [port](int error) {
        if (error == EACCES || error == EPERM)
            return BackendError(ErrorCode::Http01Privilege,
                                "无权限监听端口（Windows 下可能是 http.sys/IIS 或安全软件占用；Linux 需 setcap 授权），可改用 DNS 验证")
                .with_detail(os_error_text(error));
        return BackendError(ErrorCode::Http01PortBusy, fmt::format("端口 {} 被占用", port))
            .with_detail(os_error_text(error));
    };

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0)
        return unexpected(bind_error(errno));
    // Lets a new job bind the port again while connections of the previous one linger.
    int on = 1;
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return unexpected(bind_error(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return unexpected(bind_error(errno));
    if (::listen(listener.get(), SOMAXCONN) != 0)
        return unexpected(bind_error(errno));
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0)
        return unexpected(bind_error(errno));

    auto state = std::make_unique<ChallengeServerState>();
    std::thread accept_thread;
    try {
        accept_thread = std::thread(
            [s = state.get(), fd = listener.release()] { run_challenge_accept_loop(*s, UniqueFd(fd)); });
    } catch (const std::system_error& e) {
        return unexpected(BackendError::internal(fmt::format("challenge server thread: {}", e.what())));
    }
    return ChallengeServer(std::move(state), std::move(accept_thread), ntohs(bound.sin_port));
}

void add_challenge_token(ChallengeServer& server, std::string token, std::string key_authorization)
{
    if (!server.m_state)
        return;
    std::lock_guard lock(server.m_state->tokens_mutex);
    server.m_state->tokens.insert_or_assign(std::move(token), std::move(key_authorization));
}

void remove_challenge_token(ChallengeServer& server, std::string_view token)
{
    if (!server.m_state)
        return;
    std::lock_guard lock(server.m_state->tokens_mutex);
    if (auto it = server.m_state->tokens.find(token); it != server.m_state->tokens.end())
        server.m_state->tokens.erase(it);
}

Result<void> self_check_challenge(const ChallengeServer& server, std::string_view host, std::string_view token,
                                  std::uint16_t port)
{
    std::optional<std::string> expected;
    if (server.m_state)
        expected = find_key_authorization(*server.m_state, token);
    if (!expected)
        return unexpected(BackendError(ErrorCode::Internal, "挑战 token 未注册"));

    std::string host_port = fmt::format("{}:{}", host, port);
    std::string path = fmt::format("{}{}", k_challenge_path_prefix, token);
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nUser-Agent: brevanto/0.1\r\n\r\n", path, host_port);

    Connected connected = connect_to(std::string(host), port);
    if (connected.fd.get() < 0)
        return unexpected(
            BackendError(ErrorCode::Http01Unreachable,
                         fmt::format("无法连接本机 {}：请确认域名解析到本机公网 IP、路由器/防火墙放行 80 "
                                     "端口（部分 NAT 环境本机回环不通属正常现象）",
                                     host_port))
                .with_detail(connected.error));
    int fd = connected.fd.get();
    set_receive_timeout(fd, k_read_timeout_seconds);

    if (int error = send_all(fd, request); error != 0)
        return unexpected(BackendError::from_io(os_error_text(error)));

    std::string reply;
    bool over_limit = false;
    char buffer[4096];
    for (;;) {
        std::size_t room = k_self_check_reply_limit - reply.size();
        if (room == 0) {
            over_limit = true;
            break;
        }
        ssize_t n = ::recv(fd, buffer, std::min(room, sizeof buffer), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return unexpected(BackendError::from_io(os_error_text(errno)));
        }
        if (n == 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    if (!over_limit && !utf8::is_valid(reply))
        return unexpected(BackendError::from_io("stream did not contain valid UTF-8"));

    bool passed = !over_limit && reply.size() >= 12 && reply.starts_with("HTTP/1.1 200") &&
                  reply.find(*expected) != std::string::npos;
    if (passed)
        return {};
    std::string shown = utf8::to_lossy(reply);
    return unexpected(BackendError(ErrorCode::Http01Unreachable, "自检失败：验证响应不正确，请检查端口转发与防火墙")
                          .with_detail(std::string(utf8::first_code_points(shown, k_reply_detail_chars))));
}

void stop_challenge_server(ChallengeServer& server)
{
    if (!server.m_state)
        return;
    server.m_state->stop_flag.store(true);
    {
        std::lock_guard lock(server.m_state->tokens_mutex);
        server.m_state->tokens.clear();
    }
    if (server.m_accept_thread) {
        std::optional<std::thread> thread = std::move(server.m_accept_thread);
        server.m_accept_thread.reset();
        if (thread->joinable())
            thread->join();
    }
}

}  // namespace ombri
