#include "acme/flow.hpp"

namespace ombri {

// Placeholder until the issuance flow is merged in.
Result<IssuedCertificate> run_issue_flow(IssueJob&)
{
    return unexpected(BackendError(ErrorCode::Internal, "issuance flow is not available"));
}

}  // namespace ombri
