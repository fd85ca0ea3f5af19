#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>

#include "acme/runner.hpp"
#include "commands/certificates.hpp"
#include "commands/renewal.hpp"
#include "commands/renewal_fixture.hpp"
#include "backup/job_gate.hpp"
#include "commands/settings.hpp"
#include "state/job_turns.hpp"
#include "support/recording_autostart.hpp"

namespace ombri::test {
namespace {

using std::chrono::seconds;
constexpr seconds k_day{86'400};

// More due certificates than the renewals that may run at once.
constexpr std::size_t k_due = k_max_running_renewals + 6;

// Renewal jobs that each run until the test lets their domain go.
struct RenewalTurns : RenewalFixture {
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_started;
    std::set<std::string> m_released;
    std::size_t m_running = 0;
    std::size_t m_most_running = 0;

    // The runners use the members above, which go before the run time of the base does.
    ~RenewalTurns() override
    {
        release_all();
        runtime.wait_idle();
    }

    IssueJobRunner held_runner()
    {
        return [this](IssueJob job) {
            const std::string domain = job.request.domain;
            {
                std::unique_lock lock(m_mutex);
                m_started.push_back(domain);
                m_most_running = std::max(m_most_running, ++m_running);
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_released.contains(domain) || m_released.contains("*"); });
                --m_running;
            }
            complete_job(job);
        };
    }

    void release(const std::string& domain)
    {
        std::lock_guard lock(m_mutex);
        m_released.insert(domain);
        m_changed.notify_all();
    }
    void release_all() { release("*"); }

    std::vector<std::string> started()
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

    // Waits until `count` jobs have started, then gives them.
    std::vector<std::string> started_when(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_started.size() >= count; });
        return m_started;
    }

    static std::string domain(std::size_t i) { return fmt::format("due{:02}.test", i); }

    // Due certificates, the earliest expiry first in the order of their numbers.
    std::vector<std::int64_t> add_due(std::size_t count)
    {
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < count; ++i)
            ids.push_back(add_certificate({.domain = domain(i), .expires_in = k_day + seconds(60 * i)}));
        return ids;
    }

    std::vector<std::string> due_domains(std::size_t from, std::size_t to)
    {
        std::vector<std::string> names;
        for (std::size_t i = from; i < to; ++i)
            names.push_back(domain(i));
        return names;
    }

    void check()
    {
        auto results = check_renewals(*state, true, services(held_runner()), now);
        ASSERT_TRUE(results.has_value());
        ASSERT_EQ(results->size(), k_due);
        for (const auto& result : *results)
            EXPECT_EQ(result.outcome, RenewalOutcome::started) << result.domain << ": " << result.message;
    }

    std::string job_of(std::int64_t cert_id)
    {
        auto jobs = state->jobs()->lock();
        for (const auto& [id, status] : *jobs)
            if (status.cert_id == cert_id)
                return id;
        return {};
    }

    // Pending jobs stay pending: given time, no other job starts.
    void expect_no_further_start(std::size_t started_count)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(started().size(), started_count);
    }
};

TEST_F(RenewalTurns, AtMostTheBoundRunAndTheOthersStartInTheirOrder)
{
    add_due(k_due);
    check();
    // The first ones start together, in any order.
    auto first = started_when(k_max_running_renewals);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, due_domains(0, k_max_running_renewals));
    expect_no_further_start(k_max_running_renewals);
    EXPECT_EQ(state->renewal_turns()->waiting(), k_due - k_max_running_renewals);

    // Each job that ends gives its turn to the next in the order of expiry.
    for (std::size_t next = k_max_running_renewals; next < k_due; ++next) {
        SCOPED_TRACE(domain(next));
        release(domain(next - k_max_running_renewals));
        const auto now_started = started_when(next + 1);
        ASSERT_EQ(now_started.size(), next + 1);
        EXPECT_EQ(now_started.back(), domain(next));
        expect_no_further_start(next + 1);
    }
    release_all();
    runtime.wait_idle();
    EXPECT_EQ(m_most_running, k_max_running_renewals);
    EXPECT_EQ(state->renewal_turns()->running(), 0u);
    EXPECT_EQ(state->renewal_turns()->waiting(), 0u);
}

