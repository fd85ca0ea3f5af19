// Challenges of an authorization: finding one, the key authorization and the two proof values,
// and waiting until the authority has decided the authorization.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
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

// Reads the authorization at once, then again while it is "pending", after pauses that grow
// from 100 ms up to `interval` (PollBackoff), until the time-out has passed: "Validation
// timeout: challenge stayed pending for {}s". A read answered busy is made again at the same pace
// within the time-out (pause_after_failed_read). A pacing whose sleep gives up ends it with
// kPollStopped.
Result<ApiAuth> poll_authorization(const AcmeAccount& account, const std::string& authorization_url,
                                   std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                                   const PollPacing& pacing = real_pacing());

}  // namespace quillet
