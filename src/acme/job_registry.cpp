#include "acme/job_registry.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "acme/domain.hpp"
#include "acme/runner.hpp"
#include "logs/logger.hpp"
#include "storage/certificates.hpp"
#include "storage/logs.hpp"

namespace ombri {
namespace {

std::mutex g_runner_mutex;
IssueJobRunner g_runner;

// What the supervising task keeps of the job while the runner owns the rest.
struct Supervision {
    JobEnd end;
    std::shared_ptr<SharedDatabase> db;
    std::shared_ptr<FlagMap> cancel_flags;
    std::shared_ptr<FlagMap> confirm_flags;
    std::int64_t job_log_id = 0;
    std::optional<std::int64_t> cert_id;
    std::shared_ptr<OwedPutBacks> owed_put_backs;
};

Supervision supervision_of(const IssueJob& job)
{
    return Supervision{job_end_of(job), job.db,     job.cancel_flags,  job.confirm_flags,
                       job.job_log_id,  job.cert_id, job.owed_put_backs};
}

// Ends a job that its runner left active, the way a failed job ends: the closed job-log row, a
// renewed certificate put back to issued with the error (else it would stay "renewing" and be
// skipped until the next start), then the final status and its events through finish_job.
void fail_abandoned_job(const Supervision& s, std::string_view reason)
{
    auto still_active = [&] {
        auto jobs = s.end.jobs->lock();
        auto it = jobs->find(s.end.job_id);
        return it != jobs->end() && is_active(it->second.state);
    };
    // The runner has ended, so nothing but this task writes the status any more.
    if (!still_active())
        return;
    BackendError error = BackendError::internal(reason);
    {
        auto db = s.db->lock();
        auto closed = finish_job_log(*db, s.job_log_id, JobLogStatus::Failed, std::string(error_code_name(error.code())),
                                     error.message());
        if (!closed)
            log_warn("job {}: failed to close the job log: {}", s.end.job_id, closed.error().text());
        if (s.cert_id) {
            if (auto back = put_renewal_back(*db, s.owed_put_backs.get(), *s.cert_id, error.to_text()); !back)
                log_warn("job {}: failed to put certificate {} back to issued: {}", s.end.job_id, *s.cert_id,
                         back.error().text());
        }
    }
    finish_job(s.end, JobState::Failed, error, std::nullopt);
}

void forget_flags(const Supervision& s)
{
    s.cancel_flags->lock()->erase(s.end.job_id);
    s.confirm_flags->lock()->erase(s.end.job_id);
}

void look_at_job(Runtime& runtime, std::string job_id, std::shared_ptr<JobRegistry> jobs,
                 std::shared_ptr<FlagMap> cancel_flags, std::shared_ptr<FlagMap> confirm_flags,
                 std::chrono::steady_clock::duration interval)
{
    bool active = false;
    {
        auto map = jobs->lock();
        auto it = map->find(job_id);
        active = it != map->end() && is_active(it->second.state);
    }
    if (active) {
        expire_job_record(runtime, std::move(job_id), std::move(jobs), std::move(cancel_flags),
                          std::move(confirm_flags), interval);
        return;
    }
    cancel_flags->lock()->erase(job_id);
    confirm_flags->lock()->erase(job_id);
    jobs->lock()->erase(job_id);
}

}  // namespace

IssueJobRunner set_issue_job_runner(IssueJobRunner runner)
{
    std::lock_guard lock(g_runner_mutex);
    return std::exchange(g_runner, std::move(runner));
}

IssueJobRunner issue_job_runner()
{
    std::lock_guard lock(g_runner_mutex);
    return g_runner;
}

JobStatus initial_job_status(const std::string& job_id, const std::string& domain,
                             std::optional<std::int64_t> cert_id, std::optional<std::string> directory)
{
    JobStatus status;
    status.job_id = job_id;
    status.state = JobState::Pending;
    status.stage = JobStage::InputValidated;
    status.percent = 2;
    status.message = "任务已创建";
    status.cert_id = cert_id;
    status.domain = domain;
    status.display_domain = other_display_domain(domain);
    status.directory = std::move(directory);
    return status;
}

void log_job_failure(std::string_view job_id, std::string_view domain, const BackendError& error)
{
    log_error("job {} for {} failed: {}", job_id, domain, error.to_text_with_detail());
}

void supervise_issue_job(Runtime& runtime, IssueJob job, IssueJobRunner runner, std::function<void()> ended)
{
    Supervision kept = supervision_of(job);
    // The run time's tasks are copyable functions; the job is not, so it travels in a box that
    // the runner's thread empties.
    auto boxed = std::make_shared<IssueJob>(std::move(job));
    const bool started = runtime.spawn_blocking([kept, boxed, runner = std::move(runner), ended]() mutable {
        std::string abnormal_end;
        if (!runner) {
            abnormal_end = "no job runner is available";
        } else {
            try {
                runner(std::move(*boxed));
            } catch (const std::exception& e) {
                abnormal_end = fmt::format("job runner failed: {}", e.what());
            } catch (...) {
                abnormal_end = "job runner failed";
            }
        }
        boxed.reset();
        fail_abandoned_job(kept, abnormal_end.empty() ? "job runner ended without a final status" : abnormal_end);
        forget_flags(kept);
        if (ended)
            ended();
    });
    if (!started) {
        boxed.reset();
        fail_abandoned_job(kept, "the job's thread could not be started");
        forget_flags(kept);
        if (ended)
            ended();
    }
}

void cancel_unstarted_job(const IssueJob& job)
{
    const Supervision kept = supervision_of(job);
    finish_canceled_job(job);
    forget_flags(kept);
}

void expire_job_record(Runtime& runtime, std::string job_id, std::shared_ptr<JobRegistry> jobs,
                       std::shared_ptr<FlagMap> cancel_flags, std::shared_ptr<FlagMap> confirm_flags,
                       std::chrono::steady_clock::duration interval)
{
    runtime.schedule_after(interval, [&runtime, job_id = std::move(job_id), jobs = std::move(jobs),
                                      cancel_flags = std::move(cancel_flags),
                                      confirm_flags = std::move(confirm_flags), interval]() mutable {
        look_at_job(runtime, std::move(job_id), std::move(jobs), std::move(cancel_flags), std::move(confirm_flags),
                    interval);
    });
}

}  // namespace ombri
