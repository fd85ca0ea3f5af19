// The tasks that start_issue starts for every job: the supervising task, which runs the job
// runner on a blocking thread and forgets the job's flags when it ends, and the expiry task,
// which forgets the job's entries some time after the job has finished. Also the seam through
// which the runner's module provides the runner.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "acme/issue_job.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/job_status.hpp"

namespace ombri {

// The body of one job. It writes the job's final status itself and returns when the job is over.
using IssueJobRunner = std::function<void(IssueJob)>;

// Set once by the runner's module at start-up; returns the one it replaces (tests restore it).
IssueJobRunner set_issue_job_runner(IssueJobRunner runner);
// The runner set last; empty while none is set.
IssueJobRunner issue_job_runner();

// How often the expiry task looks at a job.
inline constexpr std::chrono::seconds k_job_expiry_interval{1200};

// The first status of a job, before its runner reports anything.
JobStatus initial_job_status(const std::string& job_id, const std::string& domain,
                             std::optional<std::int64_t> cert_id,
                             std::optional<std::string> directory = std::nullopt);

// Hands the job to `runner` on a blocking thread of the run time and, once the runner has
// ended however it ended, removes the job's two flags. A runner that throws or returns while
// the job is still pending or running has bypassed the job's completion: the job is then
// ended here as failed with ERR_INTERNAL (status, job-log row and the two closing events), so
// that no job stays active for ever. Without a runner, or when the system refuses the runner's
// thread, the job ends the same way at once.
//
// The wait for the runner does not occupy a worker of the pool: the clean-up runs on the
// runner's thread as it ends, because runners block on the pool for their provider calls and a
// pool full of waiting supervisors would never serve them.
//
// `ended`, when given, is called last, once the job is over and its flags are gone (the end of a
// renewal's turn, job_turns.hpp).
void supervise_issue_job(Runtime& runtime, IssueJob job, IssueJobRunner runner, std::function<void()> ended = {});

// Ends a job that never started (a renewal that waited for its turn) as canceled: the closed
// job-log row, a renewed certificate put back as it was (with the last error it had), the final
// status with its two events, then its flags removed.
void cancel_unstarted_job(const IssueJob& job);

// The line every failed job leaves in app.log, at ERROR: its code, message and the reason the
// authority or provider gave, which is what the page's advice asks the user to look up.
void log_job_failure(std::string_view job_id, std::string_view domain, const BackendError& error);

// Looks at the job every `interval` on the run time's timer, the first time one interval after
// the start; once the job is no longer pending or running (or its entry is gone) removes the
// job id from the cancel flags, the confirmation flags and the jobs map, in that order. One
// timer serves every job of the registry on that run time.
void expire_job_record(Runtime& runtime, std::string job_id, std::shared_ptr<JobRegistry> jobs,
                       std::shared_ptr<FlagMap> cancel_flags, std::shared_ptr<FlagMap> confirm_flags,
                       std::chrono::steady_clock::duration interval = k_job_expiry_interval);

}  // namespace ombri
