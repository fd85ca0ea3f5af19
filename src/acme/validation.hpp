// Challenge validation: for every authorization at once, each on a worker of its own, the local
// look at the proof (the HTTP-01 self-check, a warning only; the wait until the DNS-01 value is
// visible), the trigger, the poll and the judgement of the authority's answer.
#pragma once

#include <vector>

#include "acme/flow.hpp"
#include "quillet/order.hpp"

namespace ombri {

// Success when every authorization is valid, else the error of the first in their order that
// is not (whichever failed first in time); once one has failed, those after it are stopped. A
// cancel stops every one of them (ERR_CANCELED), also in the middle of a poll or request. The
// challenge server is present for HTTP-01 jobs; each token is removed once its authorization is
// valid. Returns only when every worker has ended.
Result<void> validate_challenges(const std::vector<quillet::AcmeAuthorization>& authorizations, IssueJob& job,
                                 ChallengeServer* server, const FlowOptions& options = {});

// The reason of a refused authorization, from its challenges in order: "Failed: " and the
// first error's detail (its type when it has none), or "Validation failed and no error found".
std::string refused_authorization_reason(const quillet::ApiAuth& authorization);

}  // namespace ombri
