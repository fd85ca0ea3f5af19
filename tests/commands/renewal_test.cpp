/*
 * Tests check_renewals, which picks the due certificate rows, marks each one renewing, starts an
 * issue job for it through the fixture's gated runner, and records the check in the settings and
 * the log. Each test seeds rows with add_certificate, with times measured from the fixture's now.
 * It then calls check() and reads back the results, the rows and the jobs the runner has seen.
 * Jobs that a check starts stay held at the gate. A test that loops over cases must therefore call
 * end_started_jobs before the next case, or the leftover job and the seen entry carry over into
 * it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "commands/renewal.hpp"
#include "cert/files.hpp"
#include "commands/renewal_fixture.hpp"

namespace ombri::test {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// One day in seconds (86,400), used to build the expiry offsets.
constexpr seconds k_day{86'400};

struct RenewalCheck : RenewalFixture {
    // Passes the fixture's now, so a row's expires_in is measured against the same instant the
    // check uses; force is passed through unchanged.
    Result<std::vector<RenewalResult>> check(bool force = false)
    {
        return check_renewals(*state, force, services(gated_runner()), now);
    }

    // Lets the jobs a check started end, and forgets them.
    void end_started_jobs()
    {
        // Opening the gate lets the held jobs finish, and wait_idle waits until they have.
        gate.open();
        runtime.wait_idle();
        {
            std::lock_guard lock(seen_mutex);
            seen.clear();
        }
        // A job still listed for the same domain would make the next case's certificate busy, so
        // the job table is emptied.
        state->jobs()->lock()->clear();
    }

    // Logs a failed issue for the domain 60 seconds ago. OutcomesInExpiryOrder expects this log
    // entry to refuse the domain with the cool-down message.
    void recent_failure(const std::string& domain)
    {
        const std::string at = format_rfc3339_utc(system_now() - seconds(60));
        sql(fmt::format("INSERT INTO job_logs (job_type, target, status, error_code, started_at, finished_at) "
                        "VALUES ('issue', '{}', 'failed', 'ERR_VALIDATION_FAILED', '{}', '{}');",
                        domain, at, at));
    }
};

// Turns the results into one JSON array, so a whole list compares as a single string and appears
// in failure messages.
std::string dump(const std::vector<RenewalResult>& results)
{
    json::Json out = json::Json::array();
    for (const auto& r : results)
        out.push_back(to_json(r));
    return json::dump(out);
}

// The boundary is strict: at exactly 30 days left a row is not due, and one second less makes it
// due. Only Issued rows count, even once they have expired, and rows in any other status are left
// as they were.
TEST_F(RenewalCheck, DueMeansIssuedAndExpiringWithinThirtyDays)
{
    struct Case {
        const char* name;
        seconds expires_in;
        CertificateStatus status;
        bool due;
    };
    const Case cases[] = {
        {"exactly 30 days", 30 * k_day, CertificateStatus::Issued, false},
        {"one second under 30 days", 30 * k_day - seconds(1), CertificateStatus::Issued, true},
        {"31 days", 31 * k_day, CertificateStatus::Issued, false},
        {"expired but issued", -k_day, CertificateStatus::Issued, true},
        {"renewing", k_day, CertificateStatus::Renewing, false},
        {"failed", k_day, CertificateStatus::Failed, false},
        {"expired status", -k_day, CertificateStatus::Expired, false},
        {"revoked", k_day, CertificateStatus::Revoked, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same domain, so the table is emptied to leave exactly one
        // certificate.
        sql("DELETE FROM certificates");
        const auto id = add_certificate({.domain = "due.shop.test", .expires_in = c.expires_in, .status = c.status});
        auto results = check();
        ASSERT_TRUE(results);
        if (!c.due) {
            EXPECT_TRUE(results->empty()) << dump(*results);
            EXPECT_EQ(row(id).status, c.status);
            continue;
        }
        ASSERT_EQ(results->size(), 1u);
        EXPECT_EQ(dump(*results),
                  fmt::format(R"([{{"cert_id":{},"domain":"due.shop.test","ok":true,"message":"已触发续期"}}])", id));
        EXPECT_EQ(row(id).status, CertificateStatus::Renewing);
        // Clears the job this case started, so the next case's row for the same domain is not met
        // by it.
        end_started_jobs();
    }
}

// 30 days before the end for a 90-day certificate, but never in the first third of a lifetime:
// checks right after a short certificate was issued start no job.
TEST_F(RenewalCheck, ACertificateIsNeverDueInItsFirstThird)
{
    struct Case {
        const char* name;
        seconds lifetime;
        seconds age;
        bool due;
    };
    // The first third of a 6-day lifetime is 2 days, so an age of exactly 2 days is not due and 2
    // days plus 1 second is. A 90-day certificate aged 59 days has 31 days left and is not due;
    // aged 60 days plus 1 second it has under 30 days left and is due.
    const Case cases[] = {
        {"6 days, just issued", 6 * k_day, seconds(0), false},
        {"6 days, one hour later", 6 * k_day, hours(1), false},
        {"6 days, one day later", 6 * k_day, k_day, false},
        {"6 days, at a third", 6 * k_day, 2 * k_day, false},
        {"6 days, past a third", 6 * k_day, 2 * k_day + seconds(1), true},
        {"30 days, just issued", 30 * k_day, seconds(0), false},
        {"30 days, past a third", 30 * k_day, 10 * k_day + seconds(1), true},
        {"90 days, 31 days left", 90 * k_day, 59 * k_day, false},
        {"90 days, under 30 days left", 90 * k_day, 60 * k_day + seconds(1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM certificates");
        // expires_in is the lifetime minus the age and issued_ago is the age, so issued_at to
        // expires_at spans exactly the lifetime.
        const auto id = add_certificate(
            {.domain = "short.shop.test", .expires_in = c.lifetime - c.age, .issued_ago = c.age});
        // A row that is not due is checked three times, to show that repeated checks start
        // nothing. A due row is checked once, because after that first check it is Renewing and no
        // longer due.
        for (int repeat = 0; repeat < (c.due ? 1 : 3); ++repeat) {
            auto results = check();
            ASSERT_TRUE(results);
            EXPECT_EQ(results->size(), c.due ? 1u : 0u) << dump(*results);
        }
        EXPECT_EQ(row(id).status, c.due ? CertificateStatus::Renewing : CertificateStatus::Issued);
        end_started_jobs();
    }
}

// An unforced check with auto_renew set to "false" returns nothing, writes no last_check_at and
// logs nothing. A forced check runs anyway and records itself.
TEST_F(RenewalCheck, AutoRenewOffAnswersNothingUnlessForced)
{
    clear_logs();
    set_setting("auto_renew", "false");
    const auto id = add_certificate({.domain = "shop.test", .expires_in = 5 * k_day});
    auto results = check(false);
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->empty());
    EXPECT_FALSE(setting("last_check_at"));
    EXPECT_TRUE(get_logs(1000).empty());
    EXPECT_EQ(row(id).status, CertificateStatus::Issued);

    results = check(true);
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].outcome, RenewalOutcome::started);
    EXPECT_EQ(setting("last_check_at"), format_rfc3339_utc(now));
    EXPECT_TRUE(log_has("renewal check: 1 cert(s) due"));
}

// last_check_at is written even when nothing is due, as the formatted now.
TEST_F(RenewalCheck, NothingDueStillRecordsTheCheck)
{
    add_certificate({.domain = "far.shop.test", .expires_in = 60 * k_day});
    auto results = check();
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->empty());
    EXPECT_TRUE(log_has("renewal check: 0 cert(s) due"));
    ASSERT_TRUE(setting("last_check_at"));
    EXPECT_EQ(*setting("last_check_at"), format_rfc3339_utc(now));
    // The stored timestamp contains no 'Z' character.
    EXPECT_EQ(setting("last_check_at")->find('Z'), std::string::npos);
}

// The results come in expiry order (1, 2, 3, then 4 days) whatever their outcome. Only the staging
// row starts a job.
TEST_F(RenewalCheck, OutcomesInExpiryOrder)
{
    // Staging is renewed like production; manual DNS is left to the user; a job that still runs
    // for a certificate makes it busy; the cool-down puts the row back as it was.
    const auto manual = add_certificate({.domain = "manual.test", .expires_in = 1 * k_day, .challenge_type = "dns01"});
    const auto refused = add_certificate({.domain = "refused.test", .expires_in = 2 * k_day});
    const auto busy = add_certificate({.domain = "busy.test", .expires_in = 3 * k_day});
    const auto staging = add_certificate({.domain = "staging.test", .expires_in = 4 * k_day, .directory = "staging"});
    recent_failure("refused.test");
    sql(fmt::format("UPDATE certificates SET last_error='ERR_VALIDATION_FAILED: 验证失败' WHERE id={}", refused));
    // A job for busy.test that names its certificate id, which is the running job that makes the
    // row busy.
    state->jobs()->lock()->insert_or_assign("still-running", initial_job_status("still-running", "busy.test", busy));

    auto results = check();
    ASSERT_TRUE(results);
    EXPECT_EQ(dump(*results),
              fmt::format(R"([{{"cert_id":{},"domain":"manual.test","ok":true,"message":"{}"}},)"
                          R"({{"cert_id":{},"domain":"refused.test","ok":false,"message":"申请过于频繁，请 10 分钟后再试"}},)"
                          R"({{"cert_id":{},"domain":"busy.test","ok":false,"message":"已有续期任务进行中"}},)"
                          R"({{"cert_id":{},"domain":"staging.test","ok":true,"message":"已触发续期"}}])",
                          manual, k_manual_dns_outcome, refused, busy, staging));
    EXPECT_EQ(row(manual).status, CertificateStatus::Issued);
    EXPECT_EQ(row(manual).last_error, std::nullopt);
    EXPECT_EQ(row(refused).status, CertificateStatus::Issued);
    // The failure that started the cool-down stays readable.
    EXPECT_EQ(row(refused).last_error, "ERR_VALIDATION_FAILED: 验证失败");
    EXPECT_EQ(row(busy).status, CertificateStatus::Issued);
    EXPECT_EQ(row(staging).status, CertificateStatus::Renewing);
    // Waits for the runner to record a job; the single job seen must be the staging row's.
    ASSERT_TRUE(eventually([&] { std::lock_guard l(seen_mutex); return seen.size() == 1; }));
    EXPECT_EQ(seen[0].cert_id, staging);
    EXPECT_EQ(seen[0].request.directory, "staging");
    EXPECT_FALSE(seen[0].request.dns_manual);
    // The request takes its contact address from the row, here the CertSpec default.
    EXPECT_EQ(seen[0].request.contact_email, "owner@shop.test");
}

TEST_F(RenewalCheck, AJobForTheSameNameAtAnotherAuthorityMakesTheCertificateBusy)
{
    // The check finds no job of this certificate's own directory; the start meets the staging
    // job for the same name. The row keeps that refusal as its error, but the outcome is busy:
    // counted as skipped, and no failure notice goes out for it.
    const auto id = add_certificate({.domain = "shop.test", .expires_in = 3 * k_day});
    // This job names no certificate id and uses the staging directory, so it matches only by
    // domain name.
    state->jobs()->lock()->insert_or_assign("other", initial_job_status("other", "shop.test", std::nullopt, "staging"));

    auto results = check();
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].outcome, RenewalOutcome::busy);
    // A busy outcome counts as not ok.
    EXPECT_FALSE((*results)[0].ok());
    EXPECT_EQ((*results)[0].message, "该域名已有申请/续期任务进行中，请稍候");
    EXPECT_EQ(row(id).status, CertificateStatus::Issued);
    // The status is restored, but last_error keeps the refusal text.
    EXPECT_EQ(row(id).last_error, "该域名已有申请/续期任务进行中，请稍候");
    std::lock_guard l(seen_mutex);
    EXPECT_TRUE(seen.empty());
}

TEST_F(RenewalCheck, ABackupThatHoldsJobsOffMakesTheCertificateBusyNotFailed)
{
    // The row is marked renewing before the start meets the backup's hold; it goes back with the
    // error it had, and the outcome is busy, as the notices count it.
    const auto id = add_certificate({.domain = "shop.test", .expires_in = 3 * k_day});
    sql(fmt::format("UPDATE certificates SET last_error='ERR_VALIDATION_FAILED: 验证失败' WHERE id={}", id));
    // The backup flag is cleared straight after the check, before any ASSERT can return early and
    // leave it set.
    state->backup_running()->store(true);

    auto results = check();
    state->backup_running()->store(false);
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_FALSE((*results)[0].ok());
    EXPECT_EQ((*results)[0].message, k_backup_busy_outcome);
    EXPECT_EQ((*results)[0].outcome, RenewalOutcome::busy);
    EXPECT_EQ(row(id).status, CertificateStatus::Issued);
    EXPECT_EQ(row(id).last_error, "ERR_VALIDATION_FAILED: 验证失败");
    // Going back also leaves fail_streak at 0, so the hold is not counted as a failure.
    EXPECT_EQ(row(id).fail_streak, 0);
    std::lock_guard l(seen_mutex);
    EXPECT_TRUE(seen.empty());
}

TEST_F(RenewalCheck, UnreadableAlternativeNamesFailWithoutAJob)
{
    const auto id = add_certificate({.domain = "shop.test", .expires_in = 3 * k_day, .alt_names = {"www.shop.test"}});
    // Rewrites alt_names as a JSON array that contains a null, which cannot be read as a list of
    // names.
    sql("UPDATE certificates SET alt_names='[\"www.shop.test\", null]' WHERE id=" + std::to_string(id));
    auto results = check();
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].outcome, RenewalOutcome::failed);
    EXPECT_EQ((*results)[0].message, k_unreadable_alt_names);
    EXPECT_EQ(row(id).status, CertificateStatus::Issued);
    EXPECT_EQ(row(id).last_error, k_unreadable_alt_names);
    // Waits for the runtime to go idle first, so a job that had been started would already have
    // been recorded.
    runtime.wait_idle();
    EXPECT_TRUE(seen.empty());
}

// A due row that cannot be read is left out of the check, which renews every other due one.
TEST_F(RenewalCheck, AnUnreadableDueRowIsLeftOutAndTheOthersRenew)
{
    const std::int64_t bad = add_certificate({.domain = "bad.shop.test", .expires_in = 3 * k_day});
    add_certificate({.domain = "shop.test", .expires_in = 4 * k_day});
    // Text in fail_streak makes the row unreadable, yet the check still succeeds, renews the other
    // row and records last_check_at.
    sql("UPDATE certificates SET fail_streak='many' WHERE id=" + std::to_string(bad));
    auto results = check();
    ASSERT_TRUE(results) << results.error().to_text();
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(results->front().domain, "shop.test");
    EXPECT_EQ(results->front().outcome, RenewalOutcome::started) << results->front().message;
    EXPECT_TRUE(setting("last_check_at"));
}

// Two checks at once (a scheduled pass and the tray's item) each find the same due rows; were
// they not one after the other, the loser's refusal would overwrite the running renewal's
// status with "issued" and its error.
TEST_F(RenewalCheck, OverlappingChecksStartOneJobPerCertificateAndLeaveThemRenewing)
{
    // 20 due certificates are checked by 4 forced checks that run at once.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back(add_certificate({.domain = fmt::format("n{}.shop.test", i), .expires_in = 3 * k_day}));
    std::vector<std::thread> threads;
    // Each slot starts as an empty success, and each thread writes only to its own index.
    std::vector<Result<std::vector<RenewalResult>>> outcomes(4, std::vector<RenewalResult>());
    for (std::size_t t = 0; t < outcomes.size(); ++t)
        threads.emplace_back([&, t] { outcomes[t] = check(true); });
    for (auto& thread : threads)
        thread.join();
    // Any result other than started fails the test, and the started results across all threads
    // must add up to 20. A check that comes second therefore reports nothing for a row already
    // taken.
    std::size_t started = 0;
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome);
        for (const auto& r : *outcome) {
            EXPECT_EQ(r.outcome, RenewalOutcome::started) << r.domain << ": " << r.message;
            ++started;
        }
    }
    EXPECT_EQ(started, ids.size());
    for (auto id : ids) {
        EXPECT_EQ(row(id).status, CertificateStatus::Renewing);
        EXPECT_EQ(row(id).last_error, std::nullopt);
    }
    // One job per certificate, none doubled.
    EXPECT_EQ(job_count(), ids.size());
}

// The due list is read once; a row deleted after that (or replaced by an import) must not get a
// job whose row is gone.
TEST_F(RenewalCheck, ARowDeletedAfterTheListGetsNoJob)
{
    const auto first = add_certificate({.domain = "first.test", .expires_in = 2 * k_day});
    const auto gone = add_certificate({.domain = "gone.test", .expires_in = 3 * k_day});
    bool deleted = false;
    // The hook fires at renewal_marked, after the due list has been read, and deletes the second
    // row only once. The previous hook is kept so it can be restored.
    auto saved = set_cert_step_hook([&](CertStep step) {
        if (step != CertStep::renewal_marked || deleted)
            return;
        deleted = true;
        sql("DELETE FROM certificates WHERE id=" + std::to_string(gone));
    });
    auto results = check();
    // Restores the hook before any ASSERT can return early and leave it installed.
    set_cert_step_hook(std::move(saved));
    ASSERT_TRUE(results);
    ASSERT_TRUE(deleted);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].cert_id, first);
    ASSERT_TRUE(eventually([&] { std::lock_guard l(seen_mutex); return seen.size() == 1; }));
    // Waits 100 ms and checks again, so a late second job would still be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard l(seen_mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cert_id, first);
}

}  // namespace
}  // namespace ombri::test
