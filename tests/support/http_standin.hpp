// A small HTTP/1.1 server on 127.0.0.1 that stands in for a web service: each connection is
// answered on a thread of its own by the test's handler, every request is recorded, and an answer
// can stop in the middle of its body until the test lets it go on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombri::test {

struct StandinRequest {
    std::string method;
    std::string path;
    // Names in lower case.
    std::map<std::string, std::string> headers;
};

struct StandinAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Without Content-Length the body ends when the connection closes.
    bool content_length = true;
    // When set, only this many bytes of the body go out before the answer waits for release().
    std::optional<std::size_t> pause_after;
};

inline StandinAnswer standin_answer(int status, std::string body)
{
    StandinAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

class HttpStandin {
public:
    using Handler = std::function<StandinAnswer(const StandinRequest&)>;

    explicit HttpStandin(Handler handler);
    ~HttpStandin();
    HttpStandin(const HttpStandin&) = delete;
    HttpStandin& operator=(const HttpStandin&) = delete;

    std::string url(const std::string& path) const;

    std::vector<StandinRequest> requests() const;
    // Blocks until an answer has paused.
    void wait_paused();
    // Lets every paused answer, and those still to come, send the rest.
    void release();

private:
    void serve();
    void answer(int fd);

    Handler m_handler;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<StandinRequest> m_requests;
    bool m_released = false;
    int m_paused = 0;
    bool m_stopping = false;
    std::thread m_accepter;
    std::vector<std::thread> m_connections;
};

}  // namespace ombri::test
