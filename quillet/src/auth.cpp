/*
 * Prepares and follows the challenges of an authorization. Challenges are read from JSON and
 * picked by type, and a token is checked before it turns into the key authorization
 * "token.thumbprint" (HTTP-01 body) or into that text's base64url SHA-256 (DNS-01 TXT value).
 * poll_authorization rereads the authorization until it leaves "pending". While polling, it can
 * watch one challenge, report each new error of that challenge and answer it again.
 */
#include "quillet/auth.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/try.hpp"
#include "quillet/order.hpp"
#include "quillet/util.hpp"

namespace quillet {
namespace {

using ombri::unexpected;
using ombri::json::Record;

// An authority's token is 43 characters (32 random bytes); this leaves room for longer ones while
// keeping a token that would fill the responder's memory or a TXT value out.
constexpr std::size_t k_max_token_length = 256;

// The token names the HTTP-01 resource and enters the TXT value, so it must be what RFC 8555
// section 8.1 allows before it goes anywhere.
std::optional<std::string> token_fault(const std::string& token)
{
    // The checks run in this order, and only the first fault found is reported.
    if (token.empty())
        return "empty";
    if (token.size() > k_max_token_length)
        return std::to_string(token.size()) + " characters, more than " + std::to_string(k_max_token_length);
    if (!ombri::is_base64url(token))
        return "not base64url";
    return std::nullopt;
}

// The first challenge of that type wins; later ones of the same type are ignored. The result
// carries the authorization's URL and account along with it.
std::optional<AcmeChallenge> find_challenge(const AcmeAuthorization& authorization, std::string_view type)
{
    for (const auto& challenge : authorization.authorization.challenges)
        if (challenge.type == type)
            return AcmeChallenge{challenge, authorization.url, authorization.account};
    return std::nullopt;
}

}  // namespace

ombri::Expected<ApiChallenge, std::string> ApiChallenge::from_json(const Json& value)
{
    auto record =
        OMBRI_TRY(Record::open(value, "ApiChallenge", {"url", "type", "status", "token", "validated", "error"}));
    ApiChallenge out;
    out.url = OMBRI_TRY(record.string("url"));
    out.type = OMBRI_TRY(record.string("type"));
    out.status = OMBRI_TRY(record.string("status"));
    // An absent token leaves the default; one that is present but no string fails the whole
    // record.
    if (record.find_raw("token"))
        out.token = OMBRI_TRY(record.string("token"));
    out.validated = OMBRI_TRY(record.optional_string("validated"));
    if (const Json* error = record.find("error"))
        out.error = OMBRI_TRY(ApiProblem::from_json(*error));
    return out;
}

std::optional<AcmeChallenge> find_dns_challenge(const AcmeAuthorization& authorization)
{
    return find_challenge(authorization, "dns-01");
}

std::optional<AcmeChallenge> find_http_challenge(const AcmeAuthorization& authorization)
{
    return find_challenge(authorization, "http-01");
}

// Example: token "abc" and thumbprint T give "abc.T" for HTTP-01; for DNS-01 the SHA-256 of that
// text gives 32 bytes, i.e. 43 base64url characters.
Result<std::string> compute_key_authorization(const std::string& token, const AcmeTransport& transport,
                                              bool for_dns)
{
    if (auto fault = token_fault(token))
        return fail("Invalid challenge token: " + *fault);
    auto jwk = OMBRI_TRY(account_jwk(transport));
    auto thumbprint = OMBRI_TRY(thumbprint_text(jwk_thumbprint(jwk)));
    std::string key_authorization = token + "." + thumbprint;
    if (!for_dns)
        return key_authorization;
    auto digest = OMBRI_TRY(sha256(key_authorization));
    return base64url(digest);
}

Result<std::string> dns_challenge_value(const AcmeChallenge& challenge)
{
    return compute_key_authorization(challenge.challenge.token, challenge.account->transport, true);
}

Result<std::string> http_challenge_body(const AcmeChallenge& challenge)
{
    return compute_key_authorization(challenge.challenge.token, challenge.account->transport, false);
}

Result<ApiAuth> poll_authorization(const AcmeAccount& account, const std::string& authorization_url,
                                   std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                                   const PollPacing& pacing, const WatchedChallenge* watched)
{
    // Seeding last_error with the watched challenge's known error keeps on_error from firing again
    // for a problem the caller already has.
    const auto deadline = pacing.now() + timeout;
    PollBackoff backoff(interval);
    std::optional<ApiProblem> last_error = watched ? watched->error : std::nullopt;
    bool answer_again = false;
    while (true) {
        if (answer_again) {
            // Its outcome shows in the read that follows, which also tells whatever made the
            // answer fail (the challenge decided meanwhile, a busy authority).
            answer_again = false;
            // watched is set here, since answer_again is raised only in the watched branch; the
            // answer's result is dropped on purpose.
            if (auto answered = signed_post(account->transport, watched->url, Json::object()))
                (void)read_json_body<ApiChallenge>(std::move(*answered));
        }
        auto response = post_as_get(account->transport, authorization_url);
        if (!response) {
            // pause_after_failed_read either ends the poll with an error or has already paused,
            // after which the read is tried again.
            if (auto ended = pause_after_failed_read(std::move(response).error(), backoff, pacing, deadline))
                return unexpected(std::move(*ended));
            continue;
        }
        // Read before the body, which read_json_body consumes by moving the response.
        const auto retry_after = retry_after_of(*response, pacing);
        auto auth = OMBRI_TRY(read_json_body<ApiAuth>(std::move(*response)));
        OMBRI_TRY(check_authorization_urls(auth));
        // A missing status also ends the poll, returned to the caller as it is.
        if (!auth.status || *auth.status != "pending")
            return auth;
        if (watched) {
            const auto own = std::find_if(auth.challenges.begin(), auth.challenges.end(),
                                          [&](const ApiChallenge& c) { return c.url == watched->url; });
            if (own != auth.challenges.end() && own->status == "invalid")
                return auth;
            if (own != auth.challenges.end() && own->status == "pending" && own->error) {
                // on_error fires only when the formatted problem differs from the last one seen,
                // so a repeated error is reported once.
                if (watched->on_error && (!last_error || format_problem(*last_error) != format_problem(*own->error)))
                    watched->on_error(*own->error);
                last_error = own->error;
                answer_again = true;
            }
        }
        // The deadline is checked after a read, so the final answer still gets judged; the timeout
        // text adds the last challenge error when there is one.
        if (pacing.now() >= deadline) {
            std::string text = std::string(kPollTimeout) +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s";
            if (last_error)
                text += std::string(kLastChallengeError) + format_problem(*last_error);
            return fail(std::move(text));
        }
        // The backoff honours the answer's Retry-After; a sleep returning false means the poll was
        // stopped.
        if (!pacing.sleep(backoff.next(retry_after)))
            return fail(std::string(kPollStopped));
    }
}

}  // namespace quillet
