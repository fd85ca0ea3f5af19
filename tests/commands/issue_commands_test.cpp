/*
 * Tests issue starting and the job commands against a real application state, checking what they
 * answer and what they leave in the job registry, the cancel and confirm flag maps and the
 * job_logs table. The IssueCommands fixture adds helpers that seed failed job rows, certificate
 * rows and DNS provider rows with their secrets. Each start goes through a gated runner that
 * records the job it was handed, so a test can inspect a job while it is still pending. Other
 * tests call the cool-down and duplicate checks directly, or reach the commands through the
 * dispatcher.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "commands/issue_fixture.hpp"
#include "common/time_format.hpp"
#include "common/uuid.hpp"
#include "lib/command_bodies.hpp"
#include "lib/dispatcher.hpp"
#include "support/recording_autostart.hpp"
#include "support/fake_desktop_shell.hpp"
#include "storage/certificates.hpp"
#include "storage/providers.hpp"
#include "storage/settings.hpp"

namespace ombri::test {
namespace {

using std::chrono::seconds;

// Formats the instant s before now as RFC 3339 UTC text, for seeding rows relative to the current
// time.
std::string ago(seconds s)
{
    return format_rfc3339_utc(system_now() - s);
}

struct IssueCommands : IssueTest {
    // Builds an insert for one failed issue job row whose start and finish both lie `before` in
    // the past; a null code becomes SQL NULL instead of a quoted string.
    std::string failed_job(const std::string& target, seconds before, const char* code = "ERR_VALIDATION_FAILED")
    {
        return fmt::format(
            "INSERT INTO job_logs (job_type, target, status, error_code, started_at, finished_at) "
            "VALUES ('issue', '{}', 'failed', {}, '{}', '{}');",
            target, code ? fmt::format("'{}'", code) : "NULL", ago(before), ago(before));
    }

    // Inserts a certificate row for the given name, directory, status and expiry, with fixed
    // placeholder paths and an issue time of now. It returns 0 after a failed expectation if the
    // insert fails.
    std::int64_t certificate(const std::string& domain, const std::string& directory, CertificateStatus status,
                             SystemTime expires)
    {
        CertificateRecord record;
        record.domain = domain;
        record.challenge_type = "http01";
        record.directory = directory;
        record.status = status;
        record.cert_chain_path = "/c";
        record.private_key_path = "/k";
        record.issued_at = format_rfc3339_utc(system_now());
        record.expires_at = format_rfc3339_utc(expires);
        // The database lock is held only for the insert, so this helper must not be called while
        // another database lock is held in the same scope.
        auto db = state->db()->lock();
        auto id = insert_certificate_record(*db, record);
        EXPECT_TRUE(id.has_value());
        return id ? *id : 0;
    }

    // Stores secret_text under a fresh reference and then inserts a provider row that points to
    // it. A secret of "{}" gives a provider whose stored secret lacks the token the start needs.
    std::int64_t provider(ProviderKind kind, const std::string& secret_text)
    {
        // A fresh UUID per call keeps two providers from sharing one secret entry.
        const std::string ref = "dns_provider:" + uuid_v4();
        EXPECT_TRUE(state->secrets()->set_secret(ref, secret_text).has_value());
        auto db = state->db()->lock();
        auto id = insert_provider_record(*db, kind, "label", "{}", ref);
        EXPECT_TRUE(id.has_value());
        return id ? *id : 0;
    }

    // Checks that a refused start left no job, no cancel or confirm flag and no extra job_logs row
    // beyond the expected count.
    void expect_nothing_left(std::size_t job_logs)
    {
        EXPECT_EQ(job_count(), 0u);
        EXPECT_EQ(cancel_count(), 0u);
        EXPECT_EQ(confirm_count(), 0u);
        EXPECT_EQ(query("SELECT COUNT(*) FROM job_logs"), std::to_string(job_logs));
        // Waiting for the run time to go idle first means that any job wrongly handed to the
        // runner has already been recorded in `seen` before it is checked.
        runtime.wait_idle();
        EXPECT_TRUE(seen.empty());
    }
};

// Each case meets the refusal of one step while the later steps would refuse too, so the
// order of the checks decides the answer.
struct RefusalCase {
    const char* name;
    ErrorCode code;
    const char* message;
};

// Runs the refusal table against shared seed data. The seeded row is why each case ends with
// exactly one job_logs row.
TEST_F(IssueCommands, RefusalsComeInTheirOrderAndLeaveNothingBehind)
{
    // A failure for shop.test 60 s ago, a valid duplicate of *.shop.test, and a valid duplicate
    // of dup.test.
    sql(failed_job("shop.test", seconds(60)));
    // Ninety days keeps both seeded certificates well beyond the 30-day limit, so they count as
    // valid duplicates.
    const auto in_90_days = system_now() + std::chrono::hours(24 * 90);
    certificate("*.wild.test", "staging", CertificateStatus::Issued, in_90_days);
    const std::int64_t dup_id = certificate("dup.test", "staging", CertificateStatus::Issued, in_90_days);
    // Its secret has no token, so the provider check fails at the secret step.
    const std::int64_t empty_secret = provider(ProviderKind::Cloudflare, "{}");
    const std::int64_t unknown_kind = provider(ProviderKind::Cloudflare, R"({"api_token":"tok"})");
    // Rewriting the kind directly in SQL creates a provider kind that the insert helper could not
    // produce.
    sql(fmt::format("UPDATE dns_providers SET kind='route53' WHERE id={}", unknown_kind));

    struct Row {
        RefusalCase expect;
        IssueRequest req;
        std::optional<std::int64_t> cert_id;
        std::optional<std::string> detail;
    };
    // Copies the request so that a table row can set its own contact address without touching the
    // shared builder.
    auto with_email = [](IssueRequest r, const char* email) {
        r.contact_email = email;
        return r;
    };
    // Builds an http_request for the domain and then sets the challenge, the extra names and the
    // provider; the contact address stays the builder's valid one.
    auto req = [](const char* domain, const char* challenge, std::vector<std::string> alts = {},
                  std::optional<std::int64_t> provider_id = std::nullopt) {
        IssueRequest r = http_request(domain);
        r.challenge_type = challenge;
        r.alt_names = std::move(alts);
        r.provider_id = provider_id;
        return r;
    };
    // The seeded failure is 60 s old against the ten-minute cool-down, which leaves 540 s, so the
    // detail names 9 minutes. The renewal of dup_id passes the duplicate test and stops at the
    // provider step because no provider is chosen.
    const Row rows[] = {
        {{"main name before the cool-down", ErrorCode::InvalidDomain, "域名至少包含两级，如 example.com"},
         req("localhost", "http01"), {}, {}},
        {{"further wildcard before the cool-down", ErrorCode::InvalidDomain,
          "多域名证书不支持通配符（请使用 *. 主域名申请）"},
         req("shop.test", "http01", {"*.other.test"}), {}, {}},
        {{"covered name before the challenge", ErrorCode::InvalidDomain,
          "a.wild.test 已被通配符 *.wild.test 覆盖，无需重复添加"},
         req("*.wild.test", "http01", {"a.wild.test"}), {}, {}},
        {{"address before the cool-down", ErrorCode::InvalidSetting, "邮箱格式不正确"},
         with_email(req("shop.test", "http01"), "not-an-email"), {}, {}},
        {{"wildcard challenge before the duplicate", ErrorCode::ChallengeUnsupported, "通配符证书只能使用 DNS 验证"},
         req("*.wild.test", "http01"), {}, {}},
        {{"cool-down before the provider", ErrorCode::CoolDown, "申请过于频繁，请 10 分钟后再试"},
         req("shop.test", "dns01"), {}, "请 9 分钟后再试"},
        {{"cool-down for renewals too", ErrorCode::CoolDown, "申请过于频繁，请 10 分钟后再试"},
         req("shop.test", "http01"), 99, "请 9 分钟后再试"},
        {{"duplicate before the provider", ErrorCode::DuplicateCert,
          "该域名已有有效证书（距到期超过 30 天），可直接对现有证书执行续期"},
         req("dup.test", "dns01"), {}, fmt::format("cert_id={}", dup_id)},
        {{"a renewal is no duplicate", ErrorCode::DnsProviderApi, "请选择 DNS 服务商"},
         req("dup.test", "dns01"), dup_id, {}},
        {{"unknown provider", ErrorCode::DnsProviderApi, "DNS 服务商不存在"}, req("new.test", "dns01", {}, 4242), {},
         {}},
        {{"provider without its secret", ErrorCode::DnsProviderAuth,
          "密钥存储中未找到 Cloudflare Token（可能之前保存失败），请编辑该服务商并重新填写后保存"},
         req("new.test", "dns01", {}, empty_secret), {}, {}},
        {{"provider of a kind this version does not know", ErrorCode::InvalidSetting,
          "未知的 DNS 服务商类型: route53"},
         req("new.test", "dns01", {}, unknown_kind), {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expect.name);
        // Every case is refused, so the seeded failure must remain the only job_logs row and
        // nothing may be registered.
        auto started = start(row.req, row.cert_id);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().code(), row.expect.code);
        EXPECT_EQ(started.error().message(), row.expect.message);
        EXPECT_EQ(started.error().detail(), row.detail);
        expect_nothing_left(1);
    }
}

// Provider 4242 does not exist, yet manual DNS and HTTP starts both succeed, and neither job
// reaches the runner with a provider.
TEST_F(IssueCommands, ProviderIsNotLookedAtWithoutAutomaticDns)
{
    IssueRequest manual = http_request("manual.test");
    manual.challenge_type = "dns01";
    manual.dns_manual = true;
    manual.provider_id = 4242;
    IssueRequest http = http_request("http.test");
    http.provider_id = 4242;
    for (auto& req : {manual, http}) {
        SCOPED_TRACE(req.domain);
        ASSERT_TRUE(start(req).has_value());
    }
    // The runner records its job on a run-time worker, so the test polls until both jobs appear.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen_mutex);
        return seen.size() == 2;
    }));
    std::lock_guard lock(seen_mutex);
    for (const auto& job : seen)
        EXPECT_FALSE(job.has_provider);
}

// The domain is trimmed and lower-cased, the extra names are lower-cased, and a contact address of
// only spaces is replaced by the stored setting.
TEST_F(IssueCommands, StartRegistersTheJobAndHandsItToTheRunner)
{
    {
        auto db = state->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, "contact_email", "stored@shop.test").has_value());
    }
    IssueRequest req = http_request("  Shop.TEST ");
    req.alt_names = {"WWW.shop.test"};
    req.contact_email = "   ";
    auto started = start(req);
    ASSERT_TRUE(started.has_value()) << started.error().to_text();
    const std::string& id = *started;
    // A 36-character id with '4' at index 14 matches the layout of a version 4 UUID.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');

    auto status = status_of(id);
    ASSERT_TRUE(status);
    // The gated runner has not finished, so the status still shows the values the start set:
    // pending, InputValidated and 2 percent.
    EXPECT_EQ(json::dump(to_json(*status)),
              fmt::format(R"({{"job_id":"{}","state":"pending","stage":"InputValidated","percent":2,)"
                          R"("message":"任务已创建","domain":"shop.test"}})",
                          id));
    EXPECT_EQ(cancel_count(), 1u);
    EXPECT_EQ(confirm_count(), 1u);
    // The start writes its job_logs row as running before the runner ends the job.
    EXPECT_EQ(query("SELECT job_type || '|' || target || '|' || status FROM job_logs"), "issue|shop.test|running");
    EXPECT_TRUE(log_has(fmt::format(
        "issue started: job={} domain=shop.test challenge=http01 directory=staging dns_manual=false renew=false", id)));

    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen_mutex);
        return !seen.empty();
    }));
    std::lock_guard lock(seen_mutex);
    const SeenJob& job = seen.front();
    EXPECT_EQ(job.job_id, id);
    EXPECT_EQ(job.request.domain, "shop.test");
    EXPECT_EQ(job.request.alt_names, std::vector<std::string>{"www.shop.test"});
    EXPECT_EQ(job.request.contact_email, "stored@shop.test");
    EXPECT_EQ(job.cert_id, std::nullopt);
    EXPECT_EQ(std::to_string(job.job_log_id), query("SELECT id FROM job_logs"));
    EXPECT_EQ(job.certs_dir, state->certs_dir());
    // The runner must hold the same flag objects that the maps store, or cancel and confirm would
    // never reach the running job.
    EXPECT_EQ(job.cancel_flag, state->cancel_flags()->lock()->at(id));
    EXPECT_EQ(job.confirm_flag, state->confirm_flags()->lock()->at(id));
}

// Only a blank address falls back to the stored setting; a non-blank one is carried untrimmed.
TEST_F(IssueCommands, ContactEmailFallsBackOnlyWhenBlank)
{
    struct Row {
        const char* domain;
        const char* given;
        // The setting is written once and stays for the later rows, so row c has a stored value to
        // ignore.
        const char* stored;  // null: no setting
        const char* carried;
    } rows[] = {
        {"a.test", "   ", nullptr, ""},
        {"b.test", "", "me@shop.test", "me@shop.test"},
        {"c.test", " you@shop.test ", "me@shop.test", " you@shop.test "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.domain);
        if (row.stored) {
            auto db = state->db()->lock();
            ASSERT_TRUE(put_setting_value(*db, "contact_email", row.stored).has_value());
        }
        IssueRequest req = http_request(row.domain);
        req.contact_email = row.given;
        // Every row renews certificate 10, which is why the previous job has to be marked as ended
        // first.
        auto renewal = start(req, 10);
        ASSERT_TRUE(renewal.has_value());
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(seen_mutex);
            return !seen.empty() && seen.back().job_id == *renewal;
        }));
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(seen.back().request.contact_email, row.carried);
        EXPECT_EQ(seen.back().cert_id, 10);
        // Let the next renewal of certificate 10 pass the running-job test.
        state->jobs()->lock()->at(*renewal).state = JobState::Completed;
    }
    // Only the last row's line is checked, and it shows renew=true for a start that has a
    // certificate id.
    EXPECT_TRUE(log_has(fmt::format(
        "issue started: job={} domain=c.test challenge=http01 directory=staging dns_manual=false renew=true",
        seen.back().job_id)));
}

// The first job renews certificate 7 for shop.test. Each refused second start must leave the first
// job's status, flags and row untouched.
TEST_F(IssueCommands, RunningJobsRefuseASecondStartAndTheRefusalRemovesOnlyItsOwnFlags)
{
    auto first = start(http_request("shop.test"), 7);
    ASSERT_TRUE(first.has_value());
    const JobStatus before = *status_of(*first);

    struct Row {
        const char* name;
        IssueRequest req;
        std::optional<std::int64_t> cert_id;
        const char* message;
    } rows[] = {
        {"same name", http_request("shop.test"), {}, "该域名已有申请/续期任务进行中，请稍候"},
        {"same certificate", http_request("other.test"), 7, "该证书正在续期中，请稍候"},
        {"renewal of another certificate with the same name", http_request("SHOP.test"), 8,
         "该域名已有申请/续期任务进行中，请稍候"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto second = start(row.req, row.cert_id);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().code(), ErrorCode::DuplicateCert);
        EXPECT_EQ(second.error().message(), row.message);
        EXPECT_EQ(job_count(), 1u);
        EXPECT_EQ(cancel_count(), 1u);
        EXPECT_EQ(confirm_count(), 1u);
        EXPECT_EQ(status_of(*first), before);
        EXPECT_EQ(query("SELECT COUNT(*) FROM job_logs"), "1");
    }

    // Running counts like pending; a finished job no longer blocks, though its record stays.
    state->jobs()->lock()->at(*first).state = JobState::Running;
    // A running job blocks just as a pending one does.
    EXPECT_FALSE(start(http_request("shop.test")).has_value());
    state->jobs()->lock()->at(*first).state = JobState::Failed;
    // Once the first job is failed, the same renewal starts again, and the registry keeps both
    // records.
    auto third = start(http_request("shop.test"), 7);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(job_count(), 2u);
}

// Eight threads are released at once by a gate and all start the same name; exactly one may
// register a job.
TEST_F(IssueCommands, RacingStartsForOneNameRegisterOneJob)
{
    constexpr int k_threads = 8;
    // Each slot starts as an Internal "unset" error, so a thread that never wrote its result fails
    // the message check below.
    std::vector<Result<std::string>> results(k_threads, unexpected(BackendError(ErrorCode::Internal, "unset")));
    Gate go;
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back([&, i] {
            go.wait();
            results[i] = start(http_request("race.test"));
        });
    go.open();
    for (auto& t : threads)
        t.join();

    int started = 0;
    for (const auto& r : results) {
        if (r) {
            ++started;
            continue;
        }
        EXPECT_EQ(r.error().message(), "该域名已有申请/续期任务进行中，请稍候");
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(job_count(), 1u);
    EXPECT_EQ(cancel_count(), 1u);
    EXPECT_EQ(confirm_count(), 1u);
    EXPECT_EQ(query("SELECT COUNT(*) FROM job_logs"), "1");
}

// A trigger makes every insert into job_logs fail, so the start has to undo its registration and
// its flags.
TEST_F(IssueCommands, UnwritableJobLogRemovesTheRegistration)
{
    sql("CREATE TRIGGER refuse_job_log BEFORE INSERT ON job_logs BEGIN SELECT RAISE(ABORT, 'job log refused'); END;");
    auto started = start(http_request("shop.test"));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code(), ErrorCode::Db);
    EXPECT_EQ(started.error().message(), "数据库操作失败");
    ASSERT_TRUE(started.error().detail());
    // The SQLite error text from the trigger is carried in the error detail.
    EXPECT_NE(started.error().detail()->find("job log refused"), std::string::npos);
    expect_nothing_left(0);
}

// The cool-down judged at a fixed instant against rows finished before it.
TEST_F(IssueCommands, CoolDownCountsOnlyTheFailuresThatStartIt)
{
    // One fixed instant is used both to date the rows and to run the check, so the elapsed times
    // are exact and the minutes in the detail are deterministic.
    const SystemTime now = system_now();
    auto at = [&](seconds before) { return format_rfc3339_utc(now - before); };
    // An empty finish string becomes SQL NULL. The same text is also written as the start time,
    // even when it is not a date.
    auto row = [&](const char* target, const char* status, const char* code, const std::string& finished) {
        return fmt::format(
            "INSERT INTO job_logs (job_type, target, status, error_code, started_at, finished_at) "
            "VALUES ('issue', '{}', '{}', {}, '{}', {});",
            target, status, code ? fmt::format("'{}'", code) : "NULL", finished,
            finished.empty() ? "NULL" : fmt::format("'{}'", finished));
    };
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        bool refused;
        // The time left, in whole minutes rounded up.
        const char* detail = nullptr;
    };
    // The window is 600 s: 60 s ago leaves 540 s, so 9 minutes; 59 s ago leaves 541 s, rounded up
    // to 10; 599 s leaves 1. A finish 3600 s in the future leaves 4200 s, so 70 minutes.
    const Case cases[] = {
        {"599 s ago", {row("shop.test", "failed", "ERR_VALIDATION_FAILED", at(seconds(599)))}, true, "请 1 分钟后再试"},
        {"a minute ago", {row("shop.test", "failed", "ERR_VALIDATION_FAILED", at(seconds(60)))}, true, "请 9 分钟后再试"},
        {"61 s ago", {row("shop.test", "failed", "ERR_VALIDATION_FAILED", at(seconds(61)))}, true, "请 9 分钟后再试"},
        {"59 s ago", {row("shop.test", "failed", "ERR_VALIDATION_FAILED", at(seconds(59)))}, true, "请 10 分钟后再试"},
        {"600 s ago", {row("shop.test", "failed", "ERR_VALIDATION_FAILED", at(seconds(600)))}, false},
        {"no code", {row("shop.test", "failed", nullptr, at(seconds(10)))}, true, "请 10 分钟后再试"},
        {"in the future", {row("shop.test", "failed", "ERR_INTERNAL", at(seconds(-3600)))}, true, "请 70 分钟后再试"},
        {"not a date", {row("shop.test", "failed", "ERR_INTERNAL", "yesterday")}, false},
        {"canceled", {row("shop.test", "canceled", "ERR_CANCELED", at(seconds(10)))}, false},
        {"other name", {row("*.shop.test", "failed", "ERR_INTERNAL", at(seconds(10)))}, false},
        {"propagation time-out", {row("shop.test", "failed", "ERR_DNS_PROPAGATION_TIMEOUT", at(seconds(60)))}, false},
        {"order create", {row("shop.test", "failed", "ERR_ORDER_CREATE", at(seconds(60)))}, false},
        {"privilege", {row("shop.test", "failed", "ERR_HTTP01_PRIVILEGE", at(seconds(60)))}, false},
        {"port busy", {row("shop.test", "failed", "ERR_HTTP01_PORT_BUSY", at(seconds(60)))}, false},
        {"exempt newest, counting older",
         {row("shop.test", "failed", "ERR_VALIDATION_FAILED", at(seconds(300))),
          row("shop.test", "failed", "ERR_HTTP01_PORT_BUSY", at(seconds(60)))},
         true,
         "请 5 分钟后再试"},
        {"old newest hides a recent older row",
         {row("shop.test", "failed", "ERR_VALIDATION_FAILED", at(seconds(60))),
          row("shop.test", "failed", "ERR_VALIDATION_FAILED", at(seconds(900)))},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows from the previous case are cleared, so each case is judged only on its own rows.
        sql("DELETE FROM job_logs;");
        for (const auto& r : c.rows)
            sql(r);
        auto db = state->db()->lock();
        auto checked = check_issue_cooldown(*db, "shop.test", now);
        EXPECT_EQ(checked.has_value(), !c.refused);
        if (!checked) {
            EXPECT_EQ(checked.error().code(), ErrorCode::CoolDown);
            EXPECT_EQ(checked.error().message(), "申请过于频繁，请 10 分钟后再试");
            EXPECT_EQ(checked.error().detail(), c.detail);
        }
    }
}

// Only the newest row for the name in the staging directory is looked at, and it must be Issued
// with at least 31 days left.
TEST_F(IssueCommands, DuplicateNeedsTheNewestIssuedRowWithMoreThanThirtyDaysLeft)
{
    const SystemTime now = system_now();
    const auto day = std::chrono::hours(24);
    struct Cert {
        const char* directory;
        CertificateStatus status;
        SystemTime expires;
    };
    struct Case {
        const char* name;
        std::vector<Cert> certs;  // inserted in order: the last is the newest
        bool duplicate;
    };
    const Case cases[] = {
        {"31 days left", {{"staging", CertificateStatus::Issued, now + 31 * day}}, true},
        {"one second short of 31 days",
         {{"staging", CertificateStatus::Issued, now + 31 * day - seconds(1)}},
         false},
        {"30 days 23 hours", {{"staging", CertificateStatus::Issued, now + 30 * day + std::chrono::hours(23)}}, false},
        {"newest failed hides an older issued",
         {{"staging", CertificateStatus::Issued, now + 90 * day}, {"staging", CertificateStatus::Failed, now + 90 * day}},
         false},
        {"newest renewing", {{"staging", CertificateStatus::Renewing, now + 90 * day}}, false},
        {"other directory", {{"production", CertificateStatus::Issued, now + 90 * day}}, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM certificates;");
        std::int64_t last = 0;
        for (const auto& cert : c.certs)
            last = certificate("shop.test", cert.directory, cert.status, cert.expires);
        auto db = state->db()->lock();
        // The check itself succeeds in every case; only whether a certificate id comes back
        // differs.
        auto found = find_duplicate_certificate(*db, "shop.test", "staging", now);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->has_value(), c.duplicate);
        if (c.duplicate) {
            // The duplicate found is the row inserted last.
            EXPECT_EQ(**found, last);
        }
    }
}

// The name is matched exactly as given: no trimming and no case folding.
TEST_F(IssueCommands, CheckDuplicateComparesTheNameAsGiven)
{
    const SystemTime in_90_days = system_now() + std::chrono::hours(24 * 90);
    const std::int64_t staging = certificate("shop.test", "staging", CertificateStatus::Issued, in_90_days);
    const std::int64_t production = certificate("prod.test", "production", CertificateStatus::Issued, in_90_days);
    struct Case {
        const char* domain;
        // With no directory given, only the staging certificate is found, so the production one is
        // found only when its directory is named.
        std::optional<std::string> directory;
        std::string json;
    } cases[] = {
        {"shop.test", std::nullopt, fmt::format(R"({{"duplicate":true,"certId":{}}})", staging)},
        {"shop.test", "staging", fmt::format(R"({{"duplicate":true,"certId":{}}})", staging)},
        {"SHOP.test", std::nullopt, R"({"duplicate":false,"certId":null})"},
        {" shop.test", std::nullopt, R"({"duplicate":false,"certId":null})"},
        {"prod.test", std::nullopt, R"({"duplicate":false,"certId":null})"},
        {"prod.test", "production", fmt::format(R"({{"duplicate":true,"certId":{}}})", production)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        auto checked = check_duplicate(*state, c.domain, c.directory);
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(json::dump(to_json(*checked)), c.json);
    }
}

// Unknown job ids give no status, cancel and confirm still succeed, and nothing is logged.
TEST_F(IssueCommands, JobCommandsOnUnknownIdsSucceedQuietly)
{
    clear_logs();
    EXPECT_EQ(status_of("no-such-job"), std::nullopt);
    EXPECT_TRUE(cancel_issue(*state, "no-such-job").has_value());
    EXPECT_TRUE(confirm_txt(*state, "no-such-job").has_value());
    EXPECT_TRUE(get_logs(1000).empty());
}

TEST_F(IssueCommands, CancelAndConfirmSetTheJobsFlags)
{
    auto id = start(http_request("shop.test"));
    ASSERT_TRUE(id.has_value());
    // The flags are taken before the commands run, so these pointers observe what the commands
    // set.
    auto cancel = state->cancel_flags()->lock()->at(*id);
    auto confirm = state->confirm_flags()->lock()->at(*id);
    clear_logs();
    ASSERT_TRUE(confirm_txt(*state, *id).has_value());
    EXPECT_TRUE(confirm->load());
    EXPECT_FALSE(cancel->load());
    ASSERT_TRUE(cancel_issue(*state, *id).has_value());
    // A repeated cancel also succeeds and logs its own line again.
    ASSERT_TRUE(cancel_issue(*state, *id).has_value());
    EXPECT_TRUE(cancel->load());
    std::vector<std::string> lines;
    for (const auto& entry : get_logs(10))
        lines.push_back(entry.msg);
    const std::string cancel_line = "issue canceled: job=" + *id;
    // The log lines come newest first, so the confirm line, written first, comes last.
    EXPECT_EQ(lines, (std::vector<std::string>{cancel_line, cancel_line, "dns manual confirmed: job=" + *id}));
}

// Through the command table, as the page calls them. No runner is set, so the started job
// ends at once as an internal failure.
TEST_F(IssueCommands, CommandsAnswerThroughTheDispatcher)
{
    FakeDesktopShell shell;
    ReplyLog replies;
    // With no runner set, the started job ends at once as an internal failure; the previous runner
    // is put back at the end.
    IssueJobRunner previous = set_issue_job_runner(nullptr);
    Dispatcher dispatcher(command_bodies(std::make_shared<test::RecordingAutostart>()), shell, runtime);
    dispatcher.set_state(state);
    // Sends one command and waits for one more reply than before, then returns that newest reply.
    auto call = [&](const char* name, const char* payload) {
        const std::size_t before = replies.answers().size();
        EXPECT_TRUE(dispatcher.dispatch_command(make_call(name, *json::parse(payload), replies)));
        replies.wait_for(before + 1);
        return replies.answers().back();
    };
    using Outcome = platform::CommandReply::Outcome;

    auto started = call("start_issue", R"({"req":{"domain":"Shop.test","challenge_type":"http01","contact_email":""}})");
    ASSERT_EQ(started.outcome, Outcome::Resolved);
    ASSERT_TRUE(started.value.is_string());
    const std::string id = started.value.get<std::string>();
    // Waiting for idle lets the failed job finish before its status is read.
    runtime.wait_idle();
    auto status = call("get_job_status", fmt::format(R"({{"jobId":"{}"}})", id).c_str());
    EXPECT_EQ(status.outcome, Outcome::Resolved);
    EXPECT_EQ(status.value.value("state", ""), "failed");
    EXPECT_EQ(status.value.value("error_code", ""), "ERR_INTERNAL");
    // The finished job sends two shell events, and the first of them is the job-finished event.
    ASSERT_EQ(shell.events().size(), 2u);
    EXPECT_EQ(shell.events()[0].name, "acme://job-finished");

    // A wildcard with the http01 challenge is rejected, and the reply carries the error code text
    // and the message.
    auto refused = call("start_issue", R"({"req":{"domain":"*.shop.test","challenge_type":"http01","contact_email":""}})");
    EXPECT_EQ(refused.outcome, Outcome::Rejected);
    EXPECT_EQ(json::dump(refused.value),
              R"({"code":"ERR_CHALLENGE_UNSUPPORTED","message":"通配符证书只能使用 DNS 验证"})");

    EXPECT_TRUE(call("get_job_status", R"({"jobId":"nope"})").value.is_null());
    EXPECT_EQ(call("cancel_issue", R"({"jobId":"nope"})").outcome, Outcome::Resolved);
    EXPECT_EQ(call("confirm_txt", R"({"jobId":"nope"})").outcome, Outcome::Resolved);
    EXPECT_EQ(json::dump(call("check_duplicate", R"({"domain":"shop.test","directory":null})").value),
              R"({"duplicate":false,"certId":null})");
    set_issue_job_runner(std::move(previous));
}

}  // namespace
}  // namespace ombri::test

namespace ombri::test {
namespace {

// A job log that an earlier release never trimmed: the first job's start writes its row and
// answers without trimming it; the trim runs on a worker of the run time, in steps, and deletes
// only the rows of ended jobs beyond the bound.
TEST_F(IssueTest, AnOldJobLogIsTrimmedOnAWorkerNotByTheStart)
{
    // 200,000 rows, of which every 1,000th is running, gives 200 old rows that must survive the
    // trim.
    constexpr std::int64_t rows = 200'000;
    // Every 1,000th an older job of this run that has not ended.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
        ") INSERT INTO job_logs (job_type, target, status, error_code, finished_at) "
        "SELECT 'issue', 'old' || i || '.example', CASE WHEN i % 1000 = 0 THEN 'running' ELSE 'failed' END, "
        "'ERR_VALIDATION_FAILED', 'T0' FROM n");
    // Every worker busy: whatever the start hands to the run time waits.
    Gate workers;
    std::atomic<int> held{0};
    // The run time has two workers, and holding both means any trim the start hands off cannot run
    // yet.
    for (int i = 0; i < 2; ++i)
        runtime.spawn([&] {
            ++held;
            workers.wait();
        });
    ASSERT_TRUE(eventually([&] { return held == 2; }));

    ASSERT_TRUE(start(http_request("new.example")).has_value());
    // The count is one more than the seed, which shows the start added its row without trimming.
    EXPECT_EQ(query("SELECT count(*) FROM job_logs"), std::to_string(rows + 1));

    workers.open();
    // Opening the gate lets the gated runner complete the new job, so its row ends as completed.
    gate.open();
    runtime.wait_idle();
    const std::int64_t old_running = rows / 1000;
    EXPECT_EQ(query("SELECT count(*) FROM job_logs WHERE status='running' AND target LIKE 'old%'"),
              std::to_string(old_running));
    // The final count depends on k_kept_job_logs and the 200 unended old rows, which are kept
    // beyond the bound.
    EXPECT_EQ(query("SELECT count(*) FROM job_logs"), std::to_string(k_kept_job_logs + old_running - 5));
    EXPECT_EQ(query("SELECT status FROM job_logs WHERE target='new.example'"), "completed");
}

}  // namespace
}  // namespace ombri::test
