// The one HTTP client of the program, on libcurl. Every status comes back as a response, and TLS
// is verified against the system's public roots plus an optional extra trusted root file.
//
// Connections are kept alive between requests: each request borrows an idle handle that has
// served its origin before (or a new one), with its open connection, and leaves it idle
// afterwards, so the requests of a job, and later jobs of the process, reuse one TCP and TLS
// connection to their authority. Requests of one trust configuration share their certificate
// store (the system's roots are read once per process), their DNS answers and their TLS
// sessions. No setting of one request carries over to the next; safe from any thread.
#pragma once

#include "layer/foundation.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace ombri::http {

enum class Method { Get, Head, Post, Delete };

struct Header {
    std::string name;
    std::string value;
};

struct Response;

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // One limit for the whole exchange: resolution, connection, TLS, request and response.
    // Zero: no limit.
    std::chrono::milliseconds timeout{std::chrono::seconds(90)};
    // A limit on resolution, connection and TLS set-up alone; zero: only `timeout` applies.
    std::chrono::milliseconds connect_timeout{0};
    // The transfer fails when no byte of the response arrives for this long; zero: no such limit.
    std::chrono::seconds stall_timeout{0};
    // Redirects followed; zero: none, the redirect itself is the response. A redirect from an
    // https URL goes to https only.
    long max_redirects = 0;
    // The request goes out on one connection at most. When a kept-alive connection turns out
    // closed after the request was written to it, libcurl would send it again on a new one; a
    // request that must never reach its peer twice (a signed one) fails instead, as a lost
    // answer (is_lost_answer): the peer may or may not have acted on it.
    bool send_once = false;
    // A PEM file of further trusted roots, added to the system's roots; empty: none.
    std::string extra_ca_file;
    // Off: only the roots of `extra_ca_file` are trusted, not the system's (a test authority).
    bool system_roots = true;
    // A body longer than this is not kept; the response then carries `body_error`.
    std::size_t max_body_bytes = 10 * 1024 * 1024;
    // When set, the body is handed over piece by piece as it arrives instead of being kept in
    // the response; `head` carries the final status and headers. Returning false stops the
    // transfer, which then ends with `body_error`.
    std::function<bool(const Response& head, std::string_view piece)> body_sink;
};

struct Response {
    int status = 0;
    // The headers of the final response, names as received, in order.
    std::vector<Header> headers;
    std::string body;
    // Set when the status and headers arrived but the body could not be read whole.
    std::optional<std::string> body_error;

    // First header of that name, compared without regard to case.
    const std::string* header(std::string_view name) const;
};

// While it lives, the requests that the calling thread sends end as soon as `abort` returns
// true (it is asked about once a second, and more often while data flows): the request in
// flight then fails with the kind "aborted". A job sets one from its cancel flag, so that a
// cancel does not wait for an authority that has stopped answering. Scopes nest; the inner one
// holds until it ends.
class AbortScope {
public:
    explicit AbortScope(std::function<bool()> abort);
    // A scope on another thread that sends requests on behalf of `origin`, a scope of a thread
    // that waits for them: these requests end when origin's `abort` says so, and origin counts
    // as aborted then too. `origin` may be null (nothing to carry: the requests are not ended
    // early); it must outlive this scope.
    struct CarriedFrom {
        AbortScope* origin;
    };
    explicit AbortScope(CarriedFrom carried);
    ~AbortScope();
    AbortScope(const AbortScope&) = delete;
    AbortScope& operator=(const AbortScope&) = delete;

    // The calling thread's innermost scope, to carry to the thread that does its work; null
    // when there is none.
    static AbortScope* current();

    // True once a request of this scope has been ended by `abort`.
    bool aborted() const { return m_aborted.load(); }
    // For a wait of the thread's own in place of a request: true when `abort` says so, and the
    // scope counts as aborted from then on, as if a request had been ended.
    bool abort_wait();

private:
    friend struct AbortCheck;
    bool should_abort() const;
    void mark_aborted();

    std::function<bool()> m_abort;
    AbortScope* m_origin = nullptr;
    AbortScope* m_outer;
    std::atomic<bool> m_aborted{false};
};

// Fails only when no response arrived; the error is a description of the failure that names
// its kind ("connection error", "operation timed out", "dns error", "tls error", "connection
// error (IO error)", "invalid url"). Only http and https URLs are sent, redirects included, and a URL holding a
// control character is refused before any connection is made.
Expected<Response, std::string> send(const Request& request);

// Whether a failure of send() is a connection that broke after the request went out, before
// its answer came: the peer may have received it and acted on it.
bool is_lost_answer(std::string_view failure);

// `reference` (a Location or Link target) resolved against `base`, the URL of the request whose
// answer carried it (RFC 3986 section 5). A reference that names its scheme is already absolute
// and comes back unchanged. The error says why it cannot be resolved.
Expected<std::string, std::string> resolve_reference(std::string_view base, std::string_view reference);

// Whether `url` is an absolute https URL with a host.
bool is_https_url(std::string_view url);

// The standard reason phrase of a status code, empty for a code without one.
std::string_view reason_phrase(int status);

bool iequals(std::string_view a, std::string_view b);

// The path of an absolute URL as written (percent-encoding kept), without its query and
// fragment; "/" when it has none. None when libcurl does not read the text as a URL.
std::optional<std::string> url_path(std::string_view url);

}  // namespace ombri::http
