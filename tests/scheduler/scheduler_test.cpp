/*
 * Checks when renewal passes run and what a pass does. check_interval_for picks the wait from the
 * nearest expiry, and next_pass_delay shortens it to reach a renewal date. The Scheduler fixture
 * adds a manual clock to RenewalFixture: pending() lists the armed delays and advance() runs the
 * tasks that fall due. start() installs the gated issue runner and starts the scheduler, and
 * TearDown puts the previous runner back. The pass tests cover the startup delay, reminders before
 * renewals, put-backs owed by failed jobs, failure notices gathered into one per pass, silence
 * during a backup, and a pass that throws yet still arms the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "acme/runner.hpp"
#include "commands/renewal_fixture.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/renewal_policy.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_notifier.hpp"

namespace ombri::test {
namespace {

using std::chrono::seconds;
constexpr seconds k_day{86'400};

TEST(CheckInterval, FollowsTheNearestExpiry)
{
    const SystemTime now = *parse_rfc3339("2026-06-01T00:00:00+00:00");
    auto at = [&](seconds s) { return std::optional<std::string>(format_rfc3339_utc(now + s)); };
    struct Case {
        const char* name;
        std::optional<std::string> earliest;
        long expected;
    };
    // Read from the cases: under 2 days to expiry waits 7 200 s, from 2 days up to under 8 waits
    // 21 600 s, and 8 days or more waits 43 200 s. An expiry already past gets the shortest wait,
    // and a missing or unparsable expiry gets the longest.
    const Case cases[] = {
        {"1 day 23 hours", at(k_day + seconds(23 * 3600)), 7'200},
        {"exactly 2 days", at(2 * k_day), 21'600},
        {"7 days 23 hours", at(7 * k_day + seconds(23 * 3600)), 21'600},
        {"exactly 8 days", at(8 * k_day), 43'200},
        {"expired yesterday", at(-k_day), 7'200},
        {"none", std::nullopt, 43'200},
        {"unparsable", std::string("next week"), 43'200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_interval_for(c.earliest, now).count(), c.expected);
    }
}

// Passes run only when advance() is called on the manual clock, so each test decides exactly how
// many passes happen.
struct Scheduler : RenewalFixture {
    InstalledNotifier notifier;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(now);

    // A derived destructor's body runs before its bases are destroyed, so the clock is reset while
    // RenewalFixture's members still exist.
    ~Scheduler() override { clock->reset(); }

    void start()
    {
        install_issue_job_runner_for_test();
        start_scheduler(SchedulerContext{state, &sink, &runtime, clock});
    }
    // The runner that was installed before is kept in m_saved. Tests that assign m_saved
    // themselves get the same restore in TearDown.
    void install_issue_job_runner_for_test() { m_saved = set_issue_job_runner(gated_runner()); }
    void TearDown() override { set_issue_job_runner(std::move(m_saved)); }

    IssueJobRunner m_saved;
};

TEST(CheckInterval, ComesNoLaterThanTheNextRenewalDate)
{
    const SystemTime now = *parse_rfc3339("2026-06-01T00:00:00+00:00");
    auto at = [&](seconds s) { return std::optional<std::string>(format_rfc3339_utc(now + s)); };
    struct Case {
        const char* name;
        ScheduleMarks marks;
        long expected;
    };
    // The delay is the expiry interval, or one second past the renewal date when that comes
    // sooner, but never below k_min_pass_delay. For example, a renewal date 40 minutes out gives 2
    // 400 + 1 = 2 401 s, under the 7 200 s a 12-hour expiry would give. A renewal date 2 days out
    // is farther than 21 600 s, so that interval stands.
    const Case cases[] = {
        {"no renewal date", {at(40 * k_day), std::nullopt}, 43'200},
        {"a 12-hour certificate renewed in 4 hours: its 2-hour interval", {at(seconds(12 * 3600)), at(seconds(4 * 3600))},
         7'200},
        {"renewal date in 40 minutes", {at(seconds(12 * 3600)), at(seconds(40 * 60))}, 40 * 60 + 1},
        {"renewal date farther than the interval", {at(3 * k_day), at(2 * k_day)}, 21'600},
        {"renewal date in ten seconds: the floor", {at(seconds(3600)), at(seconds(10))}, k_min_pass_delay.count()},
        {"renewal date a minute away", {at(seconds(3600)), at(seconds(60))}, 61},
        {"unparsable renewal date", {at(40 * k_day), std::string("soon")}, 43'200},
        {"none at all", {}, 43'200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_pass_delay(c.marks, now).count(), c.expected);
    }
}

TEST_F(Scheduler, StartupPassAfterTenSecondsThenPeriodicPasses)
{
    const auto due = add_certificate({.domain = "due.test", .expires_in = 5 * k_day});
    add_certificate({.domain = "soon.test", .expires_in = 40 * k_day});
    start();
    // Only the startup pass is armed at first, 10 seconds out. advance() returns the number of
    // tasks it ran.
    EXPECT_EQ(clock->pending(), (std::vector<seconds>{seconds(10)}));
    EXPECT_EQ(clock->advance(seconds(9)), 0u);
    EXPECT_EQ(row(due).status, CertificateStatus::Issued);
    EXPECT_EQ(clock->advance(seconds(1)), 1u);
    // Reminders first, then the renewal.
    EXPECT_EQ(notifier->bodies(), std::vector<std::string>{"1 张证书将在 7 天内到期：due.test"});
    // due.test, 5 days from expiry, is due and goes to renewal; soon.test, 40 days out, does not.
    EXPECT_EQ(row(due).status, CertificateStatus::Renewing);
    EXPECT_TRUE(log_has("scheduler: checking renewals"));
    EXPECT_EQ(setting("last_check_at"), format_rfc3339_utc(now + seconds(10)));
    // The gated runner has recorded the one job the pass started.
    ASSERT_TRUE(eventually([&] { std::lock_guard l(seen_mutex); return seen.size() == 1; }));
    // The renewing certificate still counts (its job may fail): 5 days away, 6 hours.
    EXPECT_EQ(clock->pending(), std::vector<seconds>{seconds(21'600)});

    // Each periodic pass runs one task and arms exactly one more.
    EXPECT_EQ(clock->advance(seconds(21'600)), 1u);
    EXPECT_EQ(clock->pending(), std::vector<seconds>{seconds(21'600)});
    // soon.test now expires a day after the fixture's start, so the next pass renews it, and its
    // nearer expiry brings the wait down to the 7 200 s of the under-2-days range.
    sql("UPDATE certificates SET expires_at='" + format_rfc3339_utc(now + k_day) + "' WHERE domain='soon.test'");
    EXPECT_EQ(clock->advance(seconds(21'600)), 1u);
    // soon.test was due now and has gone to renewal; both renewing, the nearer a day away.
    EXPECT_EQ(row(due).status, CertificateStatus::Renewing);
    EXPECT_EQ(clock->pending(), std::vector<seconds>{seconds(7'200)});
}

TEST_F(Scheduler, PeriodicIntervalFollowsIssuedExpiries)
{
    // With automatic renewal off, the wait still follows the expiry: a day away gives 7 200 s.
    set_setting("auto_renew", "false");
    add_certificate({.domain = "a.test", .expires_in = k_day});
    start();
    clock->advance(seconds(10));
    EXPECT_EQ(clock->pending(), std::vector<seconds>{seconds(7'200)});
}

// Certificates of twelve hours, renewed a third into their life by a runner that issues the next
// one at the clock's time: over three days each renewal comes before the end of the certificate
// it replaces, and none is left expired.
TEST_F(Scheduler, TwelveHourCertificatesAreRenewedBeforeTheyEnd)
{
    // The three certificates are staggered by 20 minutes in issue time, expiry and renewal date,
    // so their renewals fall due at different passes.
    constexpr auto k_life = std::chrono::hours(12);
    set_setting("notify_expiring", "false");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(add_certificate({.domain = "short" + std::to_string(i) + ".test",
                                       .expires_in = k_life - std::chrono::minutes(20 * i),
                                       .issued_ago = std::chrono::minutes(20 * i),
                                       .renew_in = k_life / 3 - std::chrono::minutes(20 * i)}));
    std::mutex renewals_mutex;
    std::vector<std::string> late;
    std::size_t renewed = 0;
    // This runner replaces the gated one and issues a fresh certificate dated at the clock's time.
    // A job that starts at or after the old expiry is recorded in late.
    m_saved = set_issue_job_runner([&](IssueJob job) {
        const SystemTime at = clock->now();
        {
            // The database lock is held while the old row is read and the new one is written.
            // renewals_mutex guards the counters that the runtime's workers share.
            auto db = job.db->lock();
            const CertificateRecord before = row_locked(*db, *job.cert_id);
            std::lock_guard lock(renewals_mutex);
            ++renewed;
            if (*parse_rfc3339(before.expires_at) <= at)
                late.push_back(before.domain + " at " + format_rfc3339_utc(at));
            RenewedCertificate next{before.cert_chain_path,     before.private_key_path,
                                    "Short CA",                 format_rfc3339_utc(at),
                                    format_rfc3339_utc(at + k_life), format_rfc3339_utc(renewal_date(at, at + k_life)),
                                    std::nullopt};
            auto marked = mark_certificate_issued(*db, *job.cert_id, next);
            EXPECT_TRUE(marked && *marked);
        }
        complete_job(job);
    });
    // The scheduler is started directly, not through start(), which would swap this runner for the
    // gated one.
    start_scheduler(SchedulerContext{state, &sink, &runtime, clock});
    const SystemTime end = now + 3 * k_day;
    // Every step has exactly one armed pass. wait_idle lets the started jobs write their rows
    // before the next pass reads them.
    while (clock->now() < end) {
        const auto pending = clock->pending();
        ASSERT_EQ(pending.size(), 1u);
        clock->advance(pending.front());
        runtime.wait_idle();
    }
    EXPECT_EQ(late, std::vector<std::string>{});
    // Every 4 hours each: 18 a certificate over three days.
    EXPECT_GE(renewed, 3u * 17);
    for (auto id : ids) {
        // Every row ends on a certificate that is still valid after the three days.
        EXPECT_GT(*parse_rfc3339(row(id).expires_at), end);
        EXPECT_EQ(row(id).status, CertificateStatus::Issued);
    }
}

TEST_F(Scheduler, AutoRenewOffStillRemindsButStartsNothing)
{
    clear_logs();
    // With automatic renewal off, the pass still sends the 7-day reminder, but it records no check
    // time, writes no log line and starts no job.
    set_setting("auto_renew", "false");
    const auto id = add_certificate({.domain = "a.test", .expires_in = 5 * k_day});
    start();
    clock->advance(seconds(10));
    EXPECT_EQ(notifier->bodies(), std::vector<std::string>{"1 张证书将在 7 天内到期：a.test"});
    EXPECT_EQ(row(id).status, CertificateStatus::Issued);
    EXPECT_FALSE(setting("last_check_at"));
    EXPECT_FALSE(log_has("scheduler: checking renewals"));
    EXPECT_EQ(job_count(), 0u);
}

// A row that a failed renewal could not write back from renewing (a full disk) is put back by
// the next pass, also with automatic renewal off, and not only by the next start.
TEST_F(Scheduler, APassPutsBackARowThatAFailedRenewalLeftRenewing)
{
    set_setting("auto_renew", "false");
    const auto id = add_certificate({.domain = "a.test", .status = CertificateStatus::Renewing});
    const auto running = add_certificate({.domain = "b.test", .status = CertificateStatus::Renewing});
    // The owed put-back carries the status and error to restore, and the pass writes them into the
    // row.
    state->owed_put_backs()->lock()->insert_or_assign(
        id, OwedPutBack{CertificateStatus::Issued, std::string("ERR_VALIDATION_FAILED: 验证失败")});
    // A job for this one still runs: its put-back waits until it has ended.
    state->owed_put_backs()->lock()->insert_or_assign(running, OwedPutBack{});
    state->jobs()->lock()->insert_or_assign("running", initial_job_status("running", "b.test", running));
    start();
    clock->advance(seconds(10));
    EXPECT_EQ(row(id).status, CertificateStatus::Issued);
    EXPECT_EQ(row(id).last_error, "ERR_VALIDATION_FAILED: 验证失败");
    EXPECT_EQ(row(running).status, CertificateStatus::Renewing);
    // Only the put-back of the certificate whose job still runs is left owed.
    EXPECT_EQ(state->owed_put_backs()->lock()->size(), 1u);
}

TEST_F(Scheduler, FailuresBecomeNoticesButBusyAndManualDoNot)
{
    // Three certificates, each left without a renewal in its own way: the dns01 one, the busy one
    // (a job runs for it) and the refused one. Only the refused one produces a notice and an
    // event.
    add_certificate({.domain = "manual.test", .expires_in = 2 * k_day, .challenge_type = "dns01"});
    const auto busy = add_certificate({.domain = "busy.test", .expires_in = 3 * k_day});
    add_certificate({.domain = "refused.test", .expires_in = 4 * k_day});
    state->jobs()->lock()->insert_or_assign("running", initial_job_status("running", "busy.test", busy));
    // A failed issue row for refused.test, one minute before real time, makes the pass refuse it
    // with the text shown below.
    const std::string at = format_rfc3339_utc(system_now() - seconds(60));
    sql("INSERT INTO job_logs (job_type, target, status, error_code, started_at, finished_at) VALUES ('issue', "
        "'refused.test', 'failed', 'ERR_X', '" + at + "', '" + at + "');");
    set_setting("notify_expiring", "false");
    start();
    clock->advance(seconds(10));
    EXPECT_EQ(notifier->bodies(), std::vector<std::string>{"证书续期失败：refused.test（申请过于频繁，请 10 分钟后再试）"});
    std::size_t failed_events = 0;
    for (auto& e : sink.events())
        failed_events += e.first == "renewal://failed";
    EXPECT_EQ(failed_events, 1u);
}

// The refusals of a pass and the failures of the jobs it started: each has its event, and the
// desktop is told once, when the last of them has ended, by the latest failure.
TEST_F(Scheduler, TheFailuresOfOnePassMakeOneDesktopNotice)
{
    // Six due jobs plus one refusal make seven failures, so the notice counts k_jobs + 1.
    constexpr int k_jobs = 6;
    for (int i = 0; i < k_jobs; ++i)
        add_certificate({.domain = "due" + std::to_string(i) + ".test", .expires_in = k_day + seconds(i)});
    add_certificate({.domain = "refused.test", .expires_in = 4 * k_day});
    const std::string at = format_rfc3339_utc(system_now() - seconds(60));
    sql("INSERT INTO job_logs (job_type, target, status, error_code, started_at, finished_at) VALUES ('issue', "
        "'refused.test', 'failed', 'ERR_X', '" + at + "', '" + at + "');");
    set_setting("notify_expiring", "false");
    const BackendError refusal(ErrorCode::OrderCreate, "创建订单失败");
    const std::string last = "due" + std::to_string(k_jobs - 1) + ".test";
    // Every job fails with the same error. The job for the last domain waits on the gate, so it is
    // the last of the pass to end.
    m_saved = set_issue_job_runner([&](IssueJob job) {
        run_issue_job_with(std::move(job), [&](IssueJob& running) -> Result<IssuedCertificate> {
            if (running.request.domain == last)
                gate.wait();
            return unexpected(refusal);
        });
    });
    start_scheduler(SchedulerContext{state, &sink, &runtime, clock});
    clock->advance(seconds(10));

    auto events_named = [&](std::string_view name) {
        std::size_t count = 0;
        for (auto& e : sink.events())
            count += e.first == name;
        return count;
    };
    // Five of the six jobs have finished; only the gated one is left.
    ASSERT_TRUE(eventually([&] { return events_named("acme://job-finished") == k_jobs - 1; }));
    // One job of the pass still runs: the desktop is not told yet, the window is.
    EXPECT_TRUE(notifier->bodies().empty());
    // The window already has one failure event per finished job plus the refusal: 5 + 1 = 6.
    EXPECT_EQ(events_named("renewal://failed"), static_cast<std::size_t>(k_jobs));
    gate.open();
    runtime.wait_idle();
    EXPECT_EQ(notifier->bodies(), std::vector<std::string>{fmt::format("{} 张证书续期失败，最近一张：{}（{}）", k_jobs + 1,
                                                                        last, refusal.to_text())});
    EXPECT_EQ(events_named("renewal://failed"), static_cast<std::size_t>(k_jobs + 1));
}

TEST_F(Scheduler, APassDuringABackupSendsNoFailureAndWritesNoError)
{
    const auto due = add_certificate({.domain = "due.test", .expires_in = 3 * k_day});
    set_setting("notify_expiring", "false");
    // While a backup runs, the due certificate is left untouched: no notice, no failure event, and
    // no error written to its row.
    state->backup_running()->store(true);
    start();
    clock->advance(seconds(10));
    state->backup_running()->store(false);
    EXPECT_TRUE(notifier->bodies().empty());
    for (auto& e : sink.events())
        EXPECT_NE(e.first, "renewal://failed");
    EXPECT_EQ(row(due).status, CertificateStatus::Issued);
    EXPECT_EQ(row(due).last_error, std::nullopt);
}

// The manual clock, except that reading the time throws while `failing` is set, as a pass that
// meets an exception anywhere would.
class FailingClock final : public SchedulerClock {
public:
    // FailingClock wraps the shared manual clock, so the test can still drive passes through
    // pending() and advance() on that clock.
    explicit FailingClock(std::shared_ptr<ManualClock> clock) : m_clock(std::move(clock)) {}
    SystemTime now() override
    {
        if (failing)
            throw std::runtime_error("clock broke");
        return m_clock->now();
    }
    // run_after forwards to the manual clock, so a pass that throws can still arm the next one
    // there.
    void run_after(std::chrono::seconds delay, Task task) override { m_clock->run_after(delay, std::move(task)); }

    std::atomic<bool> failing{false};

private:
    std::shared_ptr<ManualClock> m_clock;
};

TEST_F(Scheduler, APassThatThrowsStillArmsTheNext)
{
    install_issue_job_runner_for_test();
    auto failing = std::make_shared<FailingClock>(clock);
    // The runner is installed before the scheduler starts, since start() is not used here.
    start_scheduler(SchedulerContext{state, &sink, &runtime, failing});
    failing->failing = true;
    EXPECT_EQ(clock->advance(seconds(10)), 1u);
    EXPECT_TRUE(log_has("scheduler: the renewal pass failed: clock broke"));
    // The chain goes on, at the wait used when the expiries cannot be read.
    EXPECT_EQ(clock->pending(), std::vector<seconds>{seconds(43'200)});
    failing->failing = false;
    const auto due = add_certificate({.domain = "after.test", .expires_in = 5 * k_day});
    // With the clock working again, the next pass renews the certificate added after the failure.
    EXPECT_EQ(clock->advance(seconds(43'200)), 1u);
    EXPECT_EQ(row(due).status, CertificateStatus::Renewing);
}

}  // namespace
}  // namespace ombri::test
