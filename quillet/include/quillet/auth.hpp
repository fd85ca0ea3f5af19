// Challenges of an authorization: finding one, the key authorization and the two proof values,
// and waiting until the authority has decided the authorization.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "quillet/dir.hpp"
#include "quillet/error.hpp"
#include "quillet/poll.hpp"
#include "quillet/req.hpp"

namespace quillet {

struct ApiChallenge {
    std::string url;
    std::string type;
    std::string status;
    std::string token;
    std::optional<std::string> validated;
    std::optional<ApiProblem> error;

    static ombri::Expected<ApiChallenge, std::string> from_json(const Json& value);
};

struct ApiAuth;
struct AcmeAuthorization;

struct AcmeChallenge {
    ApiChallenge challenge;
    std::string authorization_url;  // the URL the authorization was read from
    AcmeAccount account;
};

std::optional<AcmeChallenge> find_dns_challenge(const AcmeAuthorization& authorization);
std::optional<AcmeChallenge> find_http_challenge(const AcmeAuthorization& authorization);

// token "." thumbprint, or (for DNS) the base64url SHA-256 of that. A token outside the base64url
// alphabet is refused with "Invalid challenge token", since it becomes part of a URL path and a
// DNS record value.
Result<std::string> compute_key_authorization(const std::string& token, const AcmeTransport& transport,
                                              bool for_dns);
Result<std::string> dns_challenge_value(const AcmeChallenge& challenge);
Result<std::string> http_challenge_body(const AcmeChallenge& challenge);

// The challenge whose answer a poll of its authorization waits on.
struct WatchedChallenge {
    std::string url;
    // The error the authority gave for it before the poll (in the answer to its trigger).
    std::optional<ApiProblem> error;
    // Told each error the authority puts on the challenge while it stays pending, as it changes.
    std::function<void(const ApiProblem&)> on_error;
};

// kPollTimeout, the whole seconds of the time-out, and "s".
inline constexpr std::string_view kPollTimeout = "Validation timeout: challenge stayed pending for ";
// What follows the time-out's text when the challenge carried an error: the authority's reason.
inline constexpr std::string_view kLastChallengeError = "; last error: ";

// Reads the authorization at once, then again while it is "pending", after pauses that grow
// from 100 ms up to `interval` (PollBackoff), until the time-out has passed: "Validation
// timeout: challenge stayed pending for {}s". A read answered busy is made again at the same pace
// within the time-out (pause_after_failed_read). A pacing whose sleep gives up ends it with
// kPollStopped.
// With `watched`, its challenge in each read counts too: "invalid", it ends the poll at once
// (the authorization, still "pending", is returned for the caller to judge); pending with an
// error, the challenge is answered again (`{}`, RFC 8555 section 8.2) before each further read,
// and a time-out names its last error (kLastChallengeError and the problem's text).
Result<ApiAuth> poll_authorization(const AcmeAccount& account, const std::string& authorization_url,
                                   std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                                   const PollPacing& pacing = real_pacing(),
                                   const WatchedChallenge* watched = nullptr);

}  // namespace quillet
