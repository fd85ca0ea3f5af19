// The issuance flow against an authority whose accounts and orders change state under it: an
// account it closes after a first job, an order it holds ready only a while after its last
// authorization, authorizations decided in another order than they were published.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "acme/account.hpp"
#include "acme/authority_cache.hpp"
#include "acme/flow.hpp"
#include "commands/issue.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "lib/startup_recovery.hpp"
#include "logs/logger.hpp"
#include "platform/event_sink.hpp"
#include "quillet/akey.hpp"
#include "quillet/dir.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"
#include "support/acme_standin.hpp"
#include "support/challtestsrv.hpp"
#include "support/fake_data_protection.hpp"
#include "support/issue_job.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* k_contact = "ops@states.test";
constexpr const char* k_key_name = "acme_account:staging:ops@states.test";
constexpr const char* k_url_name = "acme_account_url:staging:ops@states.test";
constexpr const char* k_account_refused = "证书颁发机构拒绝了此 ACME 账户";

struct Report {
    std::string stage;
    int percent = 0;
    std::string message;
};

// Keeps the progress reports of a job.
class ReportSink : public platform::EventSink {
public:
    void emit(std::string_view name, const json::Json& payload) override
    {
        if (name == k_txt_needed_event) {
            {
                std::lock_guard lock(m_mutex);
                m_announced.push_back(payload);
            }
            m_changed.notify_all();
            return;
        }
        if (name != k_job_progress_event)
            return;
        std::lock_guard lock(m_mutex);
        m_reports.push_back({payload.at("stage").get<std::string>(), payload.at("percent").get<int>(),
                             payload.at("message").get<std::string>()});
    }

    std::vector<Report> reports() const
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

    // The `nth` announcement of records to add by hand (1 for the first), once it has come.
    std::optional<json::Json> wait_for_announcement(std::size_t nth, std::chrono::seconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, timeout, [&] { return m_announced.size() >= nth; }))
            return std::nullopt;
        return m_announced[nth - 1];
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Report> m_reports;
    std::vector<json::Json> m_announced;
};

using ReplyHook = std::function<std::optional<StandinReply>(const std::string& request, std::size_t nth)>;

// Answers `request` with `reply` at the times of it that `at` picks (counted from 1); every
// other request as the authority does.
ReplyHook reply_at(std::string request, StandinReply reply, std::function<bool(std::size_t)> at = {})
{
    return [request = std::move(request), reply = std::move(reply), at = std::move(at)](
               const std::string& asked, std::size_t nth) -> std::optional<StandinReply> {
        if (asked == request && (!at || at(nth)))
            return reply;
        return std::nullopt;
    };
}

class AuthorityStatesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto created = open_app_state(m_dir.path() / "data", "linux", false, std::make_shared<FakeDataProtection>());
        ASSERT_TRUE(created.has_value()) << created.error().to_text();
        m_state = *created;
        auto db = m_state->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, "http01_port", std::to_string(pick_free_port())).has_value());
        ASSERT_TRUE(put_setting_value(*db, "cert_key_type", "ecc").has_value());
        m_options.timing.poll_interval = 50ms;
        m_options.timing.finalize_interval = 50ms;
        // The stand-in decides a challenge without looking at the proof.
        m_options.self_check = [](const ChallengeServer&, std::string_view, std::string_view, std::uint16_t,
                                  const std::function<bool()>&) -> Result<void> { return {}; };
    }

    static IssueRequest request(std::string domain, std::vector<std::string> alt_names = {})
    {
        IssueRequest req;
        req.domain = std::move(domain);
        req.alt_names = std::move(alt_names);
        req.challenge_type = "http01";
        req.directory = "staging";
        req.contact_email = k_contact;
        return req;
    }

    Result<IssuedCertificate> issue(AcmeStandin& authority, IssueRequest req, platform::EventSink* sink = nullptr)
    {
        ScopedEnv directory("OMBRI_ACME_DIRECTORY_URL", authority.directory_url());
        ScopedEnv root("OMBRI_ACME_CA_FILE", authority.https_root_file().string());
        IssueJob job = job_on_state(*m_state, std::move(req));
        job.app = sink;
        return run_issue_flow_with(job, m_options);
    }

    std::optional<std::string> secret(const char* name)
    {
        auto stored = m_state->secrets()->get_secret(name);
        EXPECT_TRUE(stored.has_value());
        if (!stored || !stored->has_value())
            return std::nullopt;
        return std::string((*stored)->view());
    }

    static std::string text_of(const BackendError& error)
    {
        return error.to_text() + " / " + error.detail().value_or("");
    }

    static long count(const std::vector<std::string>& requests, std::string_view request)
    {
        return std::count(requests.begin(), requests.end(), request);
    }

    TempDir m_dir;
    std::shared_ptr<AppState> m_state;
    FlowOptions m_options;
};

// After a first job the authority closes the account. The next job drops that account for its
// directory and contact, registers one with a new key and gets its certificate; the job after it
// uses the new account without asking for it. Whether the job still knew the account's URL (a
// request signed for it is refused) or looks the key up first (a later process), and whether the
// lookup is refused or answered with the closed account, it goes the same way.
TEST_F(AuthorityStatesTest, ClosedAccountIsReplacedWithinTheJob)
{
    const struct {
        const char* name;
        std::string status;
        bool lookup_refused;
        bool url_known;
        // The newAccount requests of the job after the account was closed.
        long account_requests;
    } cases[] = {
        {"deactivated, URL known, lookup refused", "deactivated", true, true, 2},
        {"revoked, URL known, lookup refused", "revoked", true, true, 2},
        {"deactivated, URL known, lookup answered", "deactivated", false, true, 2},
        {"revoked, looked up, lookup refused", "revoked", true, false, 2},
        {"deactivated, looked up, lookup answered", "deactivated", false, false, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        ASSERT_TRUE(m_state->secrets()->update_secrets({{k_key_name, std::nullopt}, {k_url_name, std::nullopt}}));
        StandinAnswers answers;
        answers.authorization_status = "pending";
        answers.closed_account_refused = c.lookup_refused;
        AcmeStandin authority(answers);

        auto first = issue(authority, request("first" + std::to_string(n) + ".states.test"));
        ASSERT_TRUE(first) << text_of(first.error());
        const auto dead_key = secret(k_key_name);
        ASSERT_TRUE(dead_key.has_value());
        authority.close_accounts(c.status);
        if (!c.url_known) {
            // What a later process knows: the key alone.
            auto key = quillet::account_key_from_pem(*dead_key);
            ASSERT_TRUE(key);
            forget_account_url(authority.directory_url(), quillet::account_key_thumbprint(*key).value_or(""));
            ASSERT_TRUE(m_state->secrets()->delete_secret(k_url_name));
        }

        const std::size_t before = authority.requests().size();
        auto second = issue(authority, request("second" + std::to_string(n) + ".states.test"));
        ASSERT_TRUE(second) << text_of(second.error());
        const auto requests = authority.requests();
        const std::vector<std::string> during(requests.begin() + static_cast<long>(before), requests.end());
        EXPECT_EQ(count(during, "POST /account"), c.account_requests);
        EXPECT_EQ(authority.accounts(), 2u);
        const auto new_key = secret(k_key_name);
        ASSERT_TRUE(new_key.has_value());
        EXPECT_NE(*new_key, *dead_key);
        auto key = quillet::account_key_from_pem(*new_key);
        ASSERT_TRUE(key);
        auto record = json::parse(secret(k_url_name).value_or(""));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->value("key", ""), quillet::account_key_thumbprint(*key).value_or("?"));
        EXPECT_EQ(record->value("account", ""), authority.url("/account/2"));

        const std::size_t third_from = authority.requests().size();
        auto third = issue(authority, request("third" + std::to_string(n) + ".states.test"));
        ASSERT_TRUE(third) << text_of(third.error());
        const auto after = authority.requests();
        EXPECT_EQ(count({after.begin() + static_cast<long>(third_from), after.end()}, "POST /account"), 0);
        forget_directory(authority.directory_url());
    }
}

