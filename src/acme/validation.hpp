// Challenge validation: for every authorization at once, each on a worker of its own, the local
// look at the proof (the HTTP-01 self-check, a warning only; the wait until the DNS-01 value is
// visible), the trigger, the poll and the judgement of the authority's answer. An authorization
// the authority already holds valid needs none of that; one it has already refused or ended
// cannot be validated any more.
#pragma once

#include "layer/domain.hpp"

#include <optional>
#include <vector>

#include "acme/flow.hpp"
#include "quillet/order.hpp"

namespace ombri {

// What an authorization needs, by the status it had when it was read.
enum class AuthorizationState {
    // A proof and the authority's validation: "pending", or a status no authority should give,
    // which the authority then judges.
    Pending,
    // Validated before (an earlier order of the account within the authority's reuse window).
    Valid,
    // "invalid", "deactivated", "expired" or "revoked": no challenge can change it.
    Refused,
};

AuthorizationState authorization_state(const quillet::ApiAuth& authorization);

// The error of an authorization that ended in any status but "valid", judged as a refused
// validation of its identifier is.
BackendError refused_authorization_error(const quillet::ApiAuth& authorization);

// The error of the first authorization, in their order, that the authority already refused.
std::optional<BackendError> first_refused_authorization(const std::vector<quillet::AcmeAuthorization>& authorizations);

// Success when every authorization is valid, else the error of the first in their order that
// is not (whichever failed first in time); once one has failed, those after it are stopped. A
// cancel stops every one of them (ERR_CANCELED), also in the middle of a poll or request. The
// challenge server is present for HTTP-01 jobs; each token is removed once its authorization is
// valid. One already valid is only reported; one whose challenge the authority is already
// validating (a job that triggered it was canceled) is polled, not triggered again. A trigger the
// authority refuses (other than for the account) is followed by one read of the authorization:
// valid, it is through; its challenge validated or being validated meanwhile, it is polled; else
// the refusal is its failure. Returns only when every worker has ended. When the failure
// reported is the authority's refusal of a trigger or poll for the account itself
// (is_refused_account_error), it is an account problem (refused_account_error), never a failed
// validation, and the refusal goes to `account_refusal` (when given).
Result<void> validate_challenges(const std::vector<quillet::AcmeAuthorization>& authorizations, IssueJob& job,
                                 ChallengeServer* server, const FlowOptions& options = {},
                                 std::optional<quillet::Error>* account_refusal = nullptr);

// "Failed: " and the detail of a challenge's error (its type when it has none).
std::string challenge_error_reason(const quillet::ApiProblem& error);

// The reason of a refused authorization, from its challenges in order: "Failed: " and the
// first error's detail (its type when it has none), or "Validation failed and no error found".
std::string refused_authorization_reason(const quillet::ApiAuth& authorization);

}  // namespace ombri
