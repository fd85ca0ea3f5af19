// The body of one issue or renewal job: runs the issuance flow and turns its outcome into
// stored state (certificate files, the certificate row, the job-log row), the job's final
// status and the two closing events. finish_job is the one way a job ends for the outside
// world; the runner calls it exactly once on every path.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acme/flow.hpp"
#include "acme/issue_job.hpp"
#include "acme/txt_removal.hpp"
#include "common/time_format.hpp"
#include "error/backend_error.hpp"
#include "platform/event_sink.hpp"
#include "state/job_status.hpp"

namespace ombri {

using IssueFlow = std::function<Result<IssuedCertificate>(IssueJob&)>;

// Runs the job with run_issue_flow on the calling (blocking) thread.
void run_issue_job(IssueJob job);
// The same with another flow (tests).
void run_issue_job_with(IssueJob job, const IssueFlow& flow);

// What ending a job needs of it. The job's supervisor keeps this while the runner owns the job,
// so that a job its runner left active ends the same way.
struct JobEnd {
    std::string job_id;
    std::string domain;
    std::string directory;
    platform::EventSink* app = nullptr;
    std::shared_ptr<JobRegistry> jobs;
};
JobEnd job_end_of(const IssueJob& job);

// Writes the final status (completed: stage Completed and 100 per cent; failed: the error's
// code and detail; canceled: neither) into the jobs map, then emits acme://job-finished and
// certs://changed. `error` only with Failed, `cert_id` and `warning` only with Completed.
void finish_job(const JobEnd& job, JobState state, const std::optional<BackendError>& error,
                std::optional<std::int64_t> cert_id, const std::optional<std::string>& warning = std::nullopt);
void finish_job(const IssueJob& job, JobState state, const std::optional<BackendError>& error,
                std::optional<std::int64_t> cert_id, const std::optional<std::string>& warning = std::nullopt);

// The end of a canceled job: the job-log row closed as canceled, a renewed certificate put back
// to the status it had with `last_error`, then finish_job with Canceled.
void finish_canceled_job(const IssueJob& job, const BackendError& error = BackendError::canceled(),
                         const std::optional<std::string>& last_error = std::nullopt);

// renew_after of a certificate issued at `issued_at` that ends at `not_after`: their
// renewal_date, RFC 3339 in UTC; none when `not_after` is not RFC 3339.
std::optional<std::string> renewal_date_for(SystemTime issued_at, const std::string& not_after);

// The warning of a job whose certificate, stored at `issued_at`, is due_at_issue: none for any
// other, or when `not_after` is not RFC 3339.
std::optional<std::string> due_at_issue_warning(SystemTime issued_at, const std::string& not_after);

// ERR_CERT_DOWNLOAD when a renewal's certificate ending at `not_after` would end sooner than the
// current one, which ends at `current_expires_at`: the renewal keeps the current one.
Result<void> check_renewal_ends_later(const std::string& not_after, const std::string& current_expires_at);

// Makes this runner the one of every job that start_issue starts, with `flow` (run_issue_flow
// when empty).
void install_issue_job_runner(IssueFlow flow = {});

}  // namespace ombri
