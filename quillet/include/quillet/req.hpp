// The HTTP exchange with the certificate authority and its problem documents (RFC 7807).
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "quillet/error.hpp"

namespace quillet {

using ombri::json::Json;
using HttpResponse = ombri::http::Response;
// A completed exchange, or the HTTP client's description of why none completed.
using HttpResult = ombri::Expected<HttpResponse, std::string>;

inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;
// The longest one request may take, from resolving the authority's name to the body's last byte.
inline constexpr std::chrono::milliseconds kRequestTimeout{std::chrono::seconds(90)};
// How much of an unexpected body goes into an error text (which reaches logs, events and toasts).
inline constexpr std::size_t kMaxBodyExcerptBytes = 1024;
// How much of a refused URL its error names.
inline constexpr std::size_t kMaxUrlExcerptBytes = 512;

struct ApiIdentifier {
    std::string type;
    std::string value;

    static ombri::Expected<ApiIdentifier, std::string> from_json(const Json& value);
    Json to_json() const;
};

struct ApiSubproblem {
    std::string type;
    std::optional<std::string> detail;
    std::optional<ApiIdentifier> identifier;

    static ombri::Expected<ApiSubproblem, std::string> from_json(const Json& value);
    Json to_json() const;
};

struct ApiProblem {
    std::string type;
    std::optional<std::string> detail;
    std::optional<std::vector<ApiSubproblem>> subproblems;

    static ombri::Expected<ApiProblem, std::string> from_json(const Json& value);
    Json to_json() const;
};

// "type: detail", or the type alone; subproblems never show.
std::string format_problem(const ApiProblem& problem);

// The roots that the authority's HTTPS certificate is checked against, as the caller configures
// them: the system's, with the roots of a further PEM file when one is named (the authority of a
// test installation), or that file's alone. Without a file the system's roots always count.
struct Trust {
    std::string extra_ca_file;
    bool system_roots = true;
};

// The three requests. Every status is a response; only a failed exchange is an error. A POST
// goes out on one connection at most: one whose connection breaks before its answer fails as a
// lost answer (ombri::http::is_lost_answer), never sent again by the HTTP client. Each takes at
// most `timeout` in all.
HttpResult http_get(const std::string& url, const Trust& trust);
HttpResult http_head(const std::string& url, const Trust& trust,
                     std::chrono::milliseconds timeout = kRequestTimeout);
HttpResult http_post_jose(const std::string& url, const std::string& body, const Trust& trust,
                          std::chrono::milliseconds timeout = kRequestTimeout);

// A 2xx response unchanged, or the problem that the result stands for. An answer without a body
// (that of a HEAD request, or an empty one) tells by its status alone, whatever media type it
// names: "httpReqError" with the status, never a problem document that fails to read.
ombri::Expected<HttpResponse, ApiProblem> response_to_problem(HttpResult result);

// The first value of the header (case-insensitive name); the empty text when the value holds a
// byte outside visible ASCII and tab; the problem "Missing header: {name}" when it is absent.
ombri::Expected<std::string, ApiProblem> required_header(const HttpResponse& response, std::string_view name);

// The header's value only when present and readable as visible ASCII and tab.
std::optional<std::string> readable_header(const HttpResponse& response, std::string_view name);

// The body as UTF-8 text, at most 10 MiB; the empty text for every failure.
std::string read_body_text(HttpResponse&& response);
// The same reading, with the failure kept: "body larger than 10485760 bytes", "body is not valid
// UTF-8", or the HTTP client's description of a transfer that broke off (timed out, connection
// closed, a compressed body that does not decode).
ombri::Expected<std::string, std::string> read_body_checked(HttpResponse&& response);
// The error text of a body that could not be read, with the failure of read_body_checked.
std::string unreadable_body_text(std::string_view failure);

// A URL that the authority hands out, as the client may use it: `reference` resolved against
// `base` (the URL of the request whose answer carried it; empty: no resolution, for URLs inside
// a body, which are absolute). Anything but an https URL is refused, with an error that names
// `what` and the URL: signed requests carry the account's contact and key id, and what is
// fetched becomes the stored certificate.
Result<std::string> authority_url(std::string_view base, std::string_view reference, std::string_view what);

}  // namespace quillet
