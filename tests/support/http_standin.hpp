// A small HTTP/1.1 server on 127.0.0.1 that stands in for a web service (an update source, a DNS
// provider's API): one request per connection, each connection on a thread of its own, every
// request kept for the test to check. The test's handler is called for one request at a time, so
// it needs no lock of its own; an answer can stop in the middle of its body until the test lets it
// go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ombri::test {

struct StandinRequest {
    std::string method;
    // The request target as sent: path and query.
    std::string target;
    // In the order and spelling they were sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string path() const { return target.substr(0, target.find('?')); }
    // The query after "?", empty when there is none.
    std::string query() const;
    // First header of that name, compared without regard to case; nullptr when absent.
    const std::string* header(std::string_view name) const;
};

struct StandinAnswer {
    int status = 200;
    std::string body;
    // No Content-Type header goes out when empty.
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    // Without Content-Length the body ends when the connection closes.
    bool content_length = true;
    // When set, only this many bytes of the body go out before the answer waits for release().
    std::optional<std::size_t> pause_after{};
    // When set, the answer is this one's, made `late_after` later by calling it (under the
    // handler's turn again) whether or not the client is still there: a service that acts on a
    // request late. Other requests are answered meanwhile.
    std::function<StandinAnswer()> late{};
    std::chrono::milliseconds late_after{0};
};

// What an HTTPS stand-in shows: its certificate chain (PEM, leaf first), the leaf's key, and
// the host name the leaf is for, which its URLs carry.
struct StandinTls {
    std::string chain_pem;
    std::string key_pem;
    std::string host;
};

class HttpStandin {
public:
    using Handler = std::function<StandinAnswer(const StandinRequest&)>;

    explicit HttpStandin(Handler handler, std::optional<StandinTls> tls = std::nullopt);
    ~HttpStandin();
    HttpStandin(const HttpStandin&) = delete;
    HttpStandin& operator=(const HttpStandin&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path` ("https://<host>:<port>" over TLS).
    std::string url(std::string_view path = "") const;

    // Every request received so far, in the order the handler saw them.
    std::vector<StandinRequest> requests() const;
    // Blocks until an answer has paused.
    void wait_paused();
    // Lets every paused answer, and those still to come, send the rest.
    void release();

private:
    struct Tls;
    void serve();
    void answer(int fd);

    Handler m_handler;
    std::shared_ptr<Tls> m_tls;
    std::string m_host;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    // Taken around the handler only, so that a paused answer holds up no other request.
    std::mutex m_handler_mutex;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<StandinRequest> m_requests;
    bool m_released = false;
    int m_paused = 0;
    bool m_stopping = false;
    std::thread m_accepter;
    std::vector<std::thread> m_connections;
    // Connections whose answer has ended, joined at the next accept: a soak of tens of thousands
    // of requests would otherwise keep as many ended threads, and their stacks, until the end.
    std::vector<std::thread::id> m_ended;
};

}  // namespace ombri::test