TEST_F(RenewalTurns, JobsTheUserStartsDoNotWait)
{
    const auto ids = add_due(k_due);
    check();
    started_when(k_max_running_renewals);
    const auto own = add_certificate({.domain = "own.test", .expires_in = 80 * k_day});

    struct Case {
        const char* name;
        std::function<bool()> start;
        std::string domain;
    };
    const Case cases[] = {
        {"start_issue", [&] { return start_issue(*state, services(held_runner()), http_request("new.test")).has_value(); },
         "new.test"},
        {"renew_now", [&] { return renew_now(*state, services(held_runner()), own).has_value(); }, "own.test"},
    };
    std::size_t count = k_max_running_renewals;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.start());
        const auto now_started = started_when(++count);
        ASSERT_EQ(now_started.size(), count);
        EXPECT_EQ(now_started.back(), c.domain);
    }
    EXPECT_EQ(state->renewal_turns()->waiting(), k_due - k_max_running_renewals);
    EXPECT_EQ(row(ids.back()).status, CertificateStatus::Renewing);
}

TEST_F(RenewalTurns, CancelEndsAWaitingJobAtOnce)
{
    const auto ids = add_due(k_due);
    check();
    started_when(k_max_running_renewals);
    const std::string waiting = job_of(ids.back());
    ASSERT_FALSE(waiting.empty());
    ASSERT_EQ(status_of(waiting)->state, JobState::Pending);

    ASSERT_TRUE(cancel_issue(*state, waiting).has_value());
    // Ended before the cancel answers, while every turn is still taken.
    EXPECT_EQ(status_of(waiting)->state, JobState::Canceled);
    EXPECT_EQ(row(ids.back()).status, CertificateStatus::Issued);
    EXPECT_EQ(query("SELECT status FROM job_logs WHERE target='" + domain(k_due - 1) + "'"), "canceled");
    EXPECT_EQ(cancel_count(), job_count() - 1);
    EXPECT_EQ(state->renewal_turns()->waiting(), k_due - k_max_running_renewals - 1);

    release_all();
    runtime.wait_idle();
    const auto all = started();
    EXPECT_EQ(all.size(), k_due - 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), domain(k_due - 1)), 0);
}

TEST_F(RenewalTurns, QuitEndsEveryWaitingJobAtOnce)
{
    const auto ids = add_due(k_due);
    check();
    started_when(k_max_running_renewals);
    std::vector<std::string> job_ids;
    for (auto id : ids)
        job_ids.push_back(job_of(id));

    state->renewal_turns()->close();
    for (std::size_t i = 0; i < k_due; ++i) {
        SCOPED_TRACE(domain(i));
        auto status = status_of(job_ids[i]);
        ASSERT_TRUE(status);
        const bool waited = i >= k_max_running_renewals;
        EXPECT_EQ(status->state == JobState::Canceled, waited);
        EXPECT_EQ(row(ids[i]).status, waited ? CertificateStatus::Issued : CertificateStatus::Renewing);
    }
    EXPECT_EQ(state->renewal_turns()->waiting(), 0u);

    // The running ones end as they would; nothing starts after them. They started together, in
    // any order.
    release_all();
    runtime.wait_idle();
    auto all = started();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, due_domains(0, k_max_running_renewals));
}

// The page reads what each card is: a renewal waiting for its turn is "waiting", with its place
// in the queue and its job (which the page can cancel); only the running ones are "renewing".
TEST_F(RenewalTurns, WaitingRenewalsAreShownWaitingWithTheirPlaceAndJob)
{
    const auto ids = add_due(k_due);
    check();
    started_when(k_max_running_renewals);
    auto listed = list_certificates(*state);
    ASSERT_TRUE(listed);
    auto list = json::parse(listed->text);
    ASSERT_TRUE(list && list->is_array());
    std::map<std::int64_t, json::Json> by_id;
    for (const auto& view : *list)
        by_id[view["id"].get<std::int64_t>()] = view;
    for (std::size_t i = 0; i < k_due; ++i) {
        SCOPED_TRACE(domain(i));
        const json::Json& view = by_id[ids[i]];
        const bool waits = i >= k_max_running_renewals;
        EXPECT_EQ(view["status"], waits ? "waiting" : "renewing");
        if (waits) {
            EXPECT_EQ(view["queue_place"], static_cast<std::int64_t>(i - k_max_running_renewals + 1));
            EXPECT_EQ(view["renewal_job_id"], job_of(ids[i]));
        } else {
            EXPECT_TRUE(view["queue_place"].is_null());
            EXPECT_TRUE(view["renewal_job_id"].is_null());
        }
    }
    auto one = get_certificate(*state, ids.back());
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->status, "waiting");
    EXPECT_EQ((*one)->queue_place, static_cast<std::int64_t>(k_due - k_max_running_renewals));
}

