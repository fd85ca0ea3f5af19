#include "http01/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "http01/socket_wait.hpp"
#include "common/utf8.hpp"
#include "common/waits.hpp"

namespace ombri {
namespace {

using namespace std::chrono_literals;
using http01::Clock;
using http01::send_all;
using http01::Wait;
using http01::wait_for;

// After an accept error that says the process or the system is out of descriptors or memory:
// the next attempt waits a little, so that the loop does not spin while connections end.
constexpr auto k_resource_pause = 100ms;
// One connection's whole time: reading its request and, after the answer, waiting for the
// client to close its side.
constexpr auto k_connection_limit = 5s;
// The request line and headers must have come by then: a well-formed fetch sends them at once,
// and a connection that sends nothing, or a byte now and then, keeps its place no longer.
constexpr auto k_request_head_limit = 2s;
// How often the accepting thread looks whether the connection it has ended to make room is gone.
constexpr auto k_room_check = 5ms;
// What a client may still send after its answer before the connection is closed anyway.
constexpr std::size_t k_drain_limit = 64 * 1024;

void signal_event(int fd)
{
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

}  // namespace

struct ChallengeToken {
    std::string key_authorization;
    std::uint64_t handle_id;
    // The number (in the listener's order of acceptance) of the latest connection that was sent
    // the key authorization and has ended; 0 before the first.
    std::uint64_t answered_connection = 0;
};

// The listener of one port, shared by the handles of the jobs that validate on it.
struct ChallengeListener {
    std::uint16_t port = 0;
    UniqueFd socket;
    std::mutex tokens_mutex;
    std::map<std::string, ChallengeToken, std::less<>> tokens;
    // Told whenever a token's answered_connection grows; waits on it hold tokens_mutex.
    Condition token_answered;
    // Connections accepted so far; the latest one's number.
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<bool> stop_flag{false};
    // Wake the accepting thread out of its wait: the stop flag was set; a connection thread
    // has ended and can be joined.
    UniqueFd stop_event;
    UniqueFd finished_event;
    std::thread accept_thread;
    // Handles on this listener; changed only under the registry's lock.
    std::size_t handles = 0;
};

namespace {

// The listeners by port. Never destroyed: a job thread may still hold a handle when the
// process exits.
struct ListenerRegistry {
    std::mutex mutex;
    std::map<std::uint16_t, std::shared_ptr<ChallengeListener>> by_port;
    std::uint64_t next_handle_id = 1;
};

ListenerRegistry& registry()
{
    static auto* listeners = new ListenerRegistry();
    return *listeners;
}

std::optional<std::string> find_key_authorization(ChallengeListener& listener, std::string_view token)
{
    std::lock_guard lock(listener.tokens_mutex);
    auto it = listener.tokens.find(token);
    if (it == listener.tokens.end())
        return std::nullopt;
    return it->second.key_authorization;
}

// The time a connection last sent something (or was accepted), which the accepting thread reads
// to choose the connection that makes room when all places are taken.
using Progress = std::atomic<Clock::rep>;

void note_progress(Progress& progress)
{
    progress.store(Clock::now().time_since_epoch().count());
}

// Reads until the end of the header block, the end of the client's stream or k_challenge_request_limit
// bytes; none when the read fails or `until` passes first.
std::optional<std::string> read_request(int fd, Clock::time_point until, Progress& progress)
{
    std::string request;
    char buffer[k_challenge_request_limit];
    while (request.size() < k_challenge_request_limit && !challenge_request_complete(request)) {
        if (wait_for(fd, POLLIN, until) != Wait::Ready)
            return std::nullopt;
        ssize_t n = ::recv(fd, buffer, k_challenge_request_limit - request.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        note_progress(progress);
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

// Ends our side and reads what the client still sends until it closes its own, so that closing
// with unread input does not reset the connection and take the answer with it.
void close_gracefully(int fd, Clock::time_point until)
{
    (void)::shutdown(fd, SHUT_WR);
    char buffer[4096];
    std::size_t drained = 0;
    while (drained < k_drain_limit && wait_for(fd, POLLIN, until) == Wait::Ready) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return;
        drained += static_cast<std::size_t>(n);
    }
}

// One request, one answer; the connection is never kept alive.
void handle_challenge_connection(ChallengeListener& listener, int fd, std::uint64_t number, Progress& progress)
{
    const auto start = Clock::now();
    const auto until = start + k_connection_limit;
    std::optional<std::string> request = read_request(fd, start + k_request_head_limit, progress);
    if (!request)
        return;

    std::string answered_token;
    const std::string answer = challenge_answer(*request, [&](std::string_view token) {
        auto key_authorization = find_key_authorization(listener, token);
        if (key_authorization)
            answered_token = token;
        return key_authorization;
    });
    if (send_all(fd, answer, until) != 0)
        return;
    note_progress(progress);
    close_gracefully(fd, until);
    // Counted once the client has had the whole answer and let go: an authority that judges by
    // it has read it by then.
    if (!answered_token.empty()) {
        std::lock_guard lock(listener.tokens_mutex);
        if (auto it = listener.tokens.find(answered_token); it != listener.tokens.end())
            it->second.answered_connection = std::max(it->second.answered_connection, number);
        listener.token_answered.notify_all();
    }
}

// A served connection. Only its own thread closes the socket; the accepting thread may shut it
// down to end a wait, so both go through the mutex and the socket number is never reused under
// the shutdown.
struct Connection {
    Connection(int socket, std::uint64_t accepted_as) : fd(socket), number(accepted_as) { note_progress(progress); }

    std::mutex mutex;
    int fd;
    const std::uint64_t number;
    Progress progress{0};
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
            ::shutdown(fd, SHUT_RDWR);
    }
};

void challenge_connection_thread(ChallengeListener& listener, Connection& connection,
                                 std::atomic<unsigned>& active_connections)
{
    handle_challenge_connection(listener, connection.fd, connection.number, connection.progress);
    connection.close();
    active_connections.fetch_sub(1);
    connection.finished.store(true);
    signal_event(listener.finished_event.get());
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

// All places are taken: the connection that has gone longest without sending anything (an idle
// or trickling client, seldom a fetch that is being answered) is ended to make room for the new
// one, so that holding connections open cannot keep the authority's fetch out. Returns once it is
// gone, so no more than k_max_challenge_connections are ever served at once; false on a stop.
bool make_room(ChallengeListener& listener, std::vector<std::unique_ptr<Connection>>& connections)
{
    Connection* stalest = nullptr;
    for (auto& connection : connections) {
        if (connection->finished.load())
            continue;
        if (!stalest || connection->progress.load() < stalest->progress.load())
            stalest = connection.get();
    }
    if (!stalest)
        return true;
    stalest->end_wait();
    while (!stalest->finished.load()) {
        if (listener.stop_flag.load())
            return false;
        sleep_for(k_room_check);
    }
    return true;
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

// Out of descriptors or memory, for the process or the whole system: the listener is fine and
// accepts again once something has been freed.
bool is_resource_accept_error(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

// Sleeps, without a time limit, until a connection waits on the listener, the stop is signalled
// or a connection thread has ended and can be joined.
void wait_for_listener(ChallengeListener& listener)
{
    pollfd waits[3] = {{listener.socket.get(), POLLIN, 0},
                       {listener.stop_event.get(), POLLIN, 0},
                       {listener.finished_event.get(), POLLIN, 0}};
    if (::poll(waits, 3, -1) > 0 && (waits[2].revents & POLLIN)) {
        std::uint64_t count = 0;
        (void)!::read(listener.finished_event.get(), &count, sizeof count);
    }
}

void run_challenge_accept_loop(ChallengeListener& listener)
{
    const int socket = listener.socket.get();
    int flags = ::fcntl(socket, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(socket, F_SETFL, flags | O_NONBLOCK);

    std::atomic<unsigned> active_connections{0};
    std::vector<std::unique_ptr<Connection>> connections;
    while (!listener.stop_flag.load()) {
        join_finished(connections);
        int fd = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for_listener(listener);
                continue;
            }
            if (is_transient_accept_error(errno))
                continue;
            if (is_resource_accept_error(errno)) {
                // The listener stays readable while the connection waits, so only the pause
                // (or the stop) ends this wait.
                pollfd stop{listener.stop_event.get(), POLLIN, 0};
                (void)::poll(&stop, 1, static_cast<int>(k_resource_pause.count()));
                continue;
            }
            break;
        }
        const std::uint64_t number = listener.accepted.fetch_add(1) + 1;
        while (active_connections.fetch_add(1) >= k_max_challenge_connections) {
            active_connections.fetch_sub(1);
            if (!make_room(listener, connections)) {
                ::close(fd);
                fd = -1;
                break;
            }
        }
        if (fd < 0)
            break;
        auto connection = std::make_unique<Connection>(fd, number);
        try {
            Connection& c = *connection;
            connection->thread = std::thread([&listener, &c, &active_connections] {
                challenge_connection_thread(listener, c, active_connections);
            });
            connections.push_back(std::move(connection));
        } catch (const std::system_error&) {
            // No thread for this connection: drop it as if the limit were reached.
            connection->close();
            active_connections.fetch_sub(1);
        }
    }
    listener.socket.reset();

    // Connections still waiting for their request would hold the server for up to their time
    // limit; ending their wait lets the stop return at once with every thread joined.
    for (auto& connection : connections)
        connection->end_wait();
    for (auto& connection : connections)
        connection->thread.join();
}

BackendError bind_error(std::uint16_t port, int error)
{
    if (error == EACCES || error == EPERM)
        return BackendError(ErrorCode::Http01Privilege,
                            "无权限监听端口（Windows 下可能是 http.sys/IIS 或安全软件占用；Linux 需 setcap 授权），可改用 DNS 验证")
            .with_detail(os_error_message(error));
    return BackendError(ErrorCode::Http01PortBusy, fmt::format("端口 {} 被占用", port)).with_detail(os_error_message(error));
}

// Binds 0.0.0.0:port and starts the accepting thread. Called under the registry's lock.
Result<std::shared_ptr<ChallengeListener>> open_listener(std::uint16_t port)
{
    auto listener = std::make_shared<ChallengeListener>();
    listener->socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener->socket.get() < 0)
        return unexpected(BackendError::internal(fmt::format("cannot create a socket: {}", os_error_message(errno))));
    const int fd = listener->socket.get();
    // Lets a new job bind the port again while connections of the previous one linger.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return unexpected(bind_error(port, errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return unexpected(bind_error(port, errno));
    if (::listen(fd, SOMAXCONN) != 0)
        return unexpected(bind_error(port, errno));
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0)
        return unexpected(bind_error(port, errno));
    listener->port = ntohs(bound.sin_port);
    listener->stop_event = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    listener->finished_event = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (listener->stop_event.get() < 0 || listener->finished_event.get() < 0)
        return unexpected(BackendError::internal(fmt::format("cannot create an event: {}", os_error_message(errno))));

    // Should the thread not start, the socket closes with the listener as this returns.
    try {
        ChallengeListener& l = *listener;
        listener->accept_thread = std::thread([&l] { run_challenge_accept_loop(l); });
    } catch (const std::system_error& e) {
        return unexpected(BackendError::internal(fmt::format("challenge server thread: {}", e.what())));
    }
    return listener;
}

// Stops the listener and waits for its accepting thread, which closes the socket before it
// ends. Called under the registry's lock, so that a job starting on the same port meanwhile
// waits for the port to be free instead of finding it busy.
void close_listener(ChallengeListener& listener)
{
    listener.stop_flag.store(true);
    // Counts up and stays readable: a wake that comes before the thread's wait is not lost.
    signal_event(listener.stop_event.get());
    {
        std::lock_guard lock(listener.tokens_mutex);
        listener.tokens.clear();
    }
    if (listener.accept_thread.joinable())
        listener.accept_thread.join();
}

}  // namespace

bool challenge_request_complete(std::string_view request)
{
    return request.find("\r\n\r\n") != std::string_view::npos || request.find("\n\n") != std::string_view::npos;
}

std::string challenge_request_path(std::string_view request)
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

std::string challenge_answer(std::string_view request, const ChallengeLookup& key_authorization_of)
{
    const std::string path = challenge_request_path(request);
    std::optional<std::string> key_authorization;
    if (path.starts_with(k_challenge_path_prefix))
        key_authorization = key_authorization_of(std::string_view(path).substr(k_challenge_path_prefix.size()));
    if (!key_authorization)
        return std::string(k_challenge_not_found);
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        key_authorization->size(), *key_authorization);
}

ChallengeServer::ChallengeServer(std::shared_ptr<ChallengeListener> listener, std::uint16_t port,
                                 std::uint64_t handle_id)
    : m_listener(std::move(listener)), m_port(port), m_handle_id(handle_id)
{
}

ChallengeServer::ChallengeServer(ChallengeServer&& other) noexcept
    : m_listener(std::move(other.m_listener)), m_port(other.m_port), m_handle_id(other.m_handle_id)
{
}

ChallengeServer& ChallengeServer::operator=(ChallengeServer&& other) noexcept
{
    if (this != &other) {
        stop_challenge_server(*this);
        m_listener = std::move(other.m_listener);
        m_port = other.m_port;
        m_handle_id = other.m_handle_id;
    }
    return *this;
}

ChallengeServer::~ChallengeServer()
{
    stop_challenge_server(*this);
}

Result<ChallengeServer> start_challenge_server(std::uint16_t port)
{
    ListenerRegistry& listeners = registry();
    std::lock_guard lock(listeners.mutex);
    std::shared_ptr<ChallengeListener> listener;
    if (auto it = listeners.by_port.find(port); port != 0 && it != listeners.by_port.end()) {
        listener = it->second;
    } else {
        auto opened = OMBRI_TRY(open_listener(port));
        listener = std::move(opened);
        listeners.by_port.insert_or_assign(listener->port, listener);
    }
    ++listener->handles;
    const std::uint16_t bound = listener->port;
    return ChallengeServer(std::move(listener), bound, listeners.next_handle_id++);
}

void add_challenge_token(ChallengeServer& server, std::string token, std::string key_authorization)
{
    if (!server.m_listener)
        return;
    std::lock_guard lock(server.m_listener->tokens_mutex);
    server.m_listener->tokens.insert_or_assign(std::move(token),
                                               ChallengeToken{std::move(key_authorization), server.m_handle_id});
}

void remove_challenge_token(ChallengeServer& server, std::string_view token)
{
    if (!server.m_listener)
        return;
    std::lock_guard lock(server.m_listener->tokens_mutex);
    auto& tokens = server.m_listener->tokens;
    if (auto it = tokens.find(token); it != tokens.end() && it->second.handle_id == server.m_handle_id)
        tokens.erase(it);
}

std::uint64_t challenge_connections_accepted(const ChallengeServer& server)
{
    return server.m_listener ? server.m_listener->accepted.load() : 0;
}

bool wait_challenge_token_answered(const ChallengeServer& server, std::string_view token, std::uint64_t after,
                                   std::chrono::milliseconds limit)
{
    if (!server.m_listener)
        return false;
    ChallengeListener& listener = *server.m_listener;
    std::unique_lock lock(listener.tokens_mutex);
    return listener.token_answered.wait_for(lock, limit, [&] {
        auto it = listener.tokens.find(token);
        return it != listener.tokens.end() && it->second.answered_connection > after;
    });
}


std::optional<std::string> served_key_authorization(const ChallengeServer& server, std::string_view token)
{
    if (!server.m_listener)
        return std::nullopt;
    return find_key_authorization(*server.m_listener, token);
}

void stop_challenge_server(ChallengeServer& server)
{
    std::shared_ptr<ChallengeListener> listener = std::move(server.m_listener);
    server.m_listener.reset();
    if (!listener)
        return;
    ListenerRegistry& listeners = registry();
    std::lock_guard lock(listeners.mutex);
    {
        std::lock_guard tokens_lock(listener->tokens_mutex);
        std::erase_if(listener->tokens, [&](const auto& entry) { return entry.second.handle_id == server.m_handle_id; });
    }
    if (--listener->handles > 0)
        return;
    if (auto it = listeners.by_port.find(listener->port); it != listeners.by_port.end() && it->second == listener)
        listeners.by_port.erase(it);
    close_listener(*listener);
}

}  // namespace ombri
