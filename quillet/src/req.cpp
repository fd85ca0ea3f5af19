/*
 * Sends the HTTP requests of an ACME client and turns the answers into either a usable response or
 * an ApiProblem. send fills one ombri::http request with a user agent, timeout, trust roots and
 * body limit. response_to_problem sorts results into 2xx responses, the authority's own
 * problem+json documents and made-up httpReqError or problemJsonFail problems. read_body_checked
 * enforces the body limit and UTF-8, and the from_json and to_json pairs move problems,
 * subproblems and identifiers to and from JSON.
 */
#include "quillet/req.hpp"

#include <algorithm>

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "log_internal.hpp"

namespace quillet {
namespace {

using ombri::unexpected;
using ombri::json::Record;

constexpr std::string_view kTarget = "quillet::req";

HttpResult send(ombri::http::Method method, const std::string& url, const Trust& trust,
                std::vector<ombri::http::Header> headers, std::string body, std::chrono::milliseconds timeout,
                bool send_once = false)
{
    ombri::http::Request request;
    request.send_once = send_once;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    // Appended after the caller's headers, so every request carries it.
    request.headers.push_back({"user-agent", QUILLET_USER_AGENT});
    request.body = std::move(body);
    // Zero would mean no limit at all.
    request.timeout = std::max(timeout, std::chrono::milliseconds(1));
    request.extra_ca_file = trust.extra_ca_file;
    // A test authority's root alone, so that reading the system's roots adds nothing to a request.
    request.system_roots = trust.system_roots || trust.extra_ca_file.empty();
    // The same limit is checked again in read_body_checked.
    request.max_body_bytes = kMaxBodyBytes;
    return ombri::http::send(request);
}

bool visible_ascii(std::string_view text)
{
    // Tab and 0x20 to 0x7E pass; any other control byte or any byte at 0x80 or above rejects the
    // whole value.
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    return true;
}

std::optional<std::string> media_type(const HttpResponse& response)
{
    const std::string* value = response.header("content-type");
    if (!value || !visible_ascii(*value))
        return std::nullopt;
    // Only the text before the first ';' is kept, so "application/problem+json; charset=utf-8"
    // yields "application/problem+json".
    return value->substr(0, value->find(';'));
}

// Checks UTF-8; with `replace`, invalid sequences become U+FFFD instead of failing.
std::optional<std::string> decode_utf8(const std::string& bytes, bool replace)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = 0;
        std::uint32_t min = 0;
        // ASCII is copied as is. The lead byte's top bits give the sequence length; a byte
        // matching no pattern, such as a stray continuation 0x80, leaves len at 0 and is invalid.
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000;
        }
        bool valid = len != 0 && i + len <= n;
        // 0x7F >> len keeps the payload bits of the lead byte. For a two-byte lead 0xC3, 0xC3 &
        // 0x1F = 3; with continuation 0xA9 this becomes (3 << 6) | 0x29 = 0xE9.
        std::uint32_t cp = len ? (c & (0x7F >> len)) : 0;
        for (std::size_t k = 1; valid && k < len; ++k) {
            auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        // A value below min is an overlong form, such as 0xC0 0x80 for U+0000. Values above
        // U+10FFFF and UTF-16 surrogates are also rejected.
        if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        if (valid) {
            out.append(bytes, i, len);
            i += len;
            continue;
        }
        if (!replace)
            return std::nullopt;
        // One U+FFFD replaces the whole broken sequence, not each of its bytes.
        out += "\xEF\xBF\xBD";
        // Skip the lead byte and any continuation bytes that belong to the broken sequence.
        ++i;
        while (i < n && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80)
            ++i;
    }
    return out;
}

ApiProblem made_problem(std::string type, std::optional<std::string> detail)
{
    // A made-up problem never has subproblems.
    return ApiProblem{std::move(type), std::move(detail), std::nullopt};
}

}  // namespace

ombri::Expected<ApiIdentifier, std::string> ApiIdentifier::from_json(const Json& value)
{
    // Each OMBRI_TRY stops at the first member that fails to read, so a bad "type" is reported
    // before "value" is looked at.
    auto record = OMBRI_TRY(Record::open(value, "ApiIdentifier", {"type", "value"}));
    auto type = OMBRI_TRY(record.string("type"));
    auto val = OMBRI_TRY(record.string("value"));
    return ApiIdentifier{std::move(type), std::move(val)};
}

Json ApiIdentifier::to_json() const
{
    Json out = Json::object();
    out["type"] = type;
    out["value"] = value;
    return out;
}