// What the user does to a certificate whose renewal waits is not held off by it: 立即续期 starts
// that renewal now, out of its turn; a delete or a new certificate of its name ends it first.
TEST_F(RenewalTurns, TheUserActsAtOnceOnACertificateWhoseRenewalWaits)
{
    const auto ids = add_due(k_due);
    check();
    started_when(k_max_running_renewals);
    const std::size_t last = k_due - 1;

    // 立即续期: the waiting job itself starts, beyond the bound, and keeps its id.
    const std::string waiting = job_of(ids[last]);
    auto renewed = renew_now(*state, services(held_runner()), ids[last]);
    ASSERT_TRUE(renewed) << renewed.error().message();
    EXPECT_EQ(*renewed, waiting);
    auto now_started = started_when(k_max_running_renewals + 1);
    ASSERT_EQ(now_started.size(), k_max_running_renewals + 1);
    EXPECT_EQ(now_started.back(), domain(last));
    EXPECT_EQ(state->renewal_turns()->waiting(), k_due - k_max_running_renewals - 1);

    // A delete ends the waiting renewal and goes on.
    const std::size_t deleted = last - 1;
    const std::string deleted_job = job_of(ids[deleted]);
    ASSERT_TRUE(delete_certificate(*state, ids[deleted]).has_value());
    EXPECT_EQ(status_of(deleted_job)->state, JobState::Canceled);
    auto gone = get_certificate(*state, ids[deleted]);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());

    // A new certificate of the name of a waiting renewal starts at once; that renewal ends.
    const std::size_t named = last - 2;
    const std::string named_job = job_of(ids[named]);
    ASSERT_TRUE(start_issue(*state, services(held_runner()), http_request(domain(named))).has_value());
    EXPECT_EQ(status_of(named_job)->state, JobState::Canceled);
    EXPECT_EQ(row(ids[named]).status, CertificateStatus::Issued);
    now_started = started_when(k_max_running_renewals + 2);
    ASSERT_EQ(now_started.size(), k_max_running_renewals + 2);
    EXPECT_EQ(now_started.back(), domain(named));

    // The running ones still take their turns with what is left: no further start until one
    // of the bound's ends (the one started out of turn counts among them).
    expect_no_further_start(k_max_running_renewals + 2);
    release(domain(last));
    expect_no_further_start(k_max_running_renewals + 2);
    release(domain(0));
    EXPECT_EQ(started_when(k_max_running_renewals + 3).back(), domain(k_max_running_renewals));
}