// The authority refuses the new account as well: the job fails once it has tried one new key, as
// an account problem with the authority's reason, never as a failed validation of the names. The
// closed account is gone for the pair all the same, and so is the key of the refused
// registration, so the next job registers at once.
TEST_F(AuthorityStatesTest, NewAccountRefusedAsWellFailsAsAnAccountProblem)
{
    for (const bool url_known : {true, false}) {
        SCOPED_TRACE(url_known ? "URL known" : "looked up");
        ASSERT_TRUE(m_state->secrets()->update_secrets({{k_key_name, std::nullopt}, {k_url_name, std::nullopt}}));
        AcmeStandin authority;
        auto first = issue(authority, request("first.states.test"));
        ASSERT_TRUE(first) << text_of(first.error());
        authority.close_accounts("deactivated");
        authority.refuse_registrations("New registrations are closed");
        if (!url_known) {
            auto key = quillet::account_key_from_pem(secret(k_key_name).value_or(""));
            ASSERT_TRUE(key);
            forget_account_url(authority.directory_url(), quillet::account_key_thumbprint(*key).value_or(""));
            ASSERT_TRUE(m_state->secrets()->delete_secret(k_url_name));
        }

        const std::size_t before = authority.requests().size();
        auto second = issue(authority, request("second.states.test"));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code(), ErrorCode::OrderCreate) << text_of(second.error());
        EXPECT_EQ(second.error().message(), "账户注册失败");
        EXPECT_EQ(second.error().detail(), "urn:ietf:params:acme:error:unauthorized: New registrations are closed");
        const auto requests = authority.requests();
        const std::vector<std::string> during(requests.begin() + static_cast<long>(before), requests.end());
        // The lookup of the closed key and one registration.
        EXPECT_EQ(count(during, "POST /account"), 2);
        EXPECT_EQ(secret(k_key_name), std::nullopt);
        EXPECT_EQ(secret(k_url_name), std::nullopt);

        const std::size_t next_from = authority.requests().size();
        auto next = issue(authority, request("next.states.test"));
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().code(), ErrorCode::OrderCreate);
        const auto after = authority.requests();
        EXPECT_EQ(count({after.begin() + static_cast<long>(next_from), after.end()}, "POST /account"), 1);
        forget_directory(authority.directory_url());
    }
}

// A request signed for an account found or registered in this very job and refused all the
// same is no reason for another key: the job fails as an account problem.
TEST_F(AuthorityStatesTest, AccountOfThisJobRefusedAtTheOrderIsNotReplaced)
{
    AcmeStandin authority;
    ScopedEnv directory_url("OMBRI_ACME_DIRECTORY_URL", authority.directory_url());
    ScopedEnv root("OMBRI_ACME_CA_FILE", authority.https_root_file().string());
    auto directory = kept_directory(quillet::DirectoryChoice::staging());
    ASSERT_TRUE(directory) << directory.error().text();
    auto account = load_or_register_account(*directory, *m_state->secrets(), "staging", k_contact);
    ASSERT_TRUE(account) << text_of(account.error());
    EXPECT_EQ(account->source, AccountSource::Registered);
    const quillet::Error refusal(
        "urn:ietf:params:acme:error:unauthorized: Account is not valid, has status \"deactivated\"");
    ASSERT_TRUE(is_refused_account_error(refusal));
    auto mended =
        recover_refused_account(*account, *directory, *m_state->secrets(), refusal, AccountRefusalAt::NewOrder);
    ASSERT_FALSE(mended);
    EXPECT_EQ(mended.error().code(), ErrorCode::OrderCreate);
    // The registration worked: what the authority refuses is the account.
    EXPECT_EQ(mended.error().message(), k_account_refused);
    EXPECT_EQ(mended.error().detail(), refusal.text());
    EXPECT_EQ(authority.accounts(), 1u);
    forget_directory(authority.directory_url());
}

// The authority holds the order ready a while after its last authorization turned valid, and
// refuses a finalize request until then. The flow finalizes at once, as the order is ready at
// that moment with most authorities; refused, it reads the order at the poll's pauses until it is
// ready and finalizes again. An order that does not become ready in time ends the job with the
// wait's own error.
TEST_F(AuthorityStatesTest, OrderReadyLateIsWaitedForWithinItsLimit)
{
    const struct {
        const char* name;
        std::chrono::milliseconds ready_delay;
        std::chrono::milliseconds deadline;
        bool issued;
        long finalizes;
    } cases[] = {
        {"ready at once", 0ms, 90s, true, 1},
        {"ready after 2 s", 2s, 90s, true, 2},
        {"never ready", std::chrono::hours(1), 1s, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAnswers answers;
        answers.authorization_status = "pending";
        answers.ready_delay = c.ready_delay;
        AcmeStandin authority(answers);
        m_options.timing.order_ready_deadline = c.deadline;
        const auto started = std::chrono::steady_clock::now();
        auto issued = issue(authority, request("late.states.test", {"www.late.states.test"}));
        const auto took = std::chrono::steady_clock::now() - started;
        const auto requests = authority.requests();
        EXPECT_EQ(count(requests, "POST /finalize"), c.finalizes);
        if (c.issued) {
            ASSERT_TRUE(issued) << text_of(issued.error());
            EXPECT_GE(took, c.ready_delay);
        } else {
            ASSERT_FALSE(issued);
            EXPECT_EQ(issued.error().code(), ErrorCode::OrderCreate) << text_of(issued.error());
            EXPECT_EQ(issued.error().message(), "等待订单确认超时（90 秒），请稍后重试");
            EXPECT_EQ(issued.error().detail(), "所有域名验证已通过，但订单长时间未就绪");
            EXPECT_GE(took, c.deadline);
        }
        // The fast way reads the order neither before nor after the finalize request.
        if (c.ready_delay == 0ms)
            EXPECT_EQ(count(requests, "POST /order/1"), 0);
        else
            EXPECT_GE(count(requests, "POST /order/1"), 2);
        forget_directory(authority.directory_url());
    }
}

// The names are validated side by side; when a later one is through before an earlier one, the
// percents shown still never go down, and every name's reports are there in their own order.
TEST_F(AuthorityStatesTest, ProgressNeverGoesBackWhileNamesAreValidatedSideBySide)
{
    StandinAnswers answers;
    answers.authorization_status = "pending";
    AcmeStandin authority(answers);
    const std::vector<std::string> names = {"a.side.states.test", "b.side.states.test", "c.side.states.test"};
    // The first name's self-check is slow: the others are decided first.
    m_options.self_check = [&](const ChallengeServer&, std::string_view host, std::string_view, std::uint16_t,
                               const std::function<bool()>&) -> Result<void> {
        if (host == names[0])
            std::this_thread::sleep_for(500ms);
        return {};
    };
    ReportSink sink;
    auto issued = issue(authority, request(names[0], {names[1], names[2]}), &sink);
    ASSERT_TRUE(issued) << text_of(issued.error());

    const auto reports = sink.reports();
    std::vector<int> percents;
    for (const auto& report : reports)
        percents.push_back(report.percent);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << ::testing::PrintToString(percents);
    ASSERT_GE(percents.size(), 5u);
    // The highest of the validation's own, then the steps after it.
    EXPECT_EQ(std::vector<int>(percents.end() - 5, percents.end()), (std::vector<int>{63, 76, 82, 90, 95}));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto waiting = std::find_if(reports.begin(), reports.end(),
                                    [&](const Report& r) { return r.message == "等待 Let's Encrypt 验证 " + name + "…"; });
        auto validated = std::find_if(reports.begin(), reports.end(),
                                      [&](const Report& r) { return r.message == name + " 验证通过"; });
        ASSERT_NE(waiting, reports.end());
        ASSERT_NE(validated, reports.end());
        EXPECT_LT(waiting, validated);
    }
    // The first name, slowest, was through last.
    auto last_validated = std::find_if(reports.rbegin(), reports.rend(),
                                       [](const Report& r) { return r.message.ends_with(" 验证通过"); });
    ASSERT_NE(last_validated, reports.rend());
    EXPECT_EQ(last_validated->message, names[0] + " 验证通过");
    forget_directory(authority.directory_url());
}

