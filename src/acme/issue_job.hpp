// Everything one issue or renewal job carries from start_issue to its runner. The supervising
// task receives it, hands it to the runner by value and keeps what its clean-up needs.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "acme/request.hpp"
#include "dns/provider.hpp"
#include "notify/renewal_notices.hpp"
#include "platform/event_sink.hpp"
#include "state/app_state.hpp"

namespace ombri {

// The progress reports of one job, which its authorizations send from threads of their own:
// they go out one at a time, and none with a lower percent than one before it.
struct JobProgressLine {
    std::mutex mutex;
    std::uint8_t highest = 0;
};

struct IssueJob {
    // Normalised names and the resolved contact e-mail; the other members as received.
    IssueRequest request;
    // Where the job's events go; lives as long as the process.
    platform::EventSink* app = nullptr;
    std::string job_id;
    std::shared_ptr<SharedDatabase> db;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<JobRegistry> jobs;
    // The same objects as this job's entries in the two flag maps.
    std::shared_ptr<Flag> cancel_flag;
    std::shared_ptr<Flag> confirm_flag;
    // Used only by the supervising task, to remove the job's flags.
    std::shared_ptr<FlagMap> cancel_flags;
    std::shared_ptr<FlagMap> confirm_flags;
    // Present only for DNS-01 without manual records. Shared with the removal of a canceled
    // job's records, which goes on after the job.
    std::shared_ptr<DnsProvider> provider;
    // The certificate being renewed; none for a new certificate.
    std::optional<std::int64_t> cert_id;
    std::filesystem::path certs_dir;
    std::int64_t job_log_id = 0;
    std::shared_ptr<JobProgressLine> progress = std::make_shared<JobProgressLine>();
    // Where a renewal's put-back goes that its row could not take; none in tests that build
    // jobs by hand.
    std::shared_ptr<OwedPutBacks> owed_put_backs;
    // A renewal that a renewal check started: its failure joins the check's notices.
    std::shared_ptr<RenewalPassNotices> pass_notices;
    // The last error of the renewed row when the check marked it: a renewal dropped before its
    // turn puts it back with the row's status, as it never ran.
    std::optional<std::string> last_error_before;
};

}  // namespace ombri
