/*
 * Tests the job registry: how a job's status, finished and progress records serialize to JSON, the
 * names of its states and stages, how start_issue supervises a runner, and how expire_job_record
 * later forgets a job. A job's status lives in the state's jobs map next to a cancel flag and a
 * confirm flag under the same id. A normal end keeps the runner's final status and drops the
 * flags. A runner that throws, returns without a final state, or is missing leaves the job failed
 * with ERR_INTERNAL, a closed job_logs row and two events. Expiry removes a job's entries only
 * once its state is no longer active, each on its own interval.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "acme/job_registry.hpp"
#include "commands/issue_fixture.hpp"
#include "lib/startup_recovery.hpp"
#include "state/job_status.hpp"
#include "storage/certificates.hpp"
#include "support/unprivileged.hpp"

namespace ombri::test {
namespace {

// Each expected string is compared byte for byte, so member order matters. Unset optional members
// leave no key at all, while percent is always written, as 0 when never set.
TEST(JobRecords, StatusJsonKeepsDeclarationOrderAndLeavesAbsentMembersOut)
{
    // Never given a stage, so the expected JSON has no "stage" key.
    JobStatus failed;
    failed.job_id = "j";
    failed.state = JobState::Failed;
    failed.error_code = "ERR_VALIDATION_FAILED";
    failed.error_detail = "urn:ietf:params:acme:error:unauthorized: no";
    failed.domain = "shop.test";
    JobStatus canceled;
    canceled.job_id = "j";
    canceled.state = JobState::Canceled;
    canceled.domain = "shop.test";
    JobStatus completed;
    completed.job_id = "j";
    completed.state = JobState::Completed;
    completed.stage = JobStage::Completed;
    completed.percent = 100;
    completed.cert_id = 12;
    completed.domain = "shop.test";
    JobStatus waiting;
    waiting.job_id = "j";
    waiting.state = JobState::Running;
    waiting.stage = JobStage::ChallengeServed;
    waiting.percent = 42;
    waiting.message = "请添加 1 条 TXT 记录";
    waiting.domain = "shop.test";
    // The five fields come out as domain, recordName, value, zone and hostRecord, in that order.
    waiting.txt_records = {{"shop.test", "_acme-challenge.shop.test", "v1", "shop.test", "_acme-challenge"}};
    struct Case {
        const char* name;
        JobStatus status;
        const char* json;
    } cases[] = {
        {"new job", initial_job_status("j", "shop.test", std::nullopt),
         R"({"job_id":"j","state":"pending","stage":"InputValidated","percent":2,"message":"任务已创建","domain":"shop.test"})"},
        {"renewal", initial_job_status("j", "shop.test", 5),
         R"({"job_id":"j","state":"pending","stage":"InputValidated","percent":2,"message":"任务已创建","cert_id":5,"domain":"shop.test"})"},
        {"failed", failed,
         R"({"job_id":"j","state":"failed","percent":0,"error_code":"ERR_VALIDATION_FAILED","error_detail":"urn:ietf:params:acme:error:unauthorized: no","domain":"shop.test"})"},
        {"canceled", canceled, R"({"job_id":"j","state":"canceled","percent":0,"domain":"shop.test"})"},
        {"waiting for manual records", waiting,
         R"({"job_id":"j","state":"running","stage":"ChallengeServed","percent":42,"message":"请添加 1 条 TXT 记录",)"
         R"("domain":"shop.test","txt_records":[{"domain":"shop.test","recordName":"_acme-challenge.shop.test","value":"v1",)"
         R"("zone":"shop.test","hostRecord":"_acme-challenge"}]})"},
        {"completed", completed,
         R"({"job_id":"j","state":"completed","stage":"Completed","percent":100,"cert_id":12,"domain":"shop.test"})"},
        // The name a person reads, beside the stored one, only where the two differ.
        {"Chinese name", initial_job_status("j", "xn--czrs0t.walk.test", std::nullopt),
         R"({"job_id":"j","state":"pending","stage":"InputValidated","percent":2,"message":"任务已创建",)"
         R"("domain":"xn--czrs0t.walk.test","display_domain":"商店.walk.test"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::dump(to_json(c.status)), c.json);
    }
}

// Unlike the status JSON, every one of the six keys is always present, with absent values written
// as null. "ok" follows the state: false for failed, true for completed.
TEST(JobRecords, FinishedPayloadHasSixKeysInAlphabeticalOrder)
{
    JobStatus failed;
    failed.job_id = "j";
    failed.state = JobState::Failed;
    failed.error_code = "ERR_INTERNAL";
    failed.domain = "shop.test";
    EXPECT_EQ(json::dump(job_finished_payload(failed)),
              R"({"cert_id":null,"error_code":"ERR_INTERNAL","error_detail":null,"job_id":"j","ok":false,"state":"failed"})");
    JobStatus completed;
    completed.job_id = "j";
    completed.state = JobState::Completed;
    completed.cert_id = 3;
    EXPECT_EQ(json::dump(job_finished_payload(completed)),
              R"({"cert_id":3,"error_code":null,"error_detail":null,"job_id":"j","ok":true,"state":"completed"})");
}

TEST(JobRecords, ProgressPayloadLeavesOutAnAbsentDetail)
{
    // The last two members are both empty, so neither "detail" nor "wait_seconds" appears.
    JobProgress progress{"j", JobStage::ChallengeServed, 44, "已发布验证记录", std::nullopt, std::nullopt};
    EXPECT_EQ(json::dump(to_json(progress)),
              R"({"job_id":"j","stage":"ChallengeServed","percent":44,"message":"已发布验证记录"})");
    progress.detail = "d";
    // This checks only that detail comes straight after message and closes the object, not the
    // whole string.
    EXPECT_EQ(json::dump(to_json(progress)).find(R"("message":"已发布验证记录","detail":"d"})") != std::string::npos,
              true);
    // A wait with a limit says how long, for the page's time left.
    progress.detail.reset();
    // Detail is cleared first so that only wait_seconds is added after message.
    progress.wait_seconds = 120;
    EXPECT_EQ(json::dump(to_json(progress)),
              R"({"job_id":"j","stage":"ChallengeServed","percent":44,"message":"已发布验证记录","wait_seconds":120})");
}

TEST(JobRecords, NamesOfStatesAndStages)
{
    // Indexed by the enum's underlying value, so the five states must keep the order pending,
    // running, failed, canceled, completed. Only the first two count as active.
    const char* states[] = {"pending", "running", "failed", "canceled", "completed"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(job_state_name(static_cast<JobState>(i)), states[i]);
    EXPECT_TRUE(is_active(JobState::Pending));
    EXPECT_TRUE(is_active(JobState::Running));
    EXPECT_FALSE(is_active(JobState::Failed));
    EXPECT_FALSE(is_active(JobState::Canceled));
    EXPECT_FALSE(is_active(JobState::Completed));
    // The loop walks this 15-name array k_job_stage_count times, so the enum and the list must
    // agree in both count and order.
    const char* stages[] = {"InputValidated",   "DirectoryReady",  "AccountRegistered",    "OrderCreated",
                            "AuthorizationsFetched", "ChallengePrepared", "ChallengeServed", "ValidationInProgress",
                            "Validated",        "CsrSubmitted",    "CertReady",            "CertDownloaded",
                            "CertInstalled",    "RecordUpdated",   "Completed"};
    for (std::size_t i = 0; i < k_job_stage_count; ++i)
        EXPECT_EQ(job_stage_name(static_cast<JobStage>(i)), stages[i]);
}

// Builds on IssueTest, which supplies state, runtime, sink, services, the request helpers and the
// counting queries used below.
struct JobTasks : IssueTest {
    // Starts a job for shop.test with `runner` and waits until its supervision is over.
    std::string run_job(IssueJobRunner runner)
    {
        auto id = start_issue(*state, services(std::move(runner)), http_request("shop.test"));
        EXPECT_TRUE(id.has_value());
        runtime.wait_idle();
        // An empty id on failure makes the later lookups simply find nothing.
        return id ? *id : std::string();
    }

    std::vector<std::string> event_names()
    {
        std::vector<std::string> names;
        for (const auto& [name, payload] : sink.events())
            names.push_back(name);
        return names;
    }
};

TEST_F(JobTasks, NormalEndRemovesTheFlagsAndKeepsTheRunnersStatus)
{
    // No flags are left after the job, and this runner sends nothing through the sink.
    const std::string id = run_job([](IssueJob job) { complete_job(job); });
    EXPECT_EQ(cancel_count(), 0u);
    EXPECT_EQ(confirm_count(), 0u);
    auto status = status_of(id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, JobState::Completed);
    EXPECT_EQ(status->percent, 100);
    EXPECT_EQ(query("SELECT status FROM job_logs"), "completed");
    EXPECT_TRUE(sink.events().empty());
    // The finished job no longer blocks a new one for its name.
    EXPECT_TRUE(start_issue(*state, services([](IssueJob job) { complete_job(job); }), http_request("shop.test")));
}

// Four kinds of abnormal end must give the same failed status, differing only in error_detail. The
// stage and the 24 percent that a runner set are gone from the result, which is rebuilt as a plain
// failure.
TEST_F(JobTasks, AbnormalEndFailsTheJobWithAnInternalError)
{
    struct Case {
        const char* name;
        IssueJobRunner runner;
        const char* detail;
    } cases[] = {
        {"throws", [](IssueJob) { throw std::runtime_error("boom"); }, "job runner failed: boom"},
        {"returns early", [](IssueJob) {}, "job runner ended without a final status"},
        {"reports progress and returns",
         [](IssueJob job) {
             // The runner edits its own entry in the locked jobs map and leaves it Running, which
             // the supervisor treats as having no final status.
             auto jobs = job.jobs->lock();
             auto& s = jobs->at(job.job_id);
             s.state = JobState::Running;
             s.stage = JobStage::OrderCreated;
             s.percent = 24;
         },
         "job runner ended without a final status"},
        {"no runner", IssueJobRunner(), "no job runner is available"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the table lets the single-row query below read only this case's row.
        sql("DELETE FROM job_logs;");
        // The sink keeps events from earlier cases, so only those added from here on are counted.
        const std::size_t events_before = sink.events().size();
        const std::string id = run_job(c.runner);
        EXPECT_EQ(cancel_count(), 0u);
        EXPECT_EQ(confirm_count(), 0u);
        auto status = status_of(id);
        ASSERT_TRUE(status);
        EXPECT_EQ(json::dump(to_json(*status)),
                  fmt::format(R"({{"job_id":"{}","state":"failed","percent":0,"error_code":"ERR_INTERNAL",)"
                              R"("error_detail":"{}","domain":"shop.test"}})",
                              id, c.detail));
        // The log row keeps the generic text 内部错误, not the runner's message, while finished_at is
        // set and so reads 1.
        EXPECT_EQ(query("SELECT status || '|' || error_code || '|' || detail || '|' || (finished_at IS NOT NULL) "
                        "FROM job_logs"),
                  "failed|ERR_INTERNAL|内部错误|1");
        auto events = sink.events();
        ASSERT_EQ(events.size(), events_before + 2);
        EXPECT_EQ(events[events_before].first, "acme://job-finished");
        EXPECT_EQ(events[events_before].second, job_finished_payload(*status));
        EXPECT_EQ(events[events_before + 1].first, "certs://changed");
        EXPECT_TRUE(events[events_before + 1].second.is_null());
        EXPECT_TRUE(log_has(fmt::format("Internal error: {}", c.detail)));
    }
}

TEST_F(JobTasks, AbnormalEndOfARenewalPutsTheCertificateBackToIssued)
{
    CertificateRecord record;
    record.domain = "shop.test";
    record.challenge_type = "http01";
    record.directory = "staging";
    record.status = CertificateStatus::Renewing;
    record.cert_chain_path = "/c";
    record.private_key_path = "/k";
    record.issued_at = "2026-01-01T00:00:00+00:00";
    record.expires_at = "2026-04-01T00:00:00+00:00";
    std::int64_t cert_id = 0;
    {
        // The braces release the database lock before start_issue runs.
        auto db = state->db()->lock();
        auto id = insert_certificate_record(*db, record);
        ASSERT_TRUE(id.has_value());
        cert_id = *id;
    }
    auto id = start_issue(*state, services([](IssueJob) { throw std::runtime_error("boom"); }),
                          http_request("shop.test"), cert_id);
    ASSERT_TRUE(id.has_value()) << id.error().to_text();
    runtime.wait_idle();
    EXPECT_EQ(status_of(*id)->state, JobState::Failed);
    // The failed renewal sets the certificate back from Renewing to issued. Its last_error is the
    // error code joined to the log row's generic detail.
    EXPECT_EQ(query("SELECT status || '|' || last_error FROM certificates"), "issued|ERR_INTERNAL: 内部错误");
}

// In a child without root rights whose user may run no further thread: the job's runner
// cannot start, and the job ends as failed instead of staying pending for ever.
TEST(JobThreadRefused, JobEndsAsFailedWithItsRowClosedAndBothEvents)
{
    // The child's result is folded into one string, so a single comparison checks status, runner,
    // log row, events and flags together.
    auto report = run_unprivileged([]() -> std::string {
        char dir_template[] = "/tmp/ombri-refused-XXXXXX";
        if (!::mkdtemp(dir_template))
            return "no temporary directory";
        const std::filesystem::path dir = dir_template;
        std::string out;
        {
            auto made = open_app_state(dir, "linux", false, std::make_shared<FakeDataProtection>());
            if (!made)
                return "no state: " + made.error().to_text();
            std::shared_ptr<AppState> state = *made;
            RecordingSink sink;
            Runtime runtime(1);
            // The limit is set only after the state is opened and the one-thread runtime is built,
            // so only the thread creation that comes later is refused.
            rlimit none{1, 1};
            if (::setrlimit(RLIMIT_NPROC, &none) != 0)
                return "setrlimit failed";
            // Stays false unless the runner body actually executes.
            bool ran = false;
            auto id = start_issue(*state, IssueServices{sink, runtime, [&ran](IssueJob) { ran = true; }, std::chrono::hours(24)},
                                  http_request("shop.test"));
            if (!id)
                return "refused: " + id.error().to_text();
            runtime.wait_idle();
            // The outer result is dereferenced. The optional inside is empty if no status is
            // recorded, which prints "none".
            auto status = *get_job_status(*state, *id);
            out += status ? std::string(job_state_name(status->state)) + "|" + status->error_code.value_or("-") : "none";
            out += ran ? "|ran" : "|not run";
            {
                auto db = state->db()->lock();
                auto stmt = db->prepare("SELECT status || '|' || error_code FROM job_logs");
                if (stmt && *stmt->step())
                    out += "|" + stmt->column_optional_text(0)->value_or("");
            }
            for (const auto& [name, payload] : sink.events())
                out += "|" + name;
            // Both flag maps are summed, so any entry left in either one shows as a nonzero count.
            out += "|flags " + std::to_string(state->cancel_flags()->lock()->size() + state->confirm_flags()->lock()->size());
        }
        // The non-throwing overload keeps a failed cleanup from ending the child before it returns
        // its report.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return out;
    });
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "failed|ERR_INTERNAL|not run|failed|ERR_INTERNAL|acme://job-finished|certs://changed|flags 0");
}

// The runner keeps its own shared_ptr to the cancel flag, which stays valid after the registry
// drops its entry.
TEST_F(JobTasks, RunnerOwnsTheJobAndItsFlagsOutliveTheMapEntries)
{
    std::shared_ptr<Flag> kept;
    const std::string id = run_job([&](IssueJob job) {
        kept = job.cancel_flag;
        complete_job(job);
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(cancel_count(), 0u);
    // The job's own reference still works after the entry is gone; cancel now does nothing.
    EXPECT_TRUE(cancel_issue(*state, id).has_value());
    EXPECT_FALSE(kept->load());
}

TEST_F(JobTasks, ExpiryWaitsForTheEndOfTheJobThenForgetsItsEntries)
{
    // Entries are inserted by hand, without any runner, so the test alone decides when the job's
    // state changes.
    const std::string id = "job-under-test";
    state->jobs()->lock()->insert_or_assign(id, initial_job_status(id, "shop.test", std::nullopt));
    state->cancel_flags()->lock()->insert_or_assign(id, std::make_shared<Flag>(false));
    state->confirm_flags()->lock()->insert_or_assign(id, std::make_shared<Flag>(false));
    expire_job_record(runtime, id, state->jobs(), state->cancel_flags(), state->confirm_flags(),
                      std::chrono::milliseconds(5));

    // While the job is active the task keeps looking and removes nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Pending counts as active, so after roughly twelve 5 ms intervals nothing has been removed.
    EXPECT_EQ(job_count(), 1u);
    EXPECT_EQ(cancel_count(), 1u);
    state->jobs()->lock()->at(id).state = JobState::Running;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(job_count(), 1u);

    // Canceled is not active, so the next check of the expiry task removes the status and both
    // flags.
    state->jobs()->lock()->at(id).state = JobState::Canceled;
    EXPECT_TRUE(eventually([&] { return job_count() == 0; }));
    EXPECT_EQ(cancel_count(), 0u);
    EXPECT_EQ(confirm_count(), 0u);
    EXPECT_EQ(status_of(id), std::nullopt);
}

// Many jobs of one registry, looked at by one sweep at intervals of their own: each ended one is
// forgotten once its interval has passed, each active one is kept and forgotten after it ends,
// and a job added later with a shorter interval is not held back by the earlier ones.
TEST_F(JobTasks, ExpiryOfManyJobsKeepsEachOnesOwnInterval)
{
    using namespace std::chrono_literals;
    constexpr int k_jobs = 300;
    auto id_of = [](int i) { return "job-" + std::to_string(i); };
    for (int i = 0; i < k_jobs; ++i) {
        const std::string id = id_of(i);
        JobStatus status = initial_job_status(id, "shop.test", std::nullopt);
        // Every third job is still running.
        status.state = i % 3 == 0 ? JobState::Running : JobState::Failed;
        state->jobs()->lock()->insert_or_assign(id, std::move(status));
        // Only cancel flags are added here. The confirm map stays empty for these jobs.
        state->cancel_flags()->lock()->insert_or_assign(id, std::make_shared<Flag>(false));
        // Even ids get 20 ms and odd ids 40 ms, so the ended jobs expire on two different
        // schedules.
        expire_job_record(runtime, id, state->jobs(), state->cancel_flags(), state->confirm_flags(),
                          i % 2 == 0 ? 20ms : 40ms);
    }
    // One added last, with an interval long past every other's.
    const std::string late = "job-late";
    state->jobs()->lock()->insert_or_assign(late, initial_job_status(late, "late.test", std::nullopt));
    state->jobs()->lock()->at(late).state = JobState::Completed;
    expire_job_record(runtime, late, state->jobs(), state->cancel_flags(), state->confirm_flags(), 10min);
    // And one with a short interval after it.
    const std::string quick = "job-quick";
    state->jobs()->lock()->insert_or_assign(quick, initial_job_status(quick, "quick.test", std::nullopt));
    state->jobs()->lock()->at(quick).state = JobState::Completed;
    expire_job_record(runtime, quick, state->jobs(), state->cancel_flags(), state->confirm_flags(), 1ms);

    // The 100 running jobs plus late remain, which is 101. Reaching that count also requires
    // quick, with its 1 ms interval, to be gone despite being added after late's 10 minute one.
    EXPECT_TRUE(eventually([&] { return job_count() == k_jobs / 3 + 1; })) << job_count();
    for (int i = 0; i < k_jobs; ++i) {
        SCOPED_TRACE(id_of(i));
        EXPECT_EQ(status_of(id_of(i)).has_value(), i % 3 == 0);
    }
    EXPECT_TRUE(status_of(late).has_value());
    EXPECT_EQ(cancel_count(), static_cast<std::size_t>(k_jobs / 3));

    // Ending the 100 running jobs leaves only late, whose 10 minute interval has not passed.
    for (int i = 0; i < k_jobs; i += 3)
        state->jobs()->lock()->at(id_of(i)).state = JobState::Canceled;
    EXPECT_TRUE(eventually([&] { return job_count() == 1; })) << job_count();
    EXPECT_EQ(cancel_count(), 0u);
    EXPECT_TRUE(status_of(late).has_value());
}

// No jobs entry exists, and an absent entry is treated as not active, so both flags are removed.
TEST_F(JobTasks, ExpiryOfAGoneEntryStillRemovesTheFlags)
{
    const std::string id = "flags-only";
    state->cancel_flags()->lock()->insert_or_assign(id, std::make_shared<Flag>(false));
    state->confirm_flags()->lock()->insert_or_assign(id, std::make_shared<Flag>(false));
    expire_job_record(runtime, id, state->jobs(), state->cancel_flags(), state->confirm_flags(),
                      std::chrono::milliseconds(1));
    EXPECT_TRUE(eventually([&] { return cancel_count() == 0 && confirm_count() == 0; }));
}

TEST_F(JobTasks, StartedJobIsForgottenByItsExpiryTaskAfterItEnds)
{
    IssueServices fast = services([](IssueJob job) { complete_job(job); });
    // The interval is set to 5 ms here, unlike the 24 hours given to the job in the unprivileged
    // child, so the entry is forgotten within eventually's wait.
    fast.expiry_interval = std::chrono::milliseconds(5);
    auto id = start_issue(*state, fast, http_request("shop.test"));
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(eventually([&] { return !status_of(*id).has_value(); }));
    EXPECT_EQ(job_count(), 0u);
    EXPECT_EQ(cancel_count(), 0u);
    EXPECT_EQ(confirm_count(), 0u);
}

}  // namespace
}  // namespace ombri::test