// Once the finalize request has been refused as not ready, the authority sets the order to
// invalid with its reason, either at once or while the order is awaited. "invalid" is final: the
// job ends at the read that shows it, with the authority's reason, the same way whichever read
// that is, and the reason is in the log.
TEST_F(AuthorityStatesTest, AnOrderRefusedWhileAwaitedEndsAtOnceWithItsReason)
{
    const std::string caa = "CAA record for refused.states.test prevents issuance";
    const struct {
        const char* name;
        std::chrono::milliseconds refused_after;
    } cases[] = {
        {"at the read after the finalize request", 0ms},
        {"while the order is awaited", 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused_at = std::chrono::steady_clock::now() + c.refused_after;
        StandinAnswers answers;
        answers.ready_delay = std::chrono::hours(1);
        answers.order = [&](json::Json& order) {
            if (std::chrono::steady_clock::now() < refused_at)
                return;
            order["status"] = "invalid";
            order["error"] = {{"type", "urn:ietf:params:acme:error:caa"}, {"detail", caa}};
        };
        AcmeStandin authority(answers);
        m_options.timing.order_ready_deadline = 30s;
        clear_logs();
        const auto started = std::chrono::steady_clock::now();
        auto issued = issue(authority, request("refused.states.test"));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(issued);
        EXPECT_EQ(issued.error().code(), ErrorCode::FinalizeFailed) << text_of(issued.error());
        EXPECT_EQ(issued.error().message(), "证书颁发机构拒绝签发此订单");
        const std::string detail = "Order is in status: Some(\"invalid\"): urn:ietf:params:acme:error:caa: " + caa;
        EXPECT_EQ(issued.error().detail(), detail);
        EXPECT_LT(took, 5s);
        const auto logs = get_logs(Logger::k_capacity);
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const auto& entry) {
            return entry.level == "ERROR" && entry.msg.find(caa) != std::string::npos;
        }));
        forget_directory(authority.directory_url());
    }
}

