// A stand-in of an HTTP API on 127.0.0.1 for tests: one request per connection, handled one
// after another by the test's handler, every request kept with its headers for the test to
// check. Plays the DNS providers' APIs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ombri::test {

struct ApiRequest {
    std::string method;
    // The request target as sent: path and query.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string path() const { return target.substr(0, target.find('?')); }
    // The query after "?", empty when there is none.
    std::string query() const;
    // First header of that name, compared without regard to case; nullptr when absent.
    const std::string* header(std::string_view name) const;
};

struct ApiResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

class ApiStandin {
public:
    using Handler = std::function<ApiResponse(const ApiRequest&)>;

    explicit ApiStandin(Handler handler);
    ~ApiStandin();
    ApiStandin(const ApiStandin&) = delete;
    ApiStandin& operator=(const ApiStandin&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Every request answered so far, in order.
    std::vector<ApiRequest> requests() const;

private:
    void serve();
    void handle(int client);

    Handler m_handler;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<ApiRequest> m_requests;
    std::thread m_thread;
};

// Sets an environment variable (a client's API base URL) for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
};

// True when the process log holds a line with exactly this message.
bool logged(const std::string& message);

// RFC 3986 encoding by libcurl: a second implementation to check the clients' encoding against.
std::string curl_escape(const std::string& text);

// Decodes %XX escapes (and nothing else: a "+" stays a "+").
std::string percent_decode(std::string_view text);
// The name=value pairs of a query or form body, decoded, in their order.
std::vector<std::pair<std::string, std::string>> split_pairs(std::string_view text);

}  // namespace ombri::test
