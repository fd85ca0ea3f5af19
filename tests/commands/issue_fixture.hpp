// A real application state in a temporary data directory, a run time of its own, an event sink
// that records, and fake job runners for the issue command and job registry tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acme/issue_job.hpp"
#include "acme/job_registry.hpp"
#include "commands/issue.hpp"
#include "lib/startup_recovery.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"
#include "storage/logs.hpp"
#include "support/fake_data_protection.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {

class RecordingSink : public platform::EventSink {
public:
    void emit(std::string_view name, const json::Json& payload) override
    {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(name), payload);
    }
    std::vector<std::pair<std::string, json::Json>> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, json::Json>> m_events;
};

// Holds every runner that waits on it until open() is called.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// What a fake runner saw of its job.
struct SeenJob {
    std::string job_id;
    IssueRequest request;
    std::optional<std::int64_t> cert_id;
    std::int64_t job_log_id = 0;
    bool has_provider = false;
    std::shared_ptr<Flag> cancel_flag;
    std::shared_ptr<Flag> confirm_flag;
    std::filesystem::path certs_dir;
};

// The end a sound runner gives a job: its final status and the closed job-log row.
inline void complete_job(const IssueJob& job)
{
    JobStatus status;
    status.job_id = job.job_id;
    status.state = JobState::Completed;
    status.stage = JobStage::Completed;
    status.percent = 100;
    status.cert_id = 1;
    status.domain = job.request.domain;
    auto db = job.db->lock();
    job.jobs->lock()->insert_or_assign(job.job_id, status);
    (void)finish_job_log(*db, job.job_log_id, JobLogStatus::Completed, std::nullopt, std::nullopt);
}

struct IssueTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<AppState> state = make_state();
    RecordingSink sink;
    Gate gate;
    std::mutex seen_mutex;
    std::vector<SeenJob> seen;
    // Declared last, so that it ends (joining the runners) before what they use.
    Runtime runtime{2};

    ~IssueTest() override
    {
        gate.open();
        runtime.wait_idle();
    }

    std::shared_ptr<AppState> make_state()
    {
        auto made = open_app_state(dir.path(), "linux", false, std::make_shared<FakeDataProtection>());
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }

    // A runner that records its job, waits for the gate and then completes the job.
    IssueJobRunner gated_runner()
    {
        return [this](IssueJob job) {
            record(job);
            gate.wait();
            complete_job(job);
        };
    }

    void record(const IssueJob& job)
    {
        std::lock_guard lock(seen_mutex);
        seen.push_back(SeenJob{job.job_id, job.request, job.cert_id, job.job_log_id, job.provider != nullptr,
                               job.cancel_flag, job.confirm_flag, job.certs_dir});
    }

    IssueServices services(IssueJobRunner runner)
    {
        return IssueServices{sink, runtime, std::move(runner), std::chrono::hours(24)};
    }

    Result<std::string> start(IssueRequest req, std::optional<std::int64_t> cert_id = std::nullopt)
    {
        return start_issue(*state, services(gated_runner()), std::move(req), cert_id);
    }

    void sql(const std::string& text)
    {
        auto db = state->db()->lock();
        auto ran = db->execute_script(text);
        ASSERT_TRUE(ran.has_value()) << ran.error().message << "\n" << text;
    }

    std::string query(const std::string& text)
    {
        auto db = state->db()->lock();
        auto stmt = db->prepare(text);
        EXPECT_TRUE(stmt.has_value());
        if (!stmt)
            return {};
        auto row = stmt->step();
        if (!row || !*row)
            return "<none>";
        if (auto t = stmt->column_optional_text(0); t && *t)
            return **t;
        if (auto n = stmt->column_optional_i64(0); n && *n)
            return std::to_string(**n);
        return "<null>";
    }

    std::size_t job_count() { return state->jobs()->lock()->size(); }
    std::size_t cancel_count() { return state->cancel_flags()->lock()->size(); }
    std::size_t confirm_count() { return state->confirm_flags()->lock()->size(); }
    std::optional<JobStatus> status_of(const std::string& id) { return *get_job_status(*state, id); }
};

inline IssueRequest http_request(std::string domain)
{
    IssueRequest req;
    req.domain = std::move(domain);
    req.challenge_type = "http01";
    req.contact_email = "ops@shop.test";
    return req;
}

inline bool log_has(std::string_view text)
{
    for (const auto& entry : get_logs(1000))
        if (entry.msg == text)
            return true;
    return false;
}

// Polls until `done` holds; the deadline only keeps a broken run from hanging.
template <class F>
bool eventually(F done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace ombri::test
