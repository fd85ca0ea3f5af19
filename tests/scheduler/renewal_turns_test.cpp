#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <set>

#include "acme/runner.hpp"
#include "commands/certificates.hpp"
#include "commands/renewal.hpp"
#include "commands/renewal_fixture.hpp"
#include "state/job_turns.hpp"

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

TEST(JobTurnsOrder, ACloseDropsLaterJobsAtOnceAndAWithdrawOnlyWaitingOnes)
{
    JobTurns turns(1);
    std::vector<std::string> steps;
    auto take = [&](const std::string& id) {
        turns.take_turn(id, [&steps, id] { steps.push_back("start " + id); }, [&steps, id] { steps.push_back("drop " + id); });
    };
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
