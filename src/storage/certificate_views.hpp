// The view of a certificate that the front end receives, from a record or straight from the
// rows of the list.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/time_format.hpp"
#include "storage/certificates.hpp"

namespace ombri {

// A renewal that waits for its turn: its job (which the page can cancel) and its place in the
// queue, 1 for the next to start.
struct RenewalWait {
    std::string job_id;
    std::int64_t place = 0;
};
// By certificate id.
using RenewalWaits = std::unordered_map<std::int64_t, RenewalWait>;

struct CertificateView {
    std::int64_t id = 0;
    std::string domain;
    std::vector<std::string> alt_names;
    std::string challenge_type;
    std::optional<std::int64_t> provider_id;
    std::string directory;
    // The displayed status: an issued certificate whose end has passed shows "expired"; one
    // renewing whose job waits for its turn shows "waiting".
    std::string status;
    std::string cert_chain_path;
    std::string private_key_path;
    std::optional<std::string> issuer;
    std::string issued_at;
    std::string expires_at;
    // Whole days left, cut toward zero, never below 0: a certificate of hours has 0 and is
    // still valid; the page reads the hours from expires_at.
    std::int64_t days_remaining = 0;
    std::optional<std::string> renew_after;
    std::optional<std::string> last_renewal_at;
    std::optional<std::string> last_error;
    std::optional<std::string> order_url;
    // Set while the row's renewal waits for its turn (status "waiting"), else none.
    std::optional<std::string> renewal_job_id;
    std::optional<std::int64_t> queue_place;
    // The names as a person reads them (an IDNA name in its Unicode form); the page shows these
    // and keeps `domain` and `alt_names` for what it sends back.
    std::string display_domain;
    std::vector<std::string> display_alt_names;
};

// `wait`: the row's renewal waits for its turn. The names a person reads are the stored ones'
// display_domain.
CertificateView to_certificate_view(const CertificateRecord& record, SystemTime now = system_now(),
                                    const std::optional<RenewalWait>& wait = std::nullopt);
// The same, taking the record's texts instead of copying them.
CertificateView to_certificate_view(CertificateRecord&& record, SystemTime now = system_now(),
                                    const std::optional<RenewalWait>& wait = std::nullopt);
// Absent optional values are written as null, never left out. The view's texts move into the
// answer when it is handed over.
json::Json to_json(CertificateView view);

// The views of the rows of list_certificate_records in the same order at `now`, written as the
// JSON array of their to_json() straight from the rows: no record or view is built for them.
// `waits` are the renewals that wait for their turn. The caller holds the database lock.
DbResult<json::Encoded> list_certificate_views_json(Database& db, SystemTime now, const RenewalWaits& waits = {});

}  // namespace ombri