// A renewal dropped before its turn never ran: its row gets back its status and the last error
// it had, however it is dropped.
TEST_F(RenewalTurns, ARenewalDroppedBeforeItsTurnKeepsTheLastError)
{
    RecordingAutostart autostart;
    struct Case {
        const char* name;
        std::function<void(const std::vector<std::int64_t>&)> drop;
    };
    const Case cases[] = {
        {"a cancel", [&](const std::vector<std::int64_t>& ids) {
             for (std::size_t i = k_max_running_renewals; i < k_due; ++i)
                 ASSERT_TRUE(cancel_issue(*state, job_of(ids[i])).has_value());
         }},
        {"automatic renewal switched off", [&](const std::vector<std::int64_t>&) {
             ASSERT_TRUE(ombri::set_setting(*state, autostart, "auto_renew", "false").has_value());
         }},
        // Last: the turns end for good.
        {"the quit", [&](const std::vector<std::int64_t>&) { state->renewal_turns()->close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM certificates; DELETE FROM job_logs;");
        set_setting("auto_renew", "true");
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < k_due; ++i)
            ids.push_back(add_certificate({.domain = domain(i),
                                           .expires_in = k_day + seconds(60 * i),
                                           .last_error = "ERR_ACME_CONNECTION: 无法连接 ACME 服务 " + domain(i)}));
        check();
        started_when(k_max_running_renewals);
        // Marked, yet not run: the row keeps what the card shows of the last failure.
        EXPECT_EQ(row(ids.back()).last_error, "ERR_ACME_CONNECTION: 无法连接 ACME 服务 " + domain(k_due - 1));
        c.drop(ids);
        EXPECT_EQ(state->renewal_turns()->waiting(), 0u);
        for (std::size_t i = k_max_running_renewals; i < k_due; ++i) {
            SCOPED_TRACE(domain(i));
            EXPECT_EQ(row(ids[i]).status, CertificateStatus::Issued);
            EXPECT_EQ(row(ids[i]).last_error, "ERR_ACME_CONNECTION: 无法连接 ACME 服务 " + domain(i));
        }
        release_all();
        runtime.wait_idle();
        {
            std::lock_guard lock(m_mutex);
            m_started.clear();
            m_released.clear();
        }
    }
}

// An import waits for the running jobs only: renewals that wait for their turn have touched no
// certificate yet, and it ends them before it replaces their rows.
TEST_F(RenewalTurns, AnImportIsNotHeldOffByRenewalsThatWait)
{
    const auto ids = add_due(k_due);
    // None may start: every renewal of the check waits.
    state->renewal_turns()->pause();
    check();
    EXPECT_EQ(state->renewal_turns()->waiting(), k_due);
    {
        auto hold = hold_off_jobs(*state, "有正在进行的申请或续期任务，请等它结束后再导入", "导入");
        ASSERT_TRUE(hold) << hold.error().message();
        EXPECT_EQ(state->renewal_turns()->waiting(), 0u);
        for (auto id : ids)
            EXPECT_EQ(row(id).status, CertificateStatus::Issued);
    }
    state->renewal_turns()->resume();
    expect_no_further_start(0);

    // A running one still holds it off.
    check();
    started_when(k_max_running_renewals);
    auto refused = hold_off_jobs(*state, "有正在进行的申请或续期任务，请等它结束后再导入", "导入");
    EXPECT_FALSE(refused);
    EXPECT_EQ(state->renewal_turns()->waiting(), k_due - k_max_running_renewals);
}

// Turns of one at a time whose jobs write down when they start and when they are dropped.
struct RecordedTurns {
    JobTurns turns{1};
    std::vector<std::string> steps;

    void take(const std::string& id)
    {
        turns.take_turn(id, [this, id] { steps.push_back("start " + id); }, [this, id] { steps.push_back("drop " + id); });
    }
};

TEST(JobTurnsOrder, StartNowWithdrawAllAndPause)
{
    RecordedTurns recorded;
    JobTurns& turns = recorded.turns;
    const std::vector<std::string>& steps = recorded.steps;
    auto take = [&](const std::string& id) { recorded.take(id); };
    take("a");
    take("b");
    take("c");
    take("d");
    EXPECT_EQ(turns.waiting_ids(), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_TRUE(turns.start_now("c"));
    EXPECT_FALSE(turns.start_now("c"));
    EXPECT_EQ(turns.running(), 2u);
    // Beyond the bound: an end starts nothing until fewer than the bound run.
    turns.finished();
    EXPECT_EQ(turns.waiting_ids(), (std::vector<std::string>{"b", "d"}));
    turns.pause();
    EXPECT_FALSE(turns.start_now("b"));
    turns.finished();
    EXPECT_EQ(turns.running(), 0u);
    turns.resume();
    EXPECT_EQ(turns.waiting_ids(), std::vector<std::string>{"d"});
    EXPECT_EQ(turns.withdraw_all(), 1u);
    take("e");
    EXPECT_EQ(steps, (std::vector<std::string>{"start a", "start c", "start b", "drop d"}));
    EXPECT_EQ(turns.waiting_ids(), std::vector<std::string>{"e"});
}

TEST(JobTurnsOrder, ACloseDropsLaterJobsAtOnceAndAWithdrawOnlyWaitingOnes)
{
    RecordedTurns recorded;
    JobTurns& turns = recorded.turns;
    const std::vector<std::string>& steps = recorded.steps;
    auto take = [&](const std::string& id) { recorded.take(id); };
    take("a");
    take("b");
    take("c");
    EXPECT_FALSE(turns.withdraw("a"));
    EXPECT_TRUE(turns.withdraw("b"));
    EXPECT_FALSE(turns.withdraw("b"));
    turns.finished();
    turns.close();
    take("d");
    turns.finished();
    EXPECT_EQ(steps, (std::vector<std::string>{"start a", "drop b", "start c", "drop d"}));
    EXPECT_EQ(turns.running(), 0u);
}

}  // namespace
}  // namespace ombri::test
