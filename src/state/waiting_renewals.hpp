// The renewals that wait for their turn (job_turns.hpp), by certificate: what the certificate
// views show of them and what the user's commands on such a certificate act on. A waiting
// renewal has marked its row renewing, yet nothing for it is in flight.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "state/app_state.hpp"
#include "storage/certificate_views.hpp"

namespace ombri {

// Every waiting renewal by its certificate's id, with its job id and its place in the queue
// (1 for the next to start). Takes the jobs lock; the database lock may be held.
RenewalWaits waiting_renewals(AppState& state);
// The waiting renewal of one certificate, if any.
std::optional<RenewalWait> waiting_renewal_of(AppState& state, std::int64_t cert_id);
// Withdraws every waiting job for the main name `domain`, except the renewal of `keep` (a
// job's start, which a job that has not begun must not hold off). Gives how many it ended. The
// caller holds neither the database lock nor the jobs lock: the jobs end as they are withdrawn.
std::size_t withdraw_waiting_for_name(AppState& state, std::string_view domain, std::optional<std::int64_t> keep);

}  // namespace ombri
