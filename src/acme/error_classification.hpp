// The issuance flow's side of the ACME client: how the client's errors become a BackendError.
#pragma once

#include "layer/domain.hpp"

#include <string>
#include <string_view>

#include "error/backend_error.hpp"

namespace ombri {

// The error text of a challenge that the authority refused: "Validation failed: " and the
// reason taken from the polled authorization.
std::string refused_challenge_text(std::string_view reason);

// Turns the display text of an ACME client or validation error into a BackendError whose detail
// is that text: rate limit, connection and validation words pick their codes (matched with their
// case), a refused challenge and a validation's time-out are always a validation failure, and
// anything else is ERR_ORDER_CREATE with `context` as message. Writes the Error line "ACME error: {text}".
BackendError classify_acme_error(std::string_view error_text, std::string_view context);

// The same for an error of the account's own requests (newAccount, and a request the authority
// refused for the account): the rules pick the code as above, except that the words of a
// validation give ERR_ORDER_CREATE with `context` as message. An account the authority refuses as
// "unauthorized" or closed says nothing about the names, so it is never a failed validation; and
// since the names are not at fault either, no account failure counts towards their cool-down.
BackendError classify_account_error(std::string_view error_text, std::string_view context);

}  // namespace ombri
