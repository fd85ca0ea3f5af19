#include "acme/job_registry.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "acme/domain.hpp"
#include "acme/runner.hpp"
#include "common/domain_display.hpp"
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

// The expiry of every job of one registry on one run time, by a single timer: a timer (and its
// task's captures) for each of thousands of kept jobs is a small block freed among younger ones,
// which the allocator keeps from the system. The queue is one array of small entries that the
// sweeps take from the front, and the sweeper frees itself whole once no job waits in it: only
// its timer's task holds it, the table below knows it only while it lives.
class ExpirySweeper : public std::enable_shared_from_this<ExpirySweeper> {
public:
    using Clock = Runtime::Clock;

    ExpirySweeper(Runtime& runtime, std::shared_ptr<JobRegistry> jobs, std::shared_ptr<FlagMap> cancel_flags,
                  std::shared_ptr<FlagMap> confirm_flags)
        : m_runtime(runtime),
          m_jobs(std::move(jobs)),
          m_cancel_flags(std::move(cancel_flags)),
          m_confirm_flags(std::move(confirm_flags))
    {
    }

    void add(std::string job_id, Clock::duration interval)
    {
        const Clock::time_point look_at = Clock::now() + interval;
        std::lock_guard lock(m_mutex);
        m_queue.push_back(Entry{look_at, interval, std::move(job_id)});
        std::push_heap(m_queue.begin(), m_queue.end(), later);
        arm_locked();
    }

private:
    struct Entry {
        Clock::time_point look_at;
        Clock::duration interval;
        std::string job_id;
    };
    static bool later(const Entry& a, const Entry& b) { return a.look_at > b.look_at; }

    // A timer for the earliest entry, unless one already comes no later than that.
    void arm_locked()
    {
        if (m_queue.empty())
            return;
        const Clock::time_point first = m_queue.front().look_at;
        if (m_armed && m_armed_for <= first)
            return;
        m_armed = true;
        m_armed_for = first;
        m_runtime.schedule_after(first - Clock::now(), [self = shared_from_this(), first] { self->sweep(first); });
    }

    void sweep(Clock::time_point armed_for)
    {
        std::vector<Entry> due;
        {
            std::lock_guard lock(m_mutex);
            // Only the latest timer arms the next; an earlier one, outrun, just sweeps.
            if (m_armed && m_armed_for == armed_for)
                m_armed = false;
            const Clock::time_point now = Clock::now();
            while (!m_queue.empty() && m_queue.front().look_at <= now) {
                std::pop_heap(m_queue.begin(), m_queue.end(), later);
                due.push_back(std::move(m_queue.back()));
                m_queue.pop_back();
            }
        }
        std::vector<Entry> active;
        for (auto& entry : due) {
            bool is_running = false;
            {
                auto map = m_jobs->lock();
                auto it = map->find(entry.job_id);
                is_running = it != map->end() && is_active(it->second.state);
            }
            if (is_running) {
                active.push_back(std::move(entry));
                continue;
            }
            m_cancel_flags->lock()->erase(entry.job_id);
            m_confirm_flags->lock()->erase(entry.job_id);
            m_jobs->lock()->erase(entry.job_id);
        }
        std::lock_guard lock(m_mutex);
        for (auto& entry : active) {
            entry.look_at += entry.interval;
            m_queue.push_back(std::move(entry));
            std::push_heap(m_queue.begin(), m_queue.end(), later);
        }
        // An emptied queue lets go of its room: the sweeper ends with its last task.
        if (m_queue.empty())
            std::vector<Entry>().swap(m_queue);
        if (!m_armed)
            arm_locked();
    }

    Runtime& m_runtime;
    std::shared_ptr<JobRegistry> m_jobs;
    std::shared_ptr<FlagMap> m_cancel_flags;
    std::shared_ptr<FlagMap> m_confirm_flags;
    std::mutex m_mutex;
    std::vector<Entry> m_queue;
    bool m_armed = false;
    Clock::time_point m_armed_for{};
};

// The living sweeper of each run time and registry.
std::mutex g_sweepers_mutex;
std::map<std::pair<const Runtime*, const JobRegistry*>, std::weak_ptr<ExpirySweeper>> g_sweepers;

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
    finish_canceled_job(job, BackendError::canceled(), job.last_error_before);
    forget_flags(kept);
}

void expire_job_record(Runtime& runtime, std::string job_id, std::shared_ptr<JobRegistry> jobs,
                       std::shared_ptr<FlagMap> cancel_flags, std::shared_ptr<FlagMap> confirm_flags,
                       std::chrono::steady_clock::duration interval)
{
    const std::pair<const Runtime*, const JobRegistry*> key{&runtime, jobs.get()};
    std::shared_ptr<ExpirySweeper> sweeper;
    {
        std::lock_guard lock(g_sweepers_mutex);
        if (auto known = g_sweepers.find(key); known != g_sweepers.end())
            sweeper = known->second.lock();
        if (!sweeper) {
            // The entries of sweepers that have ended go with the next new one.
            std::erase_if(g_sweepers, [](const auto& entry) { return entry.second.expired(); });
            sweeper = std::make_shared<ExpirySweeper>(runtime, std::move(jobs), std::move(cancel_flags),
                                                      std::move(confirm_flags));
            g_sweepers[key] = sweeper;
        }
    }
    sweeper->add(std::move(job_id), interval);
}

}  // namespace ombri
