/*
 * Exercises the HTTP-01 challenge responder and its self-check over real loopback sockets. Small
 * helpers (the Socket owner, connect_to, send_text, read_all, exchange) open a client connection,
 * send raw request bytes and collect everything until the peer ends the stream, so each test
 * compares exact reply bytes with ok_answer or the fixed 404. Crowd keeps many slow connections
 * open from a background thread to test the connection limit. FakePeer stands in for a remote host
 * so self_check_challenge can be fed chosen replies. run_unprivileged isolates tests that exhaust
 * descriptors or process limits in a child process.
 */
#include "http01/self_check.hpp"
#include "http01/server.hpp"
#include "support/pebble.hpp"
#include "support/tcp_listener.hpp"
#include "support/unprivileged.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ombri {
namespace {

using namespace std::chrono_literals;
using test::loopback;

// The exact reply expected for any request that is not a fetch of a registered token, including an
// empty one: 24 bytes of status line, 19 for each header line and 2 for the blank line make the 64
// checked below.
constexpr std::string_view k_not_found =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k_token = "tok3n_-AbC";
// The token, a dot and a second part; this is the body the server must send back for a fetch of
// k_token.
constexpr std::string_view k_key_auth = "tok3n_-AbC.thumbprintXYZ";

// Move-only owner of one descriptor, where -1 means none; a move leaves the source at -1, so only
// one object ever closes a given descriptor.
class Socket {
public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    Socket(Socket&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    // Closes whatever is held first, so overwriting a connected Socket does not leak its
    // descriptor.
    Socket& operator=(Socket&& o) noexcept
    {
        close();
        m_fd = std::exchange(o.m_fd, -1);
        return *this;
    }
    ~Socket() { close(); }
    int fd() const { return m_fd; }
    // Can be called again: resetting to -1 makes a later call, or the destructor, do nothing.
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// Gives back the socket even when connect fails, so the test records the failure and goes on.
Socket connect_to(std::uint16_t port)
{
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
    // void.
    EXPECT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // A bound on every wait of the test, far above the server's own read time-out.
    timeval tv{15, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

void send_text(const Socket& s, std::string_view text)
{
    // A fatal failure here returns from this helper only, not from the calling test. MSG_NOSIGNAL
    // keeps a server that already closed from raising SIGPIPE in the test process.
    ASSERT_EQ(::send(s.fd(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

struct Reply {
    std::string bytes;
    bool closed = false;  // ended by the peer (end of stream or reset), not by our time-out
};

// Reads until recv stops giving data; with the 15 s receive limit set by connect_to, a server that
// never closes ends the loop with EAGAIN and closed stays false.
Reply read_all(const Socket& s)
{
    Reply r;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        if (n > 0) {
            r.bytes.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // errno is only looked at when n is negative; n == 0 short-circuits, meaning an orderly
        // end of stream.
        r.closed = n == 0 || errno == ECONNRESET;
        return r;
    }
}

// One request per connection, since every reply carries Connection: close and the server ends the
// stream after it.
Reply exchange(std::uint16_t port, std::string_view request)
{
    Socket s = connect_to(port);
    send_text(s, request);
    return read_all(s);
}

// The full success reply for a body; e.g. "second" gives Content-Length: 6.
std::string ok_answer(std::string_view body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string challenge_request(std::string_view token)
{
    return "GET /.well-known/acme-challenge/" + std::string(token) + " HTTP/1.1\r\nHost: shop.test\r\n\r\n";
}

// Port 0 lets the system choose a free port, so tests do not collide; the server is moved out to
// the caller with k_token already registered.
ChallengeServer start_with_token()
{
    auto server = start_challenge_server(0);
    EXPECT_TRUE(server) << server.error().to_text();
    add_challenge_token(*server, std::string(k_token), std::string(k_key_auth));
    return std::move(*server);
}

TEST(ChallengeServer, AnswersARegisteredTokenForAnyMethod)
{
    ChallengeServer server = start_with_token();
    // The method is not checked: GET, POST and HEAD all get the same reply with the body.
    for (std::string_view method : {"GET", "POST", "HEAD"}) {
        SCOPED_TRACE(method);
        Reply r = exchange(server.port(), std::string(method) + " /.well-known/acme-challenge/" + std::string(k_token) +
                                              " HTTP/1.1\r\nHost: shop.test\r\n\r\n");
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, ok_answer(k_key_auth));
    }
}

TEST(ChallengeServer, AnswersEverythingElseWith404)
{
    // Pins the constant's length to the 64 bytes traced above.
    ASSERT_EQ(k_not_found.size(), 64u);
    ChallengeServer server = start_with_token();
    const std::string token(k_token);
    // None of these may match: an unknown token, a query suffix, an empty token, the root, a line
    // with no path, the token less its first character (no prefix matching), bytes that are not
    // ASCII, and plain or percent-encoded dot segments, which must not be resolved onto the token
    // path.
    const std::string requests[] = {
        "GET /.well-known/acme-challenge/unknown HTTP/1.1\r\n\r\n",
        "GET /.well-known/acme-challenge/" + token + "?x=1 HTTP/1.1\r\n\r\n",
        "GET /.well-known/acme-challenge/ HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        "GET\r\n\r\n",
        "GET /.well-known/acme-challenge/" + token.substr(1) + " HTTP/1.1\r\n\r\n",
        "\xff\xfe /.well-known/acme-challenge/" + token + "\xff HTTP/1.1\r\n\r\n",
        "GET /.well-known/acme-challenge/../acme-challenge/" + token + " HTTP/1.1\r\n\r\n",
        "GET /.well-known/acme-challenge/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n",
        "GET /../.well-known/acme-challenge/" + token + " HTTP/1.1\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        Reply r = exchange(server.port(), request);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, k_not_found);
    }
    // An empty request: the client sends nothing and ends its side.
    Socket s = connect_to(server.port());
    ::shutdown(s.fd(), SHUT_WR);
    Reply r = read_all(s);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, k_not_found);
}

TEST(ChallengeServer, LaterKeyAuthorizationReplacesAndRemovedTokenIsGone)
{
    ChallengeServer server = start_with_token();
    // Adding an existing token again replaces its key authorization rather than adding a second
    // entry.
    add_challenge_token(server, std::string(k_token), "second");
    const std::string request = "GET /.well-known/acme-challenge/" + std::string(k_token) + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(exchange(server.port(), request).bytes, ok_answer("second"));
    remove_challenge_token(server, k_token);
    // Removing a token that was never added is expected to be harmless.
    remove_challenge_token(server, "never-added");
    EXPECT_EQ(exchange(server.port(), request).bytes, k_not_found);
}

// What a job's first poll waits for: an answer with the key authorization to a connection that
// came after the mark (taken at the trigger, so the job's own self-check before it is not taken
// for the authority's fetch).
TEST(ChallengeServer, WaitsForAnAnsweredFetchOfTheTokenAfterTheMark)
{
    ChallengeServer server = start_with_token();
    const std::string fetch = "GET /.well-known/acme-challenge/" + std::string(k_token) + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(exchange(server.port(), fetch).bytes, ok_answer(k_key_auth));
    // The single fetch above is the only connection so far, so the mark is 1.
    const std::uint64_t mark = challenge_connections_accepted(server);
    EXPECT_EQ(mark, 1u);
    // A fetch on a connection before the mark does not count.
    EXPECT_FALSE(wait_challenge_token_answered(server, k_token, mark, 50ms));

    // A 404 for another token neither satisfies the wait for k_token nor counts as an answer for
    // "other".
    EXPECT_EQ(exchange(server.port(), "GET /.well-known/acme-challenge/other HTTP/1.1\r\n\r\n").bytes, k_not_found);
    EXPECT_FALSE(wait_challenge_token_answered(server, k_token, mark, 50ms));
    EXPECT_FALSE(wait_challenge_token_answered(server, "other", mark, 50ms));

    ASSERT_EQ(exchange(server.port(), fetch).bytes, ok_answer(k_key_auth));
    // Connections are now fetch, 404 and fetch, so the count is 3 and the third is after the mark;
    // 15 s is only an upper bound on the wait.
    EXPECT_TRUE(wait_challenge_token_answered(server, k_token, mark, 15s));
    EXPECT_EQ(challenge_connections_accepted(server), 3u);
}

TEST(ChallengeServer, SilentClientGetsNoAnswerAndIsClosed)
{
    ChallengeServer server = start_with_token();
    // Sends nothing; the server must end the connection on its own read time-out, well inside the
    // 15 s client limit.
    Socket s = connect_to(server.port());
    Reply r = read_all(s);
    EXPECT_TRUE(r.closed) << "the server did not close an idle connection";
    EXPECT_EQ(r.bytes, "");
}

// Whether the server has closed `s` (or sent on it) by now, without waiting.
bool readable_now(const Socket& s)
{
    // A zero time-out makes this a check, not a wait; POLLIN covers both received data and end of
    // stream.
    pollfd p{s.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// All places taken: the connection silent for longest is closed unanswered to let the new one
// in, and only that one, so no more than the limit are served at once.
TEST(ChallengeServer, AtTheLimitTheLongestSilentConnectionMakesRoom)
{
    ChallengeServer server = start_with_token();
    const std::string request = "GET /.well-known/acme-challenge/" + std::string(k_token) + " HTTP/1.1\r\n\r\n";
    const auto opened = std::chrono::steady_clock::now();
    std::vector<Socket> idle;
    // Takes every place with connections that never send.
    for (unsigned i = 0; i < k_max_challenge_connections; ++i)
        idle.push_back(connect_to(server.port()));

    // The newcomer beyond the limit must still be served in full.
    Reply newcomer = exchange(server.port(), request);
    EXPECT_TRUE(newcomer.closed);
    EXPECT_EQ(newcomer.bytes, ok_answer(k_key_auth));

    std::vector<bool> closed;
    for (const Socket& s : idle)
        closed.push_back(readable_now(s));
    // Until two seconds after the first of them was opened, none can have reached its own time
    // limit; on a machine too slow for that, only the first one's end is looked at below.
    if (std::chrono::steady_clock::now() - opened < 1900ms) {
        EXPECT_TRUE(closed.front()) << "the longest silent connection is still served";
        EXPECT_EQ(std::count(closed.begin() + 1, closed.end(), true), 0) << "more than one place was freed";
    }
    // Accepted in order, the first has been silent longest.
    Reply first = read_all(idle.front());
    EXPECT_TRUE(first.closed);
    EXPECT_EQ(first.bytes, "");

    // Closing the freed connection on our side too, then checking another fetch still works.
    idle.front().close();
    EXPECT_EQ(exchange(server.port(), request).bytes, ok_answer(k_key_auth));
}

// A client that holds `count` connections to the server, opening a new one as soon as the server
// closes one, and on each sends one byte of a request that never ends every `byte_every` (never
// when none), until it is destroyed.
class Crowd {
public:
    Crowd(std::uint16_t port, unsigned count, std::optional<std::chrono::milliseconds> byte_every)
        : m_port(port), m_byte_every(byte_every)
    {
        for (unsigned i = 0; i < count; ++i)
            m_members.push_back(open_member());
        // The thread uses this; the destructor sets m_stop and joins, and the loop sees the flag
        // within one 20 ms poll.
        m_thread = std::thread([this] { run(); });
    }
    ~Crowd()
    {
        m_stop = true;
        m_thread.join();
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // How many members were replaced after the server ended them; nonzero shows the server closes
    // slow or silent connections.
    unsigned reopened() const { return m_reopened.load(); }

private:
    struct Member {
        Socket socket;
        // Time of the last send attempt, used to pace the one-byte sends.
        std::chrono::steady_clock::time_point last_sent;
        // Index into the endless request of the next byte to send.
        std::size_t sent = 0;
    };

    // The connect result is ignored; a member whose connection ends is replaced on a later round
    // of run.
    Member open_member()
    {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback(m_port);
        (void)::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        return Member{std::move(s), std::chrono::steady_clock::now(), 0};
    }

    void run()
    {
        // A request line and a header left open: no byte sequence from it ends the header block.
        static constexpr std::string_view k_endless = "GET /.well-known/acme-challenge/x HTTP/1.1\r\nX-Slow: ";
        std::vector<pollfd> waits(m_members.size());
        while (!m_stop) {
            for (std::size_t i = 0; i < m_members.size(); ++i)
                waits[i] = pollfd{m_members[i].socket.fd(), POLLIN, 0};
            (void)::poll(waits.data(), waits.size(), 20);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < m_members.size(); ++i) {
                Member& member = m_members[i];
                // Hang-up, error or an invalid descriptor end a member without reading.
                bool ended = (waits[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
                if (!ended && (waits[i].revents & POLLIN)) {
                    char buffer[256];
                    // MSG_DONTWAIT keeps a spurious readiness from blocking the whole crowd; 0
                    // means the server closed, and any error but a retryable one (such as a reset)
                    // also ends the member.
                    ssize_t n = ::recv(member.socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
                    ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                }
                if (ended) {
                    // Move assignment closes the old descriptor before taking the new one.
                    member = open_member();
                    ++m_reopened;
                    continue;
                }
                if (m_byte_every && now - member.last_sent >= *m_byte_every) {
                    // The index is clamped to the last character, a space, so once the prefix is
                    // out the header line keeps growing by one space per send and never ends.
                    const char byte = k_endless[std::min(member.sent, k_endless.size() - 1)];
                    if (::send(member.socket.fd(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                        ++member.sent;
                    // Updated even when the send fails, so a full send buffer is retried at the
                    // set pace rather than every round.
                    member.last_sent = now;
                }
            }
        }
    }

    const std::uint16_t m_port;
    const std::optional<std::chrono::milliseconds> m_byte_every;
    std::vector<Member> m_members;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_reopened{0};
    std::thread m_thread;
};

// Beside a crowd of clients that fill every place and never finish a request, a well-formed
// fetch of the token is still answered (nearly) every time.
TEST(ChallengeServer, FetchesAreAnsweredBesideACrowdThatHoldsEveryPlace)
{
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> byte_every;
    };
    const Case cases[] = {
        {"connections that send nothing", std::nullopt},
        {"connections that send one byte every 2 s", 2000ms},
    };
    // With at least 50 ms between fetches, the 60 fetches span at least 3 s.
    constexpr int k_fetches = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChallengeServer server = start_with_token();
        Crowd crowd(server.port(), k_max_challenge_connections, c.byte_every);
        // Let the server take them all before the first fetch.
        std::this_thread::sleep_for(300ms);
        int answered = 0;
        for (int i = 0; i < k_fetches; ++i) {
            if (exchange(server.port(), challenge_request(k_token)).bytes == ok_answer(k_key_auth))
                ++answered;
            // Spread over several of the crowd's time limits, so its connections come back.
            std::this_thread::sleep_for(50ms);
        }
        // At least 90 percent: answered * 10 >= 540 means 54 or more of 60 fetches answered.
        EXPECT_GE(answered * 10, k_fetches * 9) << answered << " of " << k_fetches << " fetches answered";
        EXPECT_GT(crowd.reopened(), 0u) << "the crowd's connections were never closed";
    }
}

TEST(ChallengeServer, StopEmptiesTokensClosesListenerAndEndsWaitingConnections)
{
    auto started = start_challenge_server(0);
    ASSERT_TRUE(started);
    ChallengeServer server = std::move(*started);
    add_challenge_token(server, "a", "a.key");
    add_challenge_token(server, "b", "b.key");
    std::uint16_t port = server.port();
    // This connection sends nothing, so it is still waiting when the server stops.
    Socket waiting = connect_to(port);
    // Give the accepting thread time to take the connection, so that it is served, not queued.
    std::this_thread::sleep_for(100ms);

    stop_challenge_server(server);

    Socket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    // Refused: the stop must close the listener, not only stop answering.
    EXPECT_NE(::connect(probe.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, ECONNREFUSED);

    // Its wait was ended by the stop; with the tokens gone it can only have been refused.
    Reply r = read_all(waiting);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.bytes.empty() || r.bytes == k_not_found) << r.bytes;

    // The tokens were emptied by the stop, so the self-check for "a" fails at once with the
    // unregistered-token message.
    auto self_check = self_check_challenge(server, "127.0.0.1", "a", port);
    ASSERT_FALSE(self_check);
    EXPECT_EQ(self_check.error().message(), "挑战 token 未注册");

    // The port is free again for the next job.
    auto again = start_challenge_server(port);
    EXPECT_TRUE(again) << again.error().to_text();
}

TEST(ChallengeServer, BusyPort)
{
    // Holds a port on every address so starting the server on it must fail.
    Socket holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    // Listening, not only bound, so the port is really in use; the system picks the port and
    // getsockname reads it back.
    ASSERT_EQ(::listen(holder.fd(), 1), 0);
    socklen_t length = sizeof any;
    ::getsockname(holder.fd(), reinterpret_cast<sockaddr*>(&any), &length);
    std::uint16_t port = ntohs(any.sin_port);

    auto server = start_challenge_server(port);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().code(), ErrorCode::Http01PortBusy);
    EXPECT_EQ(server.error().message(), "端口 " + std::to_string(port) + " 被占用");
    // The detail is the system's text for EADDRINUSE.
    EXPECT_EQ(server.error().detail(), std::optional<std::string>("Address already in use"));
}

// SO_REUSEADDR keeps connections left in TIME_WAIT by earlier exchanges from counting as busy;
// only a live listener makes bind or listen fail here.
bool port_is_free(std::uint16_t port)
{
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    return ::bind(s.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(s.fd(), 1) == 0;
}

TEST(ChallengeServer, JobsOnOnePortShareItsListenerAndEachOwnsItsTokens)
{
    auto first = start_challenge_server(0);
    ASSERT_TRUE(first) << first.error().to_text();
    const std::uint16_t port = first->port();
    // A second job on a port already served shares the listener instead of failing as busy.
    auto second = start_challenge_server(port);
    ASSERT_TRUE(second) << second.error().to_text();
    EXPECT_EQ(second->port(), port);

    add_challenge_token(*first, "one", "one.key");
    add_challenge_token(*second, "two", "two.key");
    EXPECT_EQ(exchange(std::uint16_t{port}, challenge_request("one")).bytes, ok_answer("one.key"));
    EXPECT_EQ(exchange(std::uint16_t{port}, challenge_request("two")).bytes, ok_answer("two.key"));
    EXPECT_TRUE(self_check_challenge(*second, "127.0.0.1", "two", port));

    // A job removes only what it added.
    remove_challenge_token(*second, "one");
    EXPECT_EQ(exchange(std::uint16_t{port}, challenge_request("one")).bytes, ok_answer("one.key"));

    // The first job ends: its tokens go, the port is still served for the second.
    *first = std::move(*start_challenge_server(0));
    EXPECT_EQ(exchange(std::uint16_t{port}, challenge_request("one")).bytes, k_not_found);
    EXPECT_EQ(exchange(std::uint16_t{port}, challenge_request("two")).bytes, ok_answer("two.key"));

    // The last job ends: the listener closes.
    stop_challenge_server(*second);
    // Both jobs on the port have ended, so it can be bound and listened on again.
    EXPECT_TRUE(port_is_free(port));
    auto again = start_challenge_server(port);
    EXPECT_TRUE(again) << again.error().to_text();
}

TEST(ChallengeServer, RequestSplitAcrossSegmentsIsAnswered)
{
    ChallengeServer server = start_with_token();
    const std::string request = challenge_request(k_token);
    Socket s = connect_to(server.port());
    int on = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    send_text(s, request.substr(0, 20));
    // A server that answers the first part would have done so by now; this one waits for the
    // end of the header block.
    pollfd p{s.fd(), POLLIN, 0};
    // poll returning 0 after 300 ms means nothing arrived, neither data nor an end of stream.
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered before the request was complete";
    send_text(s, request.substr(20));
    Reply r = read_all(s);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, ok_answer(k_key_auth));
}

TEST(ChallengeServer, RequestOverTheLimitIsAnsweredAndClosedWithoutReset)
{
    ChallengeServer server = start_with_token();
    std::string request = "GET /.well-known/acme-challenge/" + std::string(k_token) + " HTTP/1.1\r\nHost: shop.test\r\n";
    // Padding of 8000 bytes on a header line, past the limit the test name refers to, sent in one
    // go.
    request += "X-Padding: " + std::string(8000, 'p') + "\r\n\r\n";
    Socket s = connect_to(server.port());
    send_text(s, request);
    // Give the server time to answer and close while the rest of the request is still unread.
    std::this_thread::sleep_for(200ms);
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s.fd(), buf, sizeof buf, 0)) > 0)
        bytes.append(buf, static_cast<std::size_t>(n));
    // n is 0 only on an orderly end; a reset shows as -1 with ECONNRESET.
    EXPECT_EQ(n, 0) << "the connection was reset: " << std::strerror(errno);
    EXPECT_EQ(bytes, ok_answer(k_key_auth));
}

// Below, in a child process whose descriptors run out: accept fails with EMFILE while a client
// waits. Serving goes on once descriptors are free again, and a listener that cannot even get
// a socket says so instead of calling the port busy.
TEST(ChallengeServer, OutOfDescriptorsPausesServingAndIsNotAPortBusy)
{
    // Runs in a child process, so exhausting descriptors cannot disturb the other tests.
    auto report = test::run_unprivileged([]() -> std::string {
        auto server = start_challenge_server(0);
        if (!server)
            return "no server";
        add_challenge_token(*server, std::string(k_token), std::string(k_key_auth));
        // The client socket is made before descriptors run out, so it can still connect
        // afterwards.
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::vector<int> fillers;
        // Opens /dev/null until open fails; the 100000 bound ends the loop where no limit is in
        // force.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            fillers.push_back(fd);
            if (fillers.size() > 100000)
                return "descriptors do not run out";
        }
        std::string out;
        auto other = start_challenge_server(0);
        // With no descriptor left, a new listener cannot get a socket; the expected code is
        // internal, not port busy.
        out += other ? "started" : std::string(error_code_name(other.error().code()));
        sockaddr_in a = loopback(server->port());
        // The handshake completes into the listen queue, while the server's accept then fails with
        // EMFILE.
        if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return out + "|no connect";
        const std::string request = challenge_request(k_token);
        (void)::send(client, request.data(), request.size(), MSG_NOSIGNAL);
        // The accepting thread meets EMFILE meanwhile.
        std::this_thread::sleep_for(300ms);
        // Freeing the descriptors must let the accepting thread take the waiting client and answer
        // it.
        for (int fd : fillers)
            ::close(fd);
        timeval tv{15, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string bytes;
        char buf[1024];
        for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;)
            bytes.append(buf, static_cast<std::size_t>(n));
        ::close(client);
        return out + "|" + (bytes == ok_answer(k_key_auth) ? "answered" : "not answered: " + bytes);
    });
    ASSERT_TRUE(report);
    // Expected: the second start refused as internal, and the waiting client answered once
    // descriptors were free.
    EXPECT_EQ(*report, "ERR_INTERNAL|answered");
}

TEST(ChallengeServer, RefusedAcceptThreadLeavesNoSocketOpen)
{
    auto report = test::run_unprivileged([]() -> std::string {
        // Counts this process's open descriptors through /proc/self/fd; each call opens one while
        // counting, so the difference is unaffected.
        auto count_fds = [] {
            return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                 std::filesystem::directory_iterator());
        };
        const auto before = count_fds();
        // A process limit of 1 makes creating the server's accepting thread fail.
        rlimit none{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            return "setrlimit failed";
        auto server = start_challenge_server(0);
        std::string out = server ? "started" : std::string(error_code_name(server.error().code()));
        // Zero new descriptors means the listener made before the failed thread start was closed.
        return out + "|" + std::to_string(count_fds() - before);
    });
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "ERR_INTERNAL|0");
}

TEST(ChallengeServer, PortRefusedForLackOfRights)
{
    constexpr std::uint16_t k_port = 80;
    // Port 80 is privileged unless the system lets every user bind ports from a lower start.
    if (test::unprivileged_port_start() <= k_port)
        GTEST_SKIP() << "every user may bind port 80 on this system";
    auto report = test::run_unprivileged([] {
        auto server = start_challenge_server(k_port);
        return server ? std::string("started")
                      : std::string(error_code_name(server.error().code())) + "\n" + server.error().message() +
                            "\n" + server.error().detail().value_or("");
    });
    ASSERT_TRUE(report) << "could not drop privileges";
    // The expected code, message and the system's text for EACCES, joined with newlines.
    EXPECT_EQ(*report, "ERR_HTTP01_PRIVILEGE\n"
                      "无权限监听端口（Windows 下可能是 http.sys/IIS 或安全软件占用；Linux 需 setcap 授权），"
                      "可改用 DNS 验证\nPermission denied");
}

// A loopback peer that accepts one connection and plays `behave` on it.
class FakePeer {
public:
    // With a behaviour, one thread accepts a single connection and runs it; with none, the
    // listener only listens and never accepts, which the handshake test uses with a backlog of 0.
    explicit FakePeer(std::function<void(int)> behave, int backlog = 8) : m_listener("127.0.0.1", backlog)
    {
        if (behave)
            m_thread = std::thread([this, behave] {
                Socket c(::accept(m_listener.fd(), nullptr, nullptr));
                if (c.fd() >= 0)
                    behave(c.fd());
            });
    }
    // Joining in the destructor makes the behaviour finish before the listener it accepted from is
    // destroyed.
    ~FakePeer() { join(); }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    std::uint16_t port() const { return m_listener.port(); }
    int listener() const { return m_listener.fd(); }

private:
    test::TcpListener m_listener;
    std::thread m_thread;
};

// Reads the request, then answers `reply` and closes.
std::function<void(int)> answering(std::string reply)
{
    // One recv is enough for the single short request of the self-check; the reply follows, and
    // the connection closes when the Socket in FakePeer's thread goes out of scope.
    return [reply](int fd) {
        char buf[2048];
        (void)::recv(fd, buf, sizeof buf, 0);
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    };
}

TEST(SelfCheck, PassesAgainstTheServer)
{
    ChallengeServer server = start_with_token();
    auto result = self_check_challenge(server, "127.0.0.1", k_token, server.port());
    EXPECT_TRUE(result) << result.error().to_text() << " " << result.error().detail().value_or("");
}

TEST(SelfCheck, SendsTheRequestOfTheChallenge)
{
    ChallengeServer server = start_with_token();
    std::string seen;
    FakePeer peer([&seen](int fd) {
            char buf[2048];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                seen.assign(buf, static_cast<std::size_t>(n));
            std::string reply = ok_answer(k_key_auth);
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        });
    // The peer, not the server, answers here; the server only supplies the expected key
    // authorization for the token.
    EXPECT_TRUE(self_check_challenge(server, "127.0.0.1", k_token, peer.port()));
    // Joining before reading seen makes the peer thread's write to it complete and visible.
    peer.join();
    // The exact request: the challenge path, a Host with the port, Connection: close and a
    // User-Agent.
    EXPECT_EQ(seen, "GET /.well-known/acme-challenge/" + std::string(k_token) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(peer.port()) + "\r\nConnection: close\r\nUser-Agent: brevanto/0.1\r\n\r\n");
}

TEST(SelfCheck, UnregisteredTokenNeedsNoNetwork)
{
    ChallengeServer server = start_with_token();
    // The name never resolves, so success of this failure shows the token is checked before any
    // lookup or connect.
    auto result = self_check_challenge(server, "unresolvable.invalid", "other", 80);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Internal);
    EXPECT_EQ(result.error().message(), "挑战 token 未注册");
    EXPECT_FALSE(result.error().detail());
}

TEST(SelfCheck, WrongReplies)
{
    ChallengeServer server = start_with_token();
    const std::string long_body(300, 'z');
    struct Case {
        std::string reply;
        std::string detail;
    };
    // HTTP/1.0 status, wrong body, cut-off status line, a 404, an over-long body and an empty
    // reply; the detail repeats the reply, cut to 200 for the long one.
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n" + std::string(k_key_auth), "HTTP/1.0 200 OK\r\n\r\n" + std::string(k_key_auth)},
        {ok_answer("something else"), ok_answer("something else")},
        {"HTTP/1.1 200", "HTTP/1.1 200"},
        {std::string(k_not_found), std::string(k_not_found)},
        {"HTTP/1.1 200 OK\r\n\r\n" + long_body, ("HTTP/1.1 200 OK\r\n\r\n" + long_body).substr(0, 200)},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        FakePeer peer(answering(c.reply));
        auto result = self_check_challenge(server, "127.0.0.1", k_token, peer.port());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), ErrorCode::Http01Unreachable);
        EXPECT_EQ(result.error().message(), "自检失败：验证响应不正确，请检查端口转发与防火墙");
        EXPECT_EQ(result.error().detail(), std::optional<std::string>(c.detail));
    }
}

TEST(SelfCheck, DetailCountsCharactersNotBytes)
{
    ChallengeServer server = start_with_token();
    std::string body;
    // 250 copies of a three-byte UTF-8 character.
    for (int i = 0; i < 250; ++i)
        body += "验";
    FakePeer peer(answering("HTTP/1.1 200 OK\r\n\r\n" + body));
    auto result = self_check_challenge(server, "127.0.0.1", k_token, peer.port());
    ASSERT_FALSE(result);
    std::string expected = "HTTP/1.1 200 OK\r\n\r\n";
    // The 19-character head plus 181 copies of the character makes 200 characters, i.e. 562 bytes
    // rather than 200.
    for (std::size_t i = expected.size(); i < 200; ++i)
        expected += "验";
    EXPECT_EQ(result.error().detail(), std::optional<std::string>(expected));
}

TEST(SelfCheck, ReplyThatIsNotUtf8IsAnIoError)
{
    ChallengeServer server = start_with_token();
    // A trailing lone 0xC3 is a UTF-8 lead byte with nothing after it, so the reply cannot be
    // decoded as UTF-8.
    FakePeer peer(answering(ok_answer(k_key_auth) + "\xC3"));
    auto result = self_check_challenge(server, "127.0.0.1", k_token, peer.port());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Internal);
    EXPECT_EQ(result.error().message(), "IO 操作失败");
}

TEST(SelfCheck, NothingListening)
{
    ChallengeServer server = start_with_token();
    std::uint16_t port;
    {
        // Once this scope ends the listener is closed, so the port has nothing listening and
        // connect is refused.
        FakePeer closed(nullptr);
        port = closed.port();
    }
    auto result = self_check_challenge(server, "127.0.0.1", k_token, port);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Http01Unreachable);
    EXPECT_EQ(result.error().message(),
              "无法连接本机 127.0.0.1:" + std::to_string(port) +
                  "：请确认域名解析到本机公网 IP、路由器/防火墙放行 80 端口（部分 NAT 环境本机回环不通属正常现象）");
    EXPECT_EQ(result.error().detail(), std::optional<std::string>("Connection refused"));
}

TEST(SelfCheck, SilentPeerTimesOut)
{
    ChallengeServer server = start_with_token();
    std::atomic<bool> done{false};
    // Accepts and never sends; the self-check's own read time-out must end the wait.
    FakePeer peer([&done](int) {
        while (!done.load())
            std::this_thread::sleep_for(10ms);
    });
    auto result = self_check_challenge(server, "127.0.0.1", k_token, peer.port());
    // Lets the peer thread leave its loop so FakePeer's destructor can join it.
    done.store(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Internal);
    EXPECT_EQ(result.error().message(), "IO 操作失败");
    EXPECT_TRUE(result.error().detail());
}

TEST(SelfCheck, PeerThatNeverCompletesTheHandshakeTimesOut)
{
    ChallengeServer server = start_with_token();
    // A listener that never accepts, with its queue filled: further handshakes are dropped.
    FakePeer peer(nullptr, 0);
    std::vector<Socket> fillers;
    for (int i = 0; i < 4; ++i) {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in a = loopback(peer.port());
        (void)::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(std::move(s));
    }
    // Gives the filler handshakes time to settle into the queue.
    std::this_thread::sleep_for(100ms);
    auto result = self_check_challenge(server, "127.0.0.1", k_token, peer.port());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Http01Unreachable);
    EXPECT_EQ(result.error().detail(), std::optional<std::string>("Connection timed out"));
}

TEST(SelfCheck, EndlessReplyIsCutOff)
{
    ChallengeServer server = start_with_token();
    FakePeer peer([](int fd) {
        char buf[2048];
        (void)::recv(fd, buf, sizeof buf, 0);
        std::string chunk = "HTTP/1.1 200 OK\r\n" + std::string(k_key_auth) + std::string(4096, 'f');
        // Sends until the send fails, i.e. until the self-check closes its end.
        while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    auto result = self_check_challenge(server, "127.0.0.1", k_token, peer.port());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Http01Unreachable);
    EXPECT_EQ(result.error().message(), "自检失败：验证响应不正确，请检查端口转发与防火墙");
    // However much arrives, the detail is cut to 200.
    EXPECT_EQ(result.error().detail()->size(), 200u);
}

// A peer that answers one byte at a time, each well within the read limit, for far longer than
// the self-check may take.
std::function<void(int)> trickling(std::atomic<bool>& done)
{
    // At most 600 bytes at one per 100 ms, about a minute; i % reply.size() wraps around the
    // reply.
    return [&done](int fd) {
        char buf[2048];
        (void)::recv(fd, buf, sizeof buf, 0);
        const std::string reply = ok_answer(k_key_auth);
        for (std::size_t i = 0; !done.load() && i < 600; ++i) {
            // Stops once the self-check has closed the connection.
            if (::send(fd, reply.data() + i % reply.size(), 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(100ms);
        }
    };
}

TEST(SelfCheck, TricklingPeerIsCutOffByTheOverallLimit)
{
    ChallengeServer server = start_with_token();
    std::atomic<bool> done{false};
    FakePeer peer(trickling(done));
    const auto began = std::chrono::steady_clock::now();
    auto result = self_check_challenge(server, "127.0.0.1", k_token, peer.port());
    const auto took = std::chrono::steady_clock::now() - began;
    done.store(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Internal);
    EXPECT_EQ(result.error().message(), "IO 操作失败");
    // The peer would go on for a minute; the check ends at its own limit.
    EXPECT_LT(took, k_self_check_limit + 20s);
}

TEST(SelfCheck, CancelEndsAWaitAtOnce)
{
    ChallengeServer server = start_with_token();
    std::atomic<bool> done{false};
    std::atomic<bool> cancel{false};
    FakePeer peer([&](int fd) {
        trickling(done)(fd);
    });
    // Sets the cancel flag 300 ms in, while the trickle is still far from done.
    std::thread canceler([&] {
        std::this_thread::sleep_for(300ms);
        cancel.store(true);
    });
    auto result = self_check_challenge(server, "127.0.0.1", k_token, peer.port(), [&] { return cancel.load(); });
    done.store(true);
    canceler.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Canceled);
    EXPECT_EQ(result.error().message(), "任务已取消");
}

// A name whose servers do not answer holds the system's lookup for all its retries; a cancel
// meanwhile ends the check at once, and the lookup ends on its own later. The hook holds the
// lookup until the check has returned, so a check that waited for it would never return.
TEST(SelfCheck, CancelEndsANameLookupAtOnce)
{
    ChallengeServer server = start_with_token();
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false;
        bool released = false;
    };
    // Shared ownership keeps Held alive for the hook's copy even if the hook still holds it after
    // this test's stack frame ends.
    auto held = std::make_shared<Held>();
    // Runs at a self-check step, says it was reached, then blocks until released, holding that
    // step there.
    set_self_check_hook([held](SelfCheckStep) {
        std::unique_lock lock(held->mutex);
        held->reached = true;
        held->changed.notify_all();
        held->changed.wait(lock, [&] { return held->released; });
    });
    std::atomic<bool> cancel{false};
    // Cancels only once the hook is blocking, so the cancel lands while the step is held.
    std::thread canceler([&] {
        std::unique_lock lock(held->mutex);
        held->changed.wait(lock, [&] { return held->reached; });
        cancel.store(true);
    });
    // Must return Canceled while the hook still blocks; a check that waited for the held step
    // would hang here.
    auto result = self_check_challenge(server, "127.0.0.1", k_token, server.port(), [&] { return cancel.load(); });
    canceler.join();
    {
        std::lock_guard lock(held->mutex);
        // Released only after the check returned, so the held step can now end on its own.
        held->released = true;
        held->changed.notify_all();
    }
    // Clears the hook so later tests run without it.
    set_self_check_hook({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Canceled);
}

}  // namespace
}  // namespace ombri
