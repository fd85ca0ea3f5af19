// The issue commands: start a job from a request (or a renewal), warn about a duplicate, and
// the three commands that meet a running job by its id. Also the pre-checks that start_issue
// makes before it registers anything.
#pragma once

#include "layer/application.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "acme/job_registry.hpp"
#include "acme/request.hpp"
#include "common/json.hpp"
#include "common/time_format.hpp"
#include "error/backend_error.hpp"
#include "notify/renewal_notices.hpp"
#include "platform/event_sink.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/job_status.hpp"
#include "storage/certificates.hpp"

namespace ombri {

// What start_issue needs besides the state: where the job's events go, the run time of its
// tasks and the body of the job. The runner defaults to the one the runner's module set.
struct IssueServices {
    platform::EventSink& app;
    Runtime& runtime;
    IssueJobRunner runner = issue_job_runner();
    std::chrono::steady_clock::duration expiry_interval = k_job_expiry_interval;
};

// The refusal of a second renewal of one certificate, by start_issue and renew_now.
inline constexpr std::string_view k_renewal_running = "该证书正在续期中，请稍候";
// What a job start does, as the refusals of a start while an import is left half done name it.
inline constexpr std::string_view k_job_action = "申请或续期";

// What runs for a certificate: its renewal (its row is marked `renewing`, or a job for it is
// pending or running), or a new issuance of its name from its ACME directory, which writes into
// the same folder. Read under the database lock; takes the jobs lock inside it.
enum class CertificateJob { none, renewal, new_issuance };
CertificateJob running_job_of(AppState& state, const CertificateRecord& record);

// Checks and normalises the request, registers a job under a new id and starts it; returns
// the id at once. With `cert_id` the job renews that certificate: the duplicate test is skipped
// and a second job for the same certificate is refused. A refusal leaves nothing behind.
Result<std::string> start_issue(AppState& state, const IssueServices& services, IssueRequest req,
                                std::optional<std::int64_t> cert_id = std::nullopt);

// What kind of refusal a renewal's start met, as told where it was made, for the callers that
// undo their own change of the certificate's status: neither a renewal of the same certificate
// that runs already, nor a backup being exported or imported, nor the cool-down after an earlier
// failure is a failure of this renewal. A job for the same main name (`name_running`) leaves its
// refusal as the row's error, yet a renewal check counts it as busy, not failed. Both running
// refusals carry ERR_DUPLICATE_CERT, as a duplicate certificate does: the kind tells them apart.
enum class StartRefusal { failure, renewal_running, name_running, backup_running, cool_down };

struct RefusedStart {
    BackendError error;
    StartRefusal kind = StartRefusal::failure;
};

// A renewal that a renewal check starts: it runs in its turn among the checks' renewals
// (AppState::renewal_turns), pending until then, and its failure joins `notices`, the check's.
struct CheckedRenewal {
    std::shared_ptr<RenewalPassNotices> notices;
    // The row's last error when it was marked, given back when the job is dropped unstarted.
    std::optional<std::string> last_error;
};

// start_issue for the renewal of `cert_id`, with the kind of a refusal. Without `of_check` (the
// user's renew_now) the job runs at once.
Expected<std::string, RefusedStart> start_renewal(AppState& state, const IssueServices& services, IssueRequest req,
                                                  std::int64_t cert_id,
                                                  std::optional<CheckedRenewal> of_check = std::nullopt);

struct DuplicateCheck {
    bool duplicate = false;
    std::optional<std::int64_t> cert_id;
};

// {"duplicate": ..., "certId": ... or null}
json::Json to_json(const DuplicateCheck& check);

// `domain` is compared exactly as given; no directory means "staging". No cool-down.
Result<DuplicateCheck> check_duplicate(AppState& state, const std::string& domain,
                                       const std::optional<std::string>& directory);

// The job's current status, or none when the id is unknown (never registered, refused or
// already forgotten). Never fails.
Result<std::optional<JobStatus>> get_job_status(AppState& state, const std::string& job_id);
// Asks the job to stop at its next check point; a job that waits for its turn ends canceled at
// once. An unknown id does nothing. Never fails.
Result<void> cancel_issue(AppState& state, const std::string& job_id);
// Tells a job waiting for manual TXT records that they are in place, and drops them from its
// status; an unknown id does nothing. Never fails.
Result<void> confirm_txt(AppState& state, const std::string& job_id);

// Pre-checks, over a connection whose lock the caller holds. `now` is the clock they judge by.
// ERR_COOL_DOWN within 600 s after the newest failure of the same main name that counts, with
// the time left as detail ("请 N 分钟后再试", whole minutes rounded up).
Result<void> check_issue_cooldown(Database& db, const std::string& domain, SystemTime now);
// The newest certificate of that main name and directory when it is issued with at least 31
// days left.
Result<std::optional<std::int64_t>> find_duplicate_certificate(Database& db, const std::string& domain,
                                                                const std::string& directory, SystemTime now);
// The cool-down for every request, then the duplicate test for new certificates only; takes
// the database lock for each check.
Result<void> precheck_issue(SharedDatabase& db, const IssueRequest& req, bool is_renewal,
                            SystemTime now = system_now());

}  // namespace ombri