// The authority answers a read of an authorization or of an order busy once (a 503 with
// Retry-After, a 500 error page): the read is made again at the poll's pace and the job goes on.
// Busy for longer than the wait allows, the wait ends with the authority's answer.
TEST_F(AuthorityStatesTest, BusyAnswersAreReadAgainWithinTheWait)
{
    const StandinReply busy = StandinReply::problem(503, "serverInternal", "The service is busy", "1");
    const StandinReply error_page{500, "<html><body>Internal Server Error</body></html>", "text/html", ""};
    const struct {
        const char* name;
        std::string authorization_status;
        std::chrono::milliseconds ready_delay;
        // The finalize request's answer shows the order "processing".
        bool processing;
        // The request answered busy, and at which of its times.
        std::string request;
        std::vector<std::size_t> busy_at;
        std::vector<std::size_t> page_at;
    } cases[] = {
        {"the order-ready wait", "valid", 500ms, false, "POST /order/1", {1}, {2}},
        {"the authorization poll", "pending", 0ms, false, "POST /authz/0", {2}, {3}},
        {"the finalisation poll", "valid", 0ms, true, "POST /order/1", {1}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAnswers answers;
        answers.authorization_status = c.authorization_status;
        answers.ready_delay = c.ready_delay;
        bool processing_shown = false;
        if (c.processing)
            answers.order = [&](json::Json& order) {
                if (order["status"] != "valid" || processing_shown)
                    return;
                processing_shown = true;
                order["status"] = "processing";
                order.erase("certificate");
            };
        answers.reply = [&](const std::string& request, std::size_t nth) -> std::optional<StandinReply> {
            if (request != c.request)
                return std::nullopt;
            if (std::find(c.busy_at.begin(), c.busy_at.end(), nth) != c.busy_at.end())
                return busy;
            if (std::find(c.page_at.begin(), c.page_at.end(), nth) != c.page_at.end())
                return error_page;
            return std::nullopt;
        };
        AcmeStandin authority(answers);
        auto issued = issue(authority, request("busy.states.test"));
        ASSERT_TRUE(issued) << text_of(issued.error());
        EXPECT_GT(count(authority.requests(), c.request),
                  static_cast<long>(std::max(c.busy_at.back(), c.page_at.back())));
        forget_directory(authority.directory_url());
    }

    // Busy at every read of the authorization: the poll ends at its time-out with the answer.
    StandinAnswers answers;
    answers.authorization_status = "pending";
    answers.reply = [&](const std::string& request, std::size_t nth) -> std::optional<StandinReply> {
        if (request == "POST /authz/0" && nth > 1)
            return busy;
        return std::nullopt;
    };
    AcmeStandin authority(answers);
    m_options.timing.poll_timeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto issued = issue(authority, request("busy.states.test"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().code(), ErrorCode::OrderCreate) << text_of(issued.error());
    EXPECT_EQ(issued.error().message(), "busy.states.test 验证失败");
    EXPECT_EQ(issued.error().detail(), "urn:ietf:params:acme:error:serverInternal: The service is busy");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    // Read again at the poll's pace: not many more times than 1 s holds of its pauses.
    EXPECT_LT(count(authority.requests(), "POST /authz/0"), 40);
    forget_directory(authority.directory_url());
}

// The order reads ready while the authority refuses the finalize request as not ready for a
// while: the request goes again at the poll's pace until it is taken, within the wait for the
// order; refused for longer, the job ends when that wait is over.
TEST_F(AuthorityStatesTest, FinalizeRefusedWhileTheOrderReadsReadyIsSentAgain)
{
    const struct {
        const char* name;
        std::chrono::milliseconds refused_for;
        std::chrono::milliseconds deadline;
        bool issued;
    } cases[] = {
        {"refused for 0.5 s", 500ms, 90s, true},
        {"refused for 3 s", 3s, 90s, true},
        {"refused for longer than the wait", std::chrono::hours(1), 1s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAnswers answers;
        answers.finalize_refused_while_ready = c.refused_for;
        AcmeStandin authority(answers);
        m_options.timing.order_ready_deadline = c.deadline;
        const auto started = std::chrono::steady_clock::now();
        auto issued = issue(authority, request("again.states.test"));
        const auto took = std::chrono::steady_clock::now() - started;
        const long finalizes = count(authority.requests(), "POST /finalize");
        EXPECT_GE(finalizes, 2);
        // Each refusal is followed by one read of the order, which shows it ready: the request
        // goes again without a second read.
        EXPECT_EQ(count(authority.requests(), "POST /order/1"), c.issued ? finalizes - 1 : finalizes);
        if (c.issued) {
            ASSERT_TRUE(issued) << text_of(issued.error());
            EXPECT_GE(took, c.refused_for);
            // At the poll's pace (pauses of 50 ms here), not as fast as the authority answers.
            EXPECT_LE(finalizes, c.refused_for / 50ms + 4);
        } else {
            ASSERT_FALSE(issued);
            EXPECT_EQ(issued.error().code(), ErrorCode::FinalizeFailed) << text_of(issued.error());
            EXPECT_GE(took, c.deadline);
            EXPECT_LT(took, c.deadline + 5s);
        }
        forget_directory(authority.directory_url());
    }
}

// The authority closes the account after the job made its order: at the answer to a challenge,
// at a read of an authorization, or at the finalize request. The job drops that account,
// registers a new one and makes the order again, once, and gets its certificate.
TEST_F(AuthorityStatesTest, AccountClosedDuringTheOrderIsReplacedAndTheOrderMadeAgain)
{
    const struct {
        const char* name;
        std::string authorization_status;
        std::string closed_at;
    } cases[] = {
        {"at the challenge's answer", "pending", "POST /chall/0"},
        {"at an authorization read", "valid", "POST /authz/0"},
        {"at the finalize request", "valid", "POST /finalize"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_state->secrets()->update_secrets({{k_key_name, std::nullopt}, {k_url_name, std::nullopt}}));
        StandinAnswers answers;
        answers.authorization_status = c.authorization_status;
        answers.close_accounts_at = c.closed_at;
        AcmeStandin authority(answers);
        auto issued = issue(authority, request("closed.states.test"));
        ASSERT_TRUE(issued) << text_of(issued.error());
        const auto requests = authority.requests();
        EXPECT_EQ(count(requests, "POST /order"), 2);
        EXPECT_EQ(authority.accounts(), 2u);
        auto record = json::parse(secret(k_url_name).value_or(""));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->value("account", ""), authority.url("/account/2"));
        forget_directory(authority.directory_url());
    }

    // Closed again in the order made anew, wherever the refusal comes: the job ends with the one
    // text of a refused account, never as a failed validation nor as a failed registration, after
    // one new account.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("closed again ") + c.name);
        ASSERT_TRUE(m_state->secrets()->update_secrets({{k_key_name, std::nullopt}, {k_url_name, std::nullopt}}));
        StandinAnswers answers;
        answers.authorization_status = c.authorization_status;
        answers.reply = reply_at(
            c.closed_at, StandinReply::problem(403, "unauthorized", "Account is not valid, has status \"deactivated\""));
        AcmeStandin authority(answers);
        auto issued = issue(authority, request("closed.states.test"));
        ASSERT_FALSE(issued);
        EXPECT_EQ(issued.error().code(), ErrorCode::OrderCreate) << text_of(issued.error());
        EXPECT_EQ(issued.error().message(), k_account_refused);
        EXPECT_EQ(issued.error().detail(),
                  "urn:ietf:params:acme:error:unauthorized: Account is not valid, has status \"deactivated\"");
        EXPECT_EQ(count(authority.requests(), "POST /order"), 2);
        // The registration, and the one lookup of the key that mended the account.
        EXPECT_EQ(count(authority.requests(), "POST /account"), 2);
        forget_directory(authority.directory_url());
    }
}

// The certificate is issued and a read of its URL does not bring it: answered busy (a 503 with
// Retry-After, an error page), not found, rate-limited (429, with and without Retry-After), cut
// off mid-body, trickling in slower than a read may take, or a 200 whose body holds no readable
// chain (empty, an HTML page, half of the chain). It is read again at the poll's pace, and the
// job stores what the authority issued without a second order. Failing so for longer than the
// download's own bound, the job ends as a failed download with the last answer.
TEST_F(AuthorityStatesTest, AnIssuedCertificateIsReadAgainUntilItComes)
{
    const StandinReply busy = StandinReply::problem(503, "serverInternal", "The service is busy", "1");
    const StandinReply rate_limited =
        StandinReply::problem(429, "rateLimited", "Too many certificate downloads", "1");
    const StandinReply rate_limited_bare = StandinReply::problem(429, "rateLimited", "Too many certificate downloads");
    const std::string chain_type = "application/pem-certificate-chain";
    const struct {
        const char* name;
        std::optional<StandinReply> answer;
        ChainSending sending;
        // Answered so from this read of the certificate on; only at the first when false.
        bool always;
        std::chrono::milliseconds bound;
        // For `always`: how the job's detail begins.
        std::string detail;
    } cases[] = {
        {"503 with Retry-After", busy, ChainSending::whole, false, 1s, ""},
        {"404", StandinReply::problem(404, "malformed", "Certificate not found"), ChainSending::whole, false, 1s, ""},
        {"404 without a problem", StandinReply{404, "not found", "text/plain", "", true}, ChainSending::whole, false,
         1s, ""},
        {"500 error page", StandinReply{500, "<html>Internal Server Error</html>", "text/html", "", true},
         ChainSending::whole, false, 1s, ""},
        {"429 with Retry-After", rate_limited, ChainSending::whole, false, 4s, ""},
        {"429 without Retry-After", rate_limited_bare, ChainSending::whole, false, 1s, ""},
        {"200 with an empty body", StandinReply{200, "", chain_type, "", true}, ChainSending::whole, false, 1s, ""},
        {"200 with a maintenance page", StandinReply{200, "<html>Down for maintenance</html>", "text/html", "", true},
         ChainSending::whole, false, 1s, ""},
        {"half of the chain", std::nullopt, ChainSending::halved, false, 1s, ""},
        {"cut off mid-body", std::nullopt, ChainSending::cut_off, false, 1s, ""},
        {"trickling", std::nullopt, ChainSending::trickled, false, 8s, ""},
        {"503 for longer than the bound", StandinReply::problem(503, "serverInternal", "The service is busy"),
         ChainSending::whole, true, 1s, "urn:ietf:params:acme:error:serverInternal: The service is busy"},
        {"429 for longer than the bound", rate_limited_bare, ChainSending::whole, true, 1s,
         "urn:ietf:params:acme:error:rateLimited: Too many certificate downloads"},
        {"cut off for longer than the bound", std::nullopt, ChainSending::cut_off, true, 1s,
         "cannot read the response body: connection error (IO error)"},
        {"trickling for longer than the bound", std::nullopt, ChainSending::trickled, true, 4s,
         "cannot read the response body: operation timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAnswers answers;
        auto at = [&](std::size_t nth) { return nth == 1 || c.always; };
        if (c.answer)
            answers.reply = reply_at("POST /cert", *c.answer, at);
        answers.chain_sending = [&](std::size_t nth) { return at(nth) ? c.sending : ChainSending::whole; };
        AcmeStandin authority(answers);
        m_options.timing.download_timeout = c.bound;
        const auto started = std::chrono::steady_clock::now();
        auto issued = issue(authority, request("download.states.test"));
        const auto took = std::chrono::steady_clock::now() - started;
        const auto requests = authority.requests();
        EXPECT_EQ(count(requests, "POST /order"), 1);
        EXPECT_EQ(count(requests, "POST /finalize"), 1);
        if (!c.always) {
            ASSERT_TRUE(issued) << text_of(issued.error());
            EXPECT_EQ(count(requests, "POST /cert"), 2);
            // A read that trickles ends at its own bound, a quarter of the download's.
            if (c.sending == ChainSending::trickled) {
                EXPECT_LT(took, c.bound);
            }
        } else {
            ASSERT_FALSE(issued);
            EXPECT_EQ(issued.error().code(), ErrorCode::CertDownload) << text_of(issued.error());
            EXPECT_EQ(issued.error().message(), "证书下载失败");
            EXPECT_TRUE(issued.error().detail().value_or("").starts_with(c.detail)) << text_of(issued.error());
            EXPECT_GE(took, c.bound);
            EXPECT_LT(took, c.bound + 9s);
            // At the poll's pace (pauses up to 50 ms here).
            EXPECT_GE(count(requests, "POST /cert"), 2);
            EXPECT_LE(count(requests, "POST /cert"), c.bound / 50ms + 6);
        }
        forget_directory(authority.directory_url());
    }
}

// A chain that comes whole but is the wrong one (another key, other names, another issuer first)
// is refused at the first read: asking again would not make it right.
TEST_F(AuthorityStatesTest, AWrongChainIsRefusedWithoutReadingItAgain)
{
    const struct {
        const char* name;
        std::function<void(StandinLeaf&)> leaf;
    } cases[] = {
        {"another key", [](StandinLeaf& l) { l.other_key = true; }},
        {"other names", [](StandinLeaf& l) { l.names = std::vector<std::string>{"other.example"}; }},
        {"the issuer first", [](StandinLeaf& l) { l.issuer_first = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAnswers answers;
        c.leaf(answers.leaf);
        AcmeStandin authority(answers);
        auto issued = issue(authority, request("wrong.download.states.test"));
        ASSERT_FALSE(issued);
        EXPECT_EQ(issued.error().code(), ErrorCode::CertDownload) << text_of(issued.error());
        EXPECT_EQ(issued.error().message(), "下载的证书与申请不符");
        EXPECT_EQ(count(authority.requests(), "POST /cert"), 1);
        forget_directory(authority.directory_url());
    }
}

// A cancel while the certificate is asked for again (the pauses by then seconds long, as the
// authority's Retry-After asks) ends the job at once.
TEST_F(AuthorityStatesTest, ACancelEndsTheWaitForTheCertificate)
{
    StandinAnswers answers;
    answers.reply =
        reply_at("POST /cert", StandinReply::problem(503, "serverInternal", "The service is busy", "5"));
    AcmeStandin authority(answers);
    m_options.timing.poll_interval = 5s;
    ScopedEnv directory("OMBRI_ACME_DIRECTORY_URL", authority.directory_url());
    ScopedEnv root("OMBRI_ACME_CA_FILE", authority.https_root_file().string());
    IssueJob job = job_on_state(*m_state, request("cancel.download.states.test"));
    std::atomic<std::chrono::steady_clock::time_point> canceled_at{};
    std::thread canceler([&] {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (count(authority.requests(), "POST /cert") == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(1500ms);
        canceled_at = std::chrono::steady_clock::now();
        job.cancel_flag->store(true);
    });
    auto issued = run_issue_flow_with(job, m_options);
    const auto ended = std::chrono::steady_clock::now();
    canceler.join();
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().code(), ErrorCode::Canceled) << text_of(issued.error());
    EXPECT_EQ(count(authority.requests(), "POST /cert"), 1);
    EXPECT_LT(ended - canceled_at.load(), 1s);
    forget_directory(authority.directory_url());
}

// The finalize request is answered busy. Taken all the same (the order reads valid), the job goes
// on; not taken (the order reads ready), the request is sent again; busy for longer than the wait
// for the order, the job ends as a failed finalisation with the authority's answer. When the reads
// of the order after it are answered busy too, the request goes again only once a read shows the
// order still ready: taken, the order is waited for as it is issued; reads busy for longer than
// the wait end the job as a failed finalisation.
TEST_F(AuthorityStatesTest, ABusyFinalizeAnswerReadsTheOrder)
{
    const StandinReply busy = StandinReply::problem(503, "serverInternal", "The service is busy", "1");
    const struct {
        const char* name;
        bool taken;
        bool always;
        // Reads of the order answered busy, from the first on.
        std::size_t busy_reads;
        long finalizes;
        long order_reads;
    } cases[] = {
        {"taken", true, false, 0, 1, 1},
        {"not taken", false, false, 0, 2, 1},
        {"busy for longer than the wait", false, true, 0, -1, -1},
        {"taken, one read busy", true, false, 1, 1, 2},
        {"taken, three reads busy", true, false, 3, 1, 4},
        {"not taken, one read busy", false, false, 1, 2, 2},
        {"not taken, every read busy", false, false, SIZE_MAX, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAnswers answers;
        const ReplyHook finalize =
            reply_at("POST /finalize", busy, [&](std::size_t nth) { return nth == 1 || c.always; });
        (c.taken ? answers.reply_after : answers.reply) = finalize;
        if (c.busy_reads > 0)
            answers.reply = [&, finalize, taken = c.taken](const std::string& request,
                                                           std::size_t nth) -> std::optional<StandinReply> {
                if (request == "POST /order/1" && nth <= c.busy_reads)
                    return busy;
                return taken ? std::nullopt : finalize(request, nth);
            };
        AcmeStandin authority(answers);
        const bool ends = c.always || c.busy_reads == SIZE_MAX;
        m_options.timing.order_ready_deadline = ends ? 1s : 90s;
        const auto started = std::chrono::steady_clock::now();
        auto issued = issue(authority, request("finalize.states.test"));
        const auto took = std::chrono::steady_clock::now() - started;
        const auto requests = authority.requests();
        if (c.finalizes > 0) {
            EXPECT_EQ(count(requests, "POST /finalize"), c.finalizes);
        }
        if (!ends) {
            ASSERT_TRUE(issued) << text_of(issued.error());
            EXPECT_EQ(count(requests, "POST /order/1"), c.order_reads);
            EXPECT_EQ(count(requests, "POST /order"), 1);
        } else {
            ASSERT_FALSE(issued);
            EXPECT_EQ(issued.error().code(), ErrorCode::FinalizeFailed) << text_of(issued.error());
            EXPECT_EQ(issued.error().detail(), "urn:ietf:params:acme:error:serverInternal: The service is busy");
            EXPECT_GE(took, 1s);
            EXPECT_LT(took, 10s);
            // At the poll's pace (pauses up to 50 ms here).
            EXPECT_LE(count(requests, "POST /order/1"), 1s / 50ms + 6);
        }
        forget_directory(authority.directory_url());
    }
}

// The finalize request is refused as not ready and the reads of the order are answered busy: the
// wait ends with the authority's problem as its detail, in the log too, when the last read was
// answered so; when the order was read last, the wait ends as an order that stayed not ready.
TEST_F(AuthorityStatesTest, ABusyOrderReadyWaitEndsWithTheAuthoritysProblem)
{
    const StandinReply busy = StandinReply::problem(503, "serverInternal", "Service busy");
    const struct {
        const char* name;
        // Reads of the order from this one on (counted from 1) are answered busy; up to `until`.
        std::size_t busy_from;
        std::size_t busy_until;
        bool problem;
    } cases[] = {
        {"every read busy", 1, SIZE_MAX, true},
        {"read once, then busy", 2, SIZE_MAX, true},
        {"busy, then read", 1, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAnswers answers;
        answers.ready_delay = std::chrono::hours(1);
        answers.reply =
            reply_at("POST /order/1", busy, [&](std::size_t nth) { return nth >= c.busy_from && nth <= c.busy_until; });
        AcmeStandin authority(answers);
        m_options.timing.order_ready_deadline = 1s;
        clear_logs();
        auto issued = issue(authority, request("waiting.states.test"));
        ASSERT_FALSE(issued);
        EXPECT_EQ(issued.error().code(), ErrorCode::OrderCreate) << text_of(issued.error());
        const std::string problem = "urn:ietf:params:acme:error:serverInternal: Service busy";
        const auto logs = get_logs(Logger::k_capacity);
        const bool logged = std::any_of(logs.begin(), logs.end(), [&](const auto& entry) {
            return entry.level == "ERROR" && entry.msg.find(problem) != std::string::npos;
        });
        if (c.problem) {
            EXPECT_EQ(issued.error().message(), "刷新订单失败");
            EXPECT_EQ(issued.error().detail(), problem);
            EXPECT_TRUE(logged);
        } else {
            EXPECT_EQ(issued.error().message(), "等待订单确认超时（90 秒），请稍后重试");
            EXPECT_EQ(issued.error().detail(), "所有域名验证已通过，但订单长时间未就绪");
        }
        forget_directory(authority.directory_url());
    }
}

// The authority refuses the answer to a pending challenge (one it validated meanwhile for another
// order: "Cannot update challenge with status valid"): one read of the authorization tells; valid,
// the job goes on without a poll, still pending, it fails with the refusal.
TEST_F(AuthorityStatesTest, ARefusedChallengeAnswerReadsTheAuthorizationOnce)
{
    const StandinReply refusal =
        StandinReply::problem(400, "malformed", "Cannot update challenge with status valid, only status pending");
    for (const bool validated : {true, false}) {
        SCOPED_TRACE(validated ? "validated" : "still pending");
        StandinAnswers answers;
        answers.authorization_status = "pending";
        (validated ? answers.reply_after : answers.reply) = reply_at("POST /chall/0", refusal);
        AcmeStandin authority(answers);
        auto issued = issue(authority, request("reused.states.test"));
        const auto requests = authority.requests();
        // The order's read of the authorization, then the one after the refusal.
        EXPECT_EQ(count(requests, "POST /authz/0"), 2);
        EXPECT_EQ(count(requests, "POST /chall/0"), 1);
        if (validated) {
            ASSERT_TRUE(issued) << text_of(issued.error());
        } else {
            ASSERT_FALSE(issued);
            EXPECT_EQ(issued.error().code(), ErrorCode::OrderCreate) << text_of(issued.error());
            EXPECT_EQ(issued.error().message(), "reused.states.test 验证失败");
            EXPECT_EQ(issued.error().detail(), "urn:ietf:params:acme:error:malformed: Cannot update challenge with "
                                               "status valid, only status pending");
        }
        forget_directory(authority.directory_url());
    }
}

// A directory kept from an earlier job whose newOrder URL the authority no longer knows: the job
// reads the directory anew, once, and goes on with it. A directory read in the job itself is not
// read again: the refusal is the job's error.
TEST_F(AuthorityStatesTest, AKeptDirectoryWhoseOrderUrlIsGoneIsReadAgain)
{
    AcmeStandin authority;
    auto first = issue(authority, request("first.moved.states.test"));
    ASSERT_TRUE(first) << text_of(first.error());
    authority.move_order_url("/order-new");

    std::size_t from = authority.requests().size();
    auto second = issue(authority, request("second.moved.states.test"));
    ASSERT_TRUE(second) << text_of(second.error());
    auto requests = authority.requests();
    std::vector<std::string> during(requests.begin() + static_cast<long>(from), requests.end());
    EXPECT_EQ(count(during, "GET /dir"), 1);
    EXPECT_EQ(count(during, "POST /order"), 1);
    EXPECT_EQ(count(during, "POST /order-new"), 1);
    EXPECT_EQ(count(during, "POST /account"), 0);

    forget_directory(authority.directory_url());

    // Read in this job: the directory's newOrder URL answers 404 all the same.
    StandinAnswers answers;
    answers.reply = reply_at("POST /order", StandinReply::problem(404, "malformed", "no such resource"));
    AcmeStandin gone(answers);
    auto third = issue(gone, request("third.moved.states.test"));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), "创建订单失败") << text_of(third.error());
    requests = gone.requests();
    EXPECT_EQ(count(requests, "GET /dir"), 1);
    EXPECT_EQ(count(requests, "POST /order"), 1);
    forget_directory(gone.directory_url());
}

// A newNonce answered 503 without a nonce, untyped or as a conforming authority answers a HEAD
// request (a problem document's type, and no body): the job's detail is the authority's answer,
// told by its status, not the header it left out nor a problem document that cannot be read.
TEST_F(AuthorityStatesTest, ABusyNewNonceIsTheJobsDetail)
{
    for (const std::string content_type : {"", "application/problem+json"}) {
        SCOPED_TRACE(content_type);
        ASSERT_TRUE(m_state->secrets()->update_secrets({{k_key_name, std::nullopt}, {k_url_name, std::nullopt}}));
        StandinAnswers answers;
        answers.reply = reply_at("HEAD /nonce", StandinReply{503, R"({"type":"x"})", content_type, "1", false});
        AcmeStandin authority(answers);
        auto issued = issue(authority, request("nonce.states.test"));
        ASSERT_FALSE(issued);
        EXPECT_EQ(issued.error().detail(), "httpReqError: 503 Service Unavailable body: ") << text_of(issued.error());
        forget_directory(authority.directory_url());
    }
}

// A manual DNS-01 job for two names: the user adds the records and confirms, then the authority
// closes the account at the challenge's answer, and the order is made again with a new account,
// whose records have new values. The job asks for those and waits for them to be confirmed as it
// did for the first ones: confirmed, it gets its certificate; never confirmed, its manual wait
// runs out, without looking for records nobody was asked to add.
TEST_F(AuthorityStatesTest, ManualRecordsOfAnOrderMadeAgainAreConfirmedAgain)
{
    const struct {
        const char* name;
        bool confirmed_again;
    } cases[] = {
        {"confirmed again", true},
        {"never confirmed again", false},
    };
    ChallTestSrv dns;
    ScopedEnv resolvers("OMBRI_DNS_RESOLVERS", dns.dns_address());
    m_options.timing.manual_pause = 20ms;
    m_options.timing.propagation.poll_interval = 50ms;
    m_options.timing.propagation.deadline = 10s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_state->secrets()->update_secrets({{k_key_name, std::nullopt}, {k_url_name, std::nullopt}}));
        m_options.timing.manual_deadline = c.confirmed_again ? std::chrono::milliseconds(60s) : 2s;
        StandinAnswers answers;
        answers.authorization_status = "pending";
        answers.close_accounts_at = "POST /chall/0";
        AcmeStandin authority(answers);
        ScopedEnv directory("OMBRI_ACME_DIRECTORY_URL", authority.directory_url());
        ScopedEnv root("OMBRI_ACME_CA_FILE", authority.https_root_file().string());
        IssueRequest req = request("a.manual.states.test", {"b.manual.states.test"});
        req.challenge_type = "dns01";
        req.dns_manual = true;
        IssueJob job = job_on_state(*m_state, std::move(req));
        ReportSink sink;
        job.app = &sink;
        // The flag is where the confirmation command finds it, as for a job the issue command started.
        (*m_state->confirm_flags()->lock())[job.job_id] = job.confirm_flag;

        std::vector<json::Json> rounds;
        std::optional<JobStatus> waiting;
        std::vector<std::string> requests_while_waiting;
        std::thread user([&] {
            for (int round = 0; round < 2; ++round) {
                auto announced = sink.wait_for_announcement(static_cast<std::size_t>(round) + 1, 30s);
                if (!announced)
                    return;
                rounds.push_back(announced->at("records"));
                if (round == 1) {
                    // Long enough for a job that took the first confirmation for this one to
                    // trigger the challenges.
                    std::this_thread::sleep_for(500ms);
                    if (auto status = get_job_status(*m_state, job.job_id); status && *status)
                        waiting = **status;
                    requests_while_waiting = authority.requests();
                    if (!c.confirmed_again)
                        return;
                }
                for (const auto& record : rounds.back())
                    dns.set_txt(record.at("recordName").get<std::string>() + ".",
                                record.at("value").get<std::string>());
                EXPECT_TRUE(confirm_txt(*m_state, job.job_id).has_value());
            }
        });
        auto issued = run_issue_flow_with(job, m_options);
        user.join();
        m_state->confirm_flags()->lock()->erase(job.job_id);
        for (const char* name : {"_acme-challenge.a.manual.states.test.", "_acme-challenge.b.manual.states.test."})
            dns.clear_txt(name);
        forget_directory(authority.directory_url());

        ASSERT_EQ(rounds.size(), 2u);
        ASSERT_EQ(rounds[0].size(), 2u);
        ASSERT_EQ(rounds[1].size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(rounds[1][i].at("recordName"), rounds[0][i].at("recordName"));
            EXPECT_NE(rounds[1][i].at("value"), rounds[0][i].at("value"));
        }
        // Waiting, the job shows the new records and has not asked the authority to validate them.
        ASSERT_TRUE(waiting.has_value());
        EXPECT_EQ(waiting->state, JobState::Running);
        EXPECT_EQ(waiting->message, "请添加 2 条 TXT 记录");
        json::Json shown = json::Json::array();
        for (const auto& record : waiting->txt_records)
            shown.push_back(to_json(record));
        EXPECT_EQ(json::dump(shown), json::dump(rounds[1]));
        const auto second_order = std::find(requests_while_waiting.rbegin(), requests_while_waiting.rend(), "POST /order");
        ASSERT_NE(second_order, requests_while_waiting.rend());
        EXPECT_TRUE(std::none_of(requests_while_waiting.rbegin(), second_order,
                                 [](const std::string& r) { return r.starts_with("POST /chall/"); }));
        EXPECT_EQ(count(requests_while_waiting, "POST /order"), 2);

        if (c.confirmed_again) {
            ASSERT_TRUE(issued) << text_of(issued.error());
            EXPECT_EQ(authority.accounts(), 2u);
        } else {
            ASSERT_FALSE(issued);
            EXPECT_EQ(issued.error().code(), ErrorCode::DnsPropagationTimeout) << text_of(issued.error());
            EXPECT_EQ(issued.error().message(), "等待手动添加 TXT 记录超时（10 分钟）");
            EXPECT_EQ(count(authority.requests(), "POST /chall/0"), 1);
        }
    }
}

// A registration canceled while its request is on its way: the key was stored before it went
// out, so the next job finds the account that request made instead of registering another.
TEST_F(AuthorityStatesTest, RegistrationCanceledInFlightKeepsItsKey)
{
    ASSERT_TRUE(m_state->secrets()->update_secrets({{k_key_name, std::nullopt}, {k_url_name, std::nullopt}}));
    StandinAnswers answers;
    answers.registration_answer_delay = 3s;
    AcmeStandin authority(answers);
    {
        ScopedEnv directory("OMBRI_ACME_DIRECTORY_URL", authority.directory_url());
        ScopedEnv root("OMBRI_ACME_CA_FILE", authority.https_root_file().string());
        IssueJob job = job_on_state(*m_state, request("canceled.states.test"));
        std::thread canceler([&] {
            while (authority.accounts() == 0)
                std::this_thread::sleep_for(5ms);
            job.cancel_flag->store(true);
        });
        const auto cancel = job.cancel_flag;
        // As the job runner ends the job's requests at its cancel.
        http::AbortScope abort([cancel] { return cancel->load(); });
        const auto started = std::chrono::steady_clock::now();
        auto issued = run_issue_flow_with(job, m_options);
        canceler.join();
        ASSERT_FALSE(issued);
        EXPECT_TRUE(abort.aborted()) << text_of(issued.error());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    ASSERT_TRUE(secret(k_key_name).has_value());
    forget_directory(authority.directory_url());

    auto next = issue(authority, request("next.states.test"));
    ASSERT_TRUE(next) << text_of(next.error());
    EXPECT_EQ(authority.accounts(), 1u);
    auto record = json::parse(secret(k_url_name).value_or(""));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->value("account", ""), authority.url("/account/1"));
    forget_directory(authority.directory_url());
}

}  // namespace
}  // namespace ombri::test

