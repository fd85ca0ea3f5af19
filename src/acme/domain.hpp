// The rules every domain name of a request must pass, and the one normalised form (trimmed,
// lower case, IDNA ASCII form, "*." kept for a wildcard) in which names are stored, compared
// and sent to the certificate authority.
#pragma once

#include "layer/domain.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "acme/request.hpp"
#include "error/backend_error.hpp"

namespace ombri {

// The normalised name, or ERR_INVALID_DOMAIN with the first rule's message and no detail.
Result<std::string> validate_domain(std::string_view name);

// The name without a leading "*." (the empty text for exactly "*."), else the name unchanged.
std::string strip_wildcard_prefix(std::string_view name);

// The name of the TXT record that proves control of the name by DNS-01: "_acme-challenge." before
// the name without its "*.".
std::string challenge_record_name(std::string_view name);

// The first checks of start_issue: the main name, then every further name (none may be a
// wildcard), then the names a wildcard main name already covers, then the challenge a wildcard
// needs, then (for DNS-01) that every name's challenge record name is one DNS can hold. On success the request holds the normalised names; on a refusal it is unchanged.
Result<void> normalize_request_names(IssueRequest& req);

}  // namespace ombri