namespace {

// A problem is kept in the records that carry it and its text travels on (logs, events, job
// records); a few KiB tell what went wrong, and a longer text is cut where it is read.
std::string bounded_problem_text(std::string text)
{
    // Example: a detail above kMaxProblemTextBytes is replaced by an excerpt of that many bytes;
    // shorter text is moved through unchanged.
    return text.size() <= kMaxProblemTextBytes ? std::move(text) : ombri::utf8::excerpt(text, kMaxProblemTextBytes);
}

// A problem and each of its subproblems begin with the same two members.
template <class Problem>
ombri::Expected<void, std::string> read_type_and_detail(const Record& record, Problem& out)
{
    auto type = OMBRI_TRY(record.string("type"));
    out.type = bounded_problem_text(std::move(type));
    auto detail = OMBRI_TRY(record.optional_string("detail"));
    if (detail)
        out.detail = bounded_problem_text(std::move(*detail));
    return {};
}

}  // namespace

ombri::Expected<ApiSubproblem, std::string> ApiSubproblem::from_json(const Json& value)
{
    auto record = OMBRI_TRY(Record::open(value, "ApiSubproblem", {"type", "detail", "identifier"}));
    ApiSubproblem out;
    OMBRI_TRY(read_type_and_detail(record, out));
    // identifier is optional; when it is present but malformed, the whole subproblem fails.
    if (const Json* id = record.find("identifier")) {
        auto identifier = OMBRI_TRY(ApiIdentifier::from_json(*id));
        out.identifier = std::move(identifier);
    }
    return out;
}

Json ApiSubproblem::to_json() const
{
    Json out = Json::object();
    out["type"] = type;
    // Absent members are written as JSON null here, while ApiProblem::to_json leaves them out.
    out["detail"] = detail ? Json(*detail) : Json(nullptr);
    out["identifier"] = identifier ? identifier->to_json() : Json(nullptr);
    return out;
}

ombri::Expected<ApiProblem, std::string> ApiProblem::from_json(const Json& value)
{
    auto record = OMBRI_TRY(Record::open(value, "ApiProblem", {"type", "detail", "subproblems"}));
    ApiProblem out;
    OMBRI_TRY(read_type_and_detail(record, out));
    if (const Json* list = record.find("subproblems")) {
        // A subproblems member that is not an array fails the problem, and so does the first
        // malformed entry; the list is never kept in part.
        if (!list->is_array())
            return unexpected(ombri::json::invalid_type(*list, "a sequence"));
        std::vector<ApiSubproblem> subs;
        for (const auto& item : *list) {
            auto sub = OMBRI_TRY(ApiSubproblem::from_json(item));
            subs.push_back(std::move(sub));
        }
        out.subproblems = std::move(subs);
    }
    return out;
}

Json ApiProblem::to_json() const
{
    Json out = Json::object();
    out["type"] = type;
    if (detail)
        out["detail"] = *detail;
    if (subproblems) {
        Json list = Json::array();
        for (const auto& sub : *subproblems)
            list.push_back(sub.to_json());
        out["subproblems"] = std::move(list);
    }
    return out;
}

std::string format_problem(const ApiProblem& problem)
{
    // Gives "type: detail", or the type alone. The "httpReqError: " prefix that trans.cpp matches
    // comes from this form.
    return problem.detail ? problem.type + ": " + *problem.detail : problem.type;
}

HttpResult http_get(const std::string& url, const Trust& trust)
{
    detail::log(LogLevel::Trace, kTarget, [&] { return "GET " + url; });
    return send(ombri::http::Method::Get, url, trust, {}, {}, kRequestTimeout);
}

HttpResult http_head(const std::string& url, const Trust& trust, std::chrono::milliseconds timeout)
{
    detail::log(LogLevel::Trace, kTarget, [&] { return "HEAD " + url; });
    return send(ombri::http::Method::Head, url, trust, {}, {}, timeout);
}

HttpResult http_post_jose(const std::string& url, const std::string& body, const Trust& trust,
                          std::chrono::milliseconds timeout)
{
    // At trace level, the whole signed body is logged.
    detail::log(LogLevel::Trace, kTarget, [&] { return "POST " + url + " " + body; });
    // A signed body carries a nonce, which the authority takes once: it is never sent twice.
    return send(ombri::http::Method::Post, url, trust, {{"content-type", "application/jose+json"}}, body, timeout,
                true);
}