namespace ombri::test {
namespace {

constexpr const char* k_validation_failed = "域名所有权验证失败";

json::Json challenge_error(const std::string& type, const std::string& detail)
{
    return {{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}, {"status", 400}};
}

// The authority judges the proof as it answers the trigger and keeps the authorization "pending"
// (some do): a challenge it refuses ends the job at once with its reason, after one answer or after
// answers it kept pending with an error; a pending challenge with an error is answered again at
// the poll's pace until it turns valid; one that stays so ends at the bound with the last error
// as a failed validation, as does one that stays pending without an error.
TEST_F(AuthorityStatesTest, TheChallengeItselfTellsHowTheValidationGoes)
{
    const json::Json unreachable = challenge_error("connection", "The server could not connect to validation target");
    const json::Json wrong = challenge_error("incorrectResponse", "The key authorization file does not match");
    const struct {
        const char* name;
        // The decisions of the trigger's answers in turn; the last one stands for every later one.
        std::vector<StandinDecision> decisions;
        bool issued;
        std::string detail;
        // Answers to the challenge: exactly, or at least that many.
        long answers;
        bool at_least;
        // How long the poll may wait.
        std::chrono::milliseconds bound = 60s;
    } cases[] = {
        {"refused at the trigger", {{"invalid", wrong}}, false,
         "Validation failed: Failed: The key authorization file does not match", 1, false},
        {"kept pending, then refused", {{"pending", unreachable}, {"pending", unreachable}, {"invalid", wrong}}, false,
         "Validation failed: Failed: The key authorization file does not match", 3, false},
        {"kept pending, then valid", {{"pending", unreachable}, {"pending", unreachable}, {"valid", nullptr}}, true, "",
         3, false},
        {"pending with an error until the bound", {{"pending", unreachable}}, false,
         "Validation timeout: challenge stayed pending for 1s; last error: urn:ietf:params:acme:error:connection: The "
         "server could not connect to validation target",
         3, true, 1s},
        {"pending without an error until the bound", {{"pending", nullptr}}, false,
         "Validation timeout: challenge stayed pending for 1s", 1, false, 1s},
    };
    for (const auto& c : cases) {
        m_options.timing.poll_timeout = c.bound;
        SCOPED_TRACE(c.name);
        StandinAnswers answers;
        answers.authorization_status = "pending";
        answers.challenge = [&](std::size_t, std::size_t nth) {
            return c.decisions[std::min(nth, c.decisions.size()) - 1];
        };
        AcmeStandin authority(answers);
        ReportSink sink;
        const auto started = std::chrono::steady_clock::now();
        auto issued = issue(authority, request("judged.states.test"), &sink);
        const auto took = std::chrono::steady_clock::now() - started;
        const long triggers = count(authority.requests(), "POST /chall/0");
        if (c.at_least) {
            EXPECT_GE(triggers, c.answers);
            // At the poll's pace, not in a loop.
            EXPECT_LT(triggers, 40);
        } else {
            EXPECT_EQ(triggers, c.answers);
        }
        // The reason the authority gave while it waited is shown with the job's status.
        const bool kept_pending = !c.decisions.front().error.is_null();
        const auto reports = sink.reports();
        EXPECT_EQ(std::any_of(reports.begin(), reports.end(),
                              [](const Report& r) {
                                  return r.message == "等待 Let's Encrypt 验证 judged.states.test…（证书颁发机构暂未"
                                                      "通过：The server could not connect to validation target）";
                              }),
                  kept_pending && c.decisions.front().status == "pending");
        if (c.issued) {
            ASSERT_TRUE(issued) << text_of(issued.error());
        } else {
            ASSERT_FALSE(issued);
            EXPECT_EQ(issued.error().code(), ErrorCode::ValidationFailed) << text_of(issued.error());
            EXPECT_EQ(issued.error().message(), k_validation_failed);
            EXPECT_EQ(issued.error().detail(), c.detail);
        }
        // A refusal ends the job as soon as it is read, long before the bound.
        if (c.detail.starts_with("Validation failed")) {
            EXPECT_LT(took, c.bound / 2);
        }
        forget_directory(authority.directory_url());
    }
}

// The authority answers the trigger busy (a 503 with Retry-After, a 500 error page) and has not
// taken it: the trigger is sent again at the poll's pace, after the pause the answer asks for, and
// the job goes on. Busy until the bound, the job fails saying the authority was busy, never as a
// failed validation of the name.
TEST_F(AuthorityStatesTest, ABusyAnswerToTheTriggerSendsItAgain)
{
    const StandinReply busy = StandinReply::problem(503, "serverInternal", "The service is busy", "1");
    const StandinReply error_page{500, "<html><body>Internal Server Error</body></html>", "text/html", ""};
    // Long enough a pause for the Retry-After it asks for.
    m_options.timing.poll_interval = 2s;
    for (const auto* reply : {&busy, &error_page}) {
        SCOPED_TRACE(reply->status);
        StandinAnswers answers;
        answers.authorization_status = "pending";
        answers.reply = reply_at("POST /chall/0", *reply, [](std::size_t nth) { return nth == 1; });
        AcmeStandin authority(answers);
        const auto started = std::chrono::steady_clock::now();
        auto issued = issue(authority, request("busy.trigger.states.test"));
        ASSERT_TRUE(issued) << text_of(issued.error());
        EXPECT_EQ(count(authority.requests(), "POST /chall/0"), 2);
        if (reply == &busy) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
        }
        forget_directory(authority.directory_url());
    }

