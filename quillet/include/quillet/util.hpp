// Encodings and JSON reading shared by the client: base64url, the account's JWK and its
// RFC 7638 thumbprint, SHA-256, and the reading of a response body into one record.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/error.hpp"
#include "quillet/req.hpp"

namespace quillet {

// RFC 4648 section 5, never padded.
std::string base64url(std::span<const std::uint8_t> data);
std::string base64url(std::string_view data);

// Fails with "SHA-256 failed" and OpenSSL's reason when OpenSSL cannot compute it.
Result<std::vector<std::uint8_t>> sha256(std::string_view data);

struct Jwk {
    std::string alg = "ES256";
    std::string crv = "P-256";
    std::string kty = "EC";
    std::string use = "sig";
    std::string x;
    std::string y;

    Json to_json() const;
};

// The members of RFC 7638 for an EC key, in their required lexicographic order.
struct JwkThumb {
    std::string crv;
    std::string kty;
    std::string x;
    std::string y;

    Json to_json() const;
};

JwkThumb jwk_thumbprint(const Jwk& jwk);
// base64url of the SHA-256 of the compact JSON of the thumbprint record: 43 characters.
Result<std::string> thumbprint_text(const JwkThumb& thumb);

namespace detail {
void log_body(const std::string& text);
// Parses a body: exactly one JSON value, only whitespace after it.
ombri::Expected<Json, std::string> parse_body(const std::string& text);
}  // namespace detail

// Reads the whole body (UTF-8, at most 10 MiB) as one record `T`, which provides
// `static ombri::Expected<T, std::string> from_json(const Json&)`. A body that cannot be read
// fails with what went wrong ("cannot read the response body: body larger than ... bytes", "...:
// operation timed out ...", "...: body is not valid UTF-8").
template <class T>
Result<T> read_json_body(HttpResponse&& response)
{
    auto read = read_body_checked(std::move(response));
    if (!read)
        return fail(unreadable_body_text(read.error()));
    std::string text = std::move(*read);
    detail::log_body(text);
    auto parsed = detail::parse_body(text);
    if (!parsed)
        return fail(std::move(parsed).error());
    auto record = T::from_json(*parsed);
    if (!record)
        return fail(std::move(record).error());
    return std::move(*record);
}

}  // namespace quillet
