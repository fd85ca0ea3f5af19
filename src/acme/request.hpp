// The request of one issue or renew job, as the wizard sends it and the renewal side builds it.
#pragma once

#include "layer/domain.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace ombri {

struct IssueRequest {
    std::string domain;
    std::vector<std::string> alt_names;
    // "http01" or "dns01".
    std::string challenge_type;
    std::optional<std::int64_t> provider_id;
    bool dns_manual = false;
    // "staging" or "production".
    std::string directory = "staging";
    // Empty or blank means the setting `contact_email`.
    std::string contact_email;
};

// The members of the record in its declared order (also that of the array form); the page's
// request is built from this list through the generated contract.
inline constexpr std::array<std::string_view, 7> k_issue_request_members = {
    "domain", "alt_names", "challenge_type", "provider_id", "dns_manual", "directory", "contact_email"};
// Those a request may leave out.
inline constexpr std::array<std::string_view, 4> k_issue_request_optional = {"alt_names", "provider_id", "dns_manual",
                                                                             "directory"};

// Reads the argument `req` of `start_issue`: the object form or the positional array form of
// seven values. Types are strict: null is accepted for `provider_id` only. `challenge_type` must
// be "http01" or "dns01" and `directory` "staging" or "production". The error is the reader's
// text ("missing field `domain`", ...).
Expected<IssueRequest, std::string> read_issue_request(const json::Json& value);

}  // namespace ombri
