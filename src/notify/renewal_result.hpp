// The outcome of a renewal check for one due certificate: made by the check, counted and
// announced by the notices, acted on by the scheduled pass.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <string>

#include "common/json.hpp"

namespace ombri {

enum class RenewalOutcome {
    started,     // a renewal job was started
    manual_dns,  // left to the user, whose TXT records validate it
    busy,        // a job for it or for its name runs already, or a backup holds every job off
    failed,      // its renewal could not start
};

struct RenewalResult {
    std::int64_t cert_id = 0;
    std::string domain;
    RenewalOutcome outcome = RenewalOutcome::failed;
    // Shown to the user; no code tells outcomes apart by it.
    std::string message;

    // A job was started, or the certificate is left to the user (manual DNS).
    bool ok() const { return outcome == RenewalOutcome::started || outcome == RenewalOutcome::manual_dns; }
};

// {"cert_id", "domain", "ok", "message"} in that order.
json::Json to_json(const RenewalResult& result);

}  // namespace ombri