ombri::Expected<HttpResponse, ApiProblem> response_to_problem(HttpResult result)
{
    // A transport failure becomes an httpReqError problem whose detail is the transport's own
    // error text.
    if (!result)
        return unexpected(made_problem("httpReqError", result.error()));
    HttpResponse response = std::move(*result);
    if (response.status >= 200 && response.status <= 299)
        return response;
    auto media = media_type(response);
    // No body is no problem document: a HEAD answer, or one that names the type and sends
    // nothing, says what it has to say by its status.
    const bool bodiless = response.body.empty() && !response.body_error;
    // A body whose read failed still enters this branch: the unreadable-body text then becomes the
    // parse error, and the result is problemJsonFail.
    if (!bodiless && media && *media == "application/problem+json") {
        auto read = read_body_checked(std::move(response));
        std::string body = read ? std::move(*read) : std::string();
        auto parsed = read ? ombri::json::parse(body)
                           : ombri::Expected<Json, std::string>(unexpected(unreadable_body_text(read.error())));
        auto problem = parsed ? ApiProblem::from_json(*parsed)
                              : ombri::Expected<ApiProblem, std::string>(unexpected(parsed.error()));
        // A well-formed problem document is the authority's own refusal and is returned as sent,
        // with its type and detail cut to size.
        if (problem)
            return unexpected(std::move(*problem));
        return unexpected(made_problem(
            "problemJsonFail",
            "Failed to deserialize application/problem+json (" +
                ombri::utf8::excerpt(ombri::utf8::to_lossy(problem.error()), kMaxBodyExcerptBytes) +
                ") body: " + ombri::utf8::excerpt(body, kMaxBodyExcerptBytes)));
    }
    // Saved first because the response is moved into read_body_checked on the next line. Example:
    // a 503 with body "Busy" gives detail "503 " plus the reason phrase plus " body: Busy".
    int status = response.status;
    auto read = read_body_checked(std::move(response));
    return unexpected(made_problem(
        "httpReqError",
        std::to_string(status) + " " + std::string(ombri::http::reason_phrase(status)) + " body: " +
            (read ? ombri::utf8::excerpt(*read, kMaxBodyExcerptBytes) : "(" + unreadable_body_text(read.error()) + ")")));
}

std::string unreadable_body_text(std::string_view failure)
{
    return "cannot read the response body: " + std::string(failure);
}

Result<std::string> authority_url(std::string_view base, std::string_view reference, std::string_view what)
{
    // Named in the error, which should stay readable whatever the authority sent.
    auto named = [](std::string_view url) {
        return ombri::utf8::excerpt(ombri::utf8::to_lossy(url), kMaxUrlExcerptBytes);
    };
    // An empty reference would stand for the URL of its own request (a Location of the newOrder
    // URL itself): no authority means that, and one that sends it has sent nothing usable.
    if (reference.empty())
        return fail("the authority's " + std::string(what) + " URL is empty");
    std::string url(reference);
    if (!base.empty()) {
        auto resolved = ombri::http::resolve_reference(base, reference);
        if (!resolved)
            return fail("the authority's " + std::string(what) + " URL cannot be resolved: " + named(reference) +
                        " (" + resolved.error() + ")");
        url = std::move(*resolved);
    }
    // The https check runs on the resolved URL, so a relative reference under an https base
    // passes.
    if (!ombri::http::is_https_url(url))
        return fail("the authority's " + std::string(what) + " URL is not https: " + named(url));
    return url;
}

ombri::Expected<std::string, ApiProblem> required_header(const HttpResponse& response, std::string_view name)
{
    const std::string* value = response.header(name);
    if (!value)
        return unexpected(made_problem("Missing header: " + std::string(name), std::nullopt));
    // A present value with control or non-ASCII bytes comes back as an empty string, not as a
    // problem.
    return visible_ascii(*value) ? *value : std::string();
}

std::optional<std::string> readable_header(const HttpResponse& response, std::string_view name)
{
    const std::string* value = response.header(name);
    if (!value || !visible_ascii(*value))
        return std::nullopt;
    return *value;
}

ombri::Expected<std::string, std::string> read_body_checked(HttpResponse&& response)
{
    // The response is moved in at once, so the caller's object is emptied whether or not the read
    // succeeds.
    HttpResponse taken = std::move(response);
    if (taken.body_error)
        return unexpected(*taken.body_error);
    if (taken.body.size() > kMaxBodyBytes)
        return unexpected("body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    auto media = media_type(taken);
    bool text = media && media->starts_with("text/");
    auto decoded = decode_utf8(taken.body, text);
    if (!decoded)
        return unexpected(std::string("body is not valid UTF-8"));
    return std::move(*decoded);
}

std::string read_body_text(HttpResponse&& response)
{
    auto text = read_body_checked(std::move(response));
    // Every failure, such as an oversized body or bad UTF-8, becomes an empty string.
    return text ? std::move(*text) : std::string();
}

}  // namespace quillet
