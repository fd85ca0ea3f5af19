// What the three DNS provider clients share: the exchange each of them makes (one request over
// the program's HTTP client, a fresh connection each time, 20 seconds for all of it, never
// retried, the answer's body read as JSON whatever its status), the API base URL, the host part
// of a record name, and the reading of answer members.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "dns/provider.hpp"
#include "error/backend_error.hpp"

namespace ombri {

inline constexpr std::chrono::seconds k_provider_request_timeout{20};

// The client's own texts for the two failures that come before its answer rules.
struct ProviderFailureTexts {
    // No answer arrived (resolution, connection, TLS, the time-out before the head).
    std::string_view no_answer;
    // The body could not be read (the time-out while reading it included) or is not JSON.
    std::string_view unreadable;
};

struct ProviderAnswer {
    int status = 0;
    json::Json body;
};

// Both failures are ERR_DNS_PROVIDER_API with the HTTP client's or the parser's text as detail.
// The request's time-out is set here. The answer is not judged: a client that must tell the
// API's refusal of a request from an answer that never came judges it itself.
Result<ProviderAnswer> exchange_with_provider(http::Request request, const ProviderFailureTexts& texts);
// The reading of a body that arrived whole: ERR_DNS_PROVIDER_API `texts.unreadable` with the
// parser's text as detail when it is not JSON.
Result<ProviderAnswer> read_provider_answer(int status, std::string_view body, const ProviderFailureTexts& texts);

// The API's base URL: the environment variable when it is set and not empty (a local stand-in
// of the API, for tests), else the real endpoint.
std::string provider_base_url(const char* variable, std::string_view real_endpoint);

// Where a record lives for the APIs that want a zone and a host part: the zone of the name and
// the name relative to it, "@" for the zone's apex. A name outside its zone is refused
// (ERR_INVALID_DOMAIN) before any request.
struct RecordPlace {
    std::string zone;
    std::string host;
};
Result<RecordPlace> place_record(std::string_view record_name);

// Whether a listed TXT value is the one to place: that value itself, bare or in quotes, as the
// APIs list it either way.
bool is_same_txt_value(std::string_view listed, std::string_view value);

// A peer may repeat what it was sent ("bad Bearer <token>"): every occurrence of each non-empty
// secret, as it is or without its surrounding blanks, percent-encoded or escaped as in JSON,
// becomes "***" in the error's message and detail. The detail, the peer's own reason that the
// pages show, is then cut to k_peer_reason_max_bytes.
BackendError without_secrets(BackendError error, const std::vector<std::string_view>& secrets);
// The operation of a client whose error goes through without_secrets() before it leaves the
// client, so that neither the log nor the page can see a secret the peer sent back. The views
// refer to the client's own texts.
DnsOperation operation_without_secrets(std::vector<std::string_view> secrets, DnsOperation::Body body);

// The member's text when the value is an object and the member a JSON string, else nullptr.
const std::string* string_member(const json::Json& object, std::string_view key);
// The same, with the empty text for a member that is missing or not a string.
std::string text_member_or_empty(const json::Json& object, std::string_view key);

}  // namespace ombri
