// The removal of the TXT records a job created at its DNS provider: after a stored certificate
// before the job ends, and in the background after a cancel, so that the user's cancel ends the
// job at once while a provider that answers slowly takes up to the removal's time limit.
// Quitting waits for the removals still running, all of them within one bound.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acme/flow.hpp"
#include "dns/provider.hpp"

namespace ombri {

// The longest time the removal of a job's TXT records may take.
inline constexpr std::chrono::seconds k_txt_cleanup_limit{60};

// From the first call on, every removal under way or begun later ends within `k_txt_cleanup_limit`
// of that call (a request in flight is ended then): the quit's one bound, which a second quit
// does not move.
void bound_txt_removals_for_quit();
// Whether `limit` since `started` has passed, or the quit's bound.
bool txt_removal_late(std::chrono::steady_clock::time_point started, std::chrono::milliseconds limit);

// Runs `removal` on a thread of its own (on the calling thread when no thread can be had),
// counted among the removals that quitting waits for.
void run_txt_removal_in_background(std::function<void()> removal);

// Removes the records through the provider on the calling thread; stops once `limit` has passed
// (a request in flight is ended then), so that a provider that answers slowly or lists
// thousands of matches cannot hold the caller for minutes, and logs the records left behind.
void remove_created_txt_records(DnsProvider* provider, const std::vector<CreatedTxtRecord>& records,
                                std::chrono::milliseconds limit = k_txt_cleanup_limit);

// The same on a thread of its own, for `owner` (the canceled job's id, or what left the records
// in the store), as the log names it; returns at once. The provider stays alive until the
// removal has ended. Runs on the calling thread when no thread can be had.
void remove_txt_records_in_background(std::string owner, std::shared_ptr<DnsProvider> provider,
                                      std::vector<CreatedTxtRecord> records,
                                      std::chrono::milliseconds limit = k_txt_cleanup_limit);

// Waits until every background removal started before has ended: within its limit or the quit's
// bound, and the moment a request in flight takes to end after it.
void wait_for_background_txt_removals();

}  // namespace ombri