    StandinAnswers answers;
    answers.authorization_status = "pending";
    answers.reply = reply_at("POST /chall/0", StandinReply::problem(503, "serverInternal", "The service is busy"));
    AcmeStandin authority(answers);
    m_options.timing.poll_interval = 50ms;
    m_options.timing.poll_timeout = 1s;
    auto issued = issue(authority, request("busy.trigger.states.test"));
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().code(), ErrorCode::AcmeConnection) << text_of(issued.error());
    EXPECT_EQ(issued.error().message(), "证书颁发机构繁忙，未能提交 busy.trigger.states.test 的验证，请稍后重试");
    EXPECT_EQ(issued.error().detail(), "urn:ietf:params:acme:error:serverInternal: The service is busy");
    const long triggers = count(authority.requests(), "POST /chall/0");
    EXPECT_GT(triggers, 2);
    EXPECT_LT(triggers, 40);
    forget_directory(authority.directory_url());
}

// The authority has forgotten every account (its database reset, its CA kept) and answers an
// order signed for the kept account with a failure of its own (500 "{}"): the job asks it once
// whether it knows the key, registers the key again when it does not, and gets its certificate;
// the next job uses the new account without asking. When the authority still knows the key, the
// order's failure is the job's error after that one question.
TEST_F(AuthorityStatesTest, AnAccountTheAuthorityForgotIsRegisteredAgain)
{
    {
        AcmeStandin authority;
        auto first = issue(authority, request("first.forgot.states.test"));
        ASSERT_TRUE(first) << text_of(first.error());
        authority.forget_accounts();
        const std::size_t before = authority.requests().size();
        auto second = issue(authority, request("second.forgot.states.test"));
        ASSERT_TRUE(second) << text_of(second.error());
        auto requests = authority.requests();
        const std::vector<std::string> during(requests.begin() + static_cast<long>(before), requests.end());
        // The question, then the registration.
        EXPECT_EQ(count(during, "POST /account"), 2);
        EXPECT_EQ(count(during, "POST /order"), 2);
        EXPECT_EQ(authority.accounts(), 2u);
        auto record = json::parse(secret(k_url_name).value_or(""));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->value("account", ""), authority.url("/account/2"));

        const std::size_t third_from = authority.requests().size();
        auto third = issue(authority, request("third.forgot.states.test"));
        ASSERT_TRUE(third) << text_of(third.error());
        requests = authority.requests();
        EXPECT_EQ(count({requests.begin() + static_cast<long>(third_from), requests.end()}, "POST /account"), 0);
        forget_directory(authority.directory_url());
    }

    StandinAnswers answers;
    answers.reply = reply_at("POST /order", StandinReply{500, "{}", "application/json", ""},
                             [](std::size_t nth) { return nth >= 2; });
    AcmeStandin authority(answers);
    ASSERT_TRUE(issue(authority, request("first.known.states.test")));
    const std::size_t before = authority.requests().size();
    auto second = issue(authority, request("second.known.states.test"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), ErrorCode::OrderCreate) << text_of(second.error());
    EXPECT_EQ(second.error().message(), "创建订单失败");
    const auto requests = authority.requests();
    const std::vector<std::string> during(requests.begin() + static_cast<long>(before), requests.end());
    EXPECT_EQ(count(during, "POST /account"), 1);
    EXPECT_EQ(count(during, "POST /order"), 1);
    EXPECT_EQ(authority.accounts(), 1u);
    forget_directory(authority.directory_url());
}

}  // namespace
}  // namespace ombri::test
