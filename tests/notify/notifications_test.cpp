#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/renewal.hpp"
#include "commands/renewal_fixture.hpp"
#include "notify/notifications.hpp"
#include "notify/renewal_notices.hpp"
#include "support/recording_notifier.hpp"

namespace ombri::test {
namespace {

using std::chrono::seconds;
constexpr seconds k_day{86'400};

struct Notices : RenewalFixture {
    InstalledNotifier notifier;

    std::vector<std::pair<std::string, json::Json>> renewal_events()
    {
        std::vector<std::pair<std::string, json::Json>> out;
        for (auto& e : sink.events())
            if (e.first.rfind("renewal://", 0) == 0)
                out.push_back(e);
        return out;
    }
    void remind(SystemTime at) { send_expiry_reminders(sink, *state, at); }
};

TEST(ReminderLevel, Boundaries)
{
    const SystemTime now = *parse_rfc3339("2026-06-01T00:00:00+00:00");
    struct Case {
        seconds left;
        std::optional<std::string_view> level;
    };
    const Case cases[] = {
        {seconds(-1), "expired"},      {seconds(0), "1"},          {seconds(172'799), "1"},
        {seconds(172'800), "7"},       {seconds(691'199), "7"},    {seconds(691'200), "30"},
        {seconds(2'678'399), "30"},    {seconds(2'678'400), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.count());
        EXPECT_EQ(reminder_level(now + c.left, now), c.level);
    }
}

TEST(ReminderBody, NamesPart)
{
    EXPECT_EQ(reminder_body("7", {"a.example.com", "b.example.com", "c.example.com", "d.example.com", "e.example.com"}),
              "5 张证书将在 7 天内到期：a.example.com、b.example.com、c.example.com 等 5 张");
    EXPECT_EQ(reminder_body("30", {"a.test"}), "1 张证书将在 30 天内到期：a.test");
    EXPECT_EQ(reminder_body("expired", {"a.test", "b.test"}), "2 张证书已过期：a.test、b.test，请立即处理");
}

// The notices tell a Chinese name as typed.
TEST(NoticeBodies, NameCertificatesAsTyped)
{
    const std::string ascii = "xn--czrs0t.walk.test";
    RenewalPassTally both;
    both.renewed = 2;
    both.renewed_domain = ascii;
    both.renewed_expires_at = "2026-09-01T00:00:00+00:00";
    RenewalPassTally mixed = both;
    mixed.failed = 1;
    mixed.failed_domain = ascii;
    mixed.failed_message = "busy";
    const std::string bodies[] = {
        renew_failed_body(ascii, "busy", std::nullopt),
        renew_failures_body(3, ascii, "busy", std::nullopt),
        renew_success_body(ascii, "2026-09-01T00:00:00+00:00"),
        *renewal_pass_body(both),
        *renewal_pass_body(mixed),
        reminder_body("7", {ascii, "a.test"}),
    };
    for (const auto& body : bodies) {
        EXPECT_NE(body.find("商店.walk.test"), std::string::npos) << body;
        EXPECT_EQ(body.find("xn--"), std::string::npos) << body;
    }
}

TEST(CheckSummary, TextsAndCounts)
{
    auto r = [](RenewalOutcome outcome, std::string message) { return RenewalResult{1, "d", outcome, std::move(message)}; };
    const auto started = RenewalOutcome::started, manual = RenewalOutcome::manual_dns, busy = RenewalOutcome::busy,
               failed = RenewalOutcome::failed;
    struct Case {
        const char* name;
        std::vector<RenewalResult> results;
        std::string summary;
        CheckCounts counts;
    };
    const Case cases[] = {
        {"none", {}, "检查完成：所有证书均未到期，无需续期", {0, 0, 0}},
        {"mixed",
         {r(started, std::string(k_started_outcome)), r(started, std::string(k_started_outcome)),
          r(manual, std::string(k_manual_dns_outcome)), r(busy, std::string(k_busy_outcome)),
          r(failed, "申请过于频繁，请 10 分钟后再试")},
         "检查完成：2 张已触发续期，1 张失败（详见日志）",
         {2, 1, 2}},
        {"manual only", {r(manual, std::string(k_manual_dns_outcome)), r(manual, std::string(k_manual_dns_outcome))},
         "检查完成：已为 0 张证书触发续期",
         {0, 0, 2}},
        {"busy domain refusal", {r(busy, "该域名已有申请/续期任务进行中，请稍候")}, "检查完成：已为 0 张证书触发续期", {0, 0, 1}},
        // Counted by kind: the words of a message move no result from one count to another.
        {"failure whose text reads like a busy one", {r(failed, "备份导入进行中")},
         "检查完成：0 张已触发续期，1 张失败（详见日志）",
         {0, 1, 0}},
        {"start whose text reads like manual DNS", {r(started, "手动 DNS")}, "检查完成：已为 1 张证书触发续期", {1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto counts = count_check_results(c.results);
        EXPECT_EQ(counts.triggered, c.counts.triggered);
        EXPECT_EQ(counts.failed, c.counts.failed);
        EXPECT_EQ(counts.skipped, c.counts.skipped);
        EXPECT_EQ(check_summary(c.results, counts), c.summary);
    }
    // Nothing newly due while the renewals of an earlier check still run or wait.
    EXPECT_EQ(check_summary({}, CheckCounts{}, 16), "检查完成：16 张证书正在续期或等待续期");
    EXPECT_EQ(check_summary({r(started, std::string(k_started_outcome))}, CheckCounts{1, 0, 0}, 16),
              "检查完成：已为 1 张证书触发续期");
}

TEST_F(Notices, CheckNoticesSendTheEventAndNotifyUnlessSilent)
{
    std::vector<RenewalResult> results{{1, "a", RenewalOutcome::started, std::string(k_started_outcome)}};
    send_check_result_notice(sink, results, true);
    EXPECT_TRUE(notifier->shown().empty());
    send_check_result_notice(sink, results, false);
    send_check_failed_notice(sink, "数据库操作失败", false);
    EXPECT_EQ(notifier->bodies(), (std::vector<std::string>{"检查完成：已为 1 张证书触发续期", "续期检查失败：数据库操作失败"}));
    EXPECT_EQ(notifier->shown()[0].title, "Ombri 免费SSL证书管理工具");
    auto events = renewal_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, "renewal://check-done");
    EXPECT_EQ(json::dump(events[0].second),
              R"({"summary":"检查完成：已为 1 张证书触发续期","triggered":1,"failed":0,"skipped":0})");
    EXPECT_EQ(json::dump(events[2].second),
              R"({"summary":"续期检查失败：数据库操作失败","triggered":0,"failed":0,"skipped":0})");
    EXPECT_TRUE(log_has("manual renewal check: triggered=1 failed=0 skipped=0"));
}

TEST_F(Notices, RenewalNoticesFollowTheirGates)
{
    send_renew_failed_notice(&sink, state->db(), "a.test", "ERR_X: boom", std::nullopt);
    send_renew_failed_notice(&sink, state->db(), "a.test", "ERR_X: boom", 1);
    send_renew_failed_notice(&sink, state->db(), "a.test", "ERR_X: boom", 3);
    send_renew_success_notice(&sink, state->db(), "a.test", "2027-03-01T12:00:00+00:00");
    send_renew_success_notice(&sink, state->db(), "a.test", "2027-03-01T02:00:00+08:00");
    send_renew_success_notice(&sink, state->db(), "a.test", "soon");
    EXPECT_EQ(notifier->bodies(),
              (std::vector<std::string>{"证书续期失败：a.test（ERR_X: boom）", "证书续期失败：a.test（ERR_X: boom）",
                                        "证书续期失败：a.test（ERR_X: boom），已连续失败 3 次，请查看日志",
                                        "证书续期成功：a.test，新到期日 2027-03-01", "证书续期成功：a.test，新到期日 2027-02-28",
                                        "证书续期成功：a.test，新到期日 soon"}));
    auto events = renewal_events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(json::dump(events[0].second), R"({"domain":"a.test","message":"ERR_X: boom","streak":null})");
    EXPECT_EQ(json::dump(events[2].second), R"({"domain":"a.test","message":"ERR_X: boom","streak":3})");
    EXPECT_EQ(events[4].first, "renewal://renewed");
    EXPECT_EQ(json::dump(events[4].second), R"({"domain":"a.test","expires_at":"2027-03-01T02:00:00+08:00"})");

    notifier->clear();
    set_setting("notify_renew_failed", "false");
    set_setting("notify_renew_success", "false");
    const auto before = renewal_events().size();
    send_renew_failed_notice(&sink, state->db(), "a.test", "x", 2);
    send_renew_success_notice(&sink, state->db(), "a.test", "2027-03-01T12:00:00+00:00");
    EXPECT_TRUE(notifier->shown().empty());
    EXPECT_EQ(renewal_events().size(), before);
    // Any other text counts as on.
    set_setting("notify_renew_failed", "no");
    send_renew_failed_notice(&sink, state->db(), "a.test", "x", 2);
    EXPECT_EQ(notifier->shown().size(), 1u);
}

// A certificate first seen with 20 days left is reminded at 30, 7, 1 and expired, each exactly
// once however many passes run, and never at a level it has skipped.
TEST_F(Notices, EachLevelExactlyOnceAcrossManyPasses)
{
    const auto id = add_certificate({.domain = "prod.test", .expires_in = 20 * k_day});
    add_certificate({.domain = "staging.test", .expires_in = 20 * k_day, .directory = "staging"});
    add_certificate({.domain = "late.test", .expires_in = 5 * k_day});
    // Any directory text but "production" is staging, as its folder "<name>@staging" says.
    const auto other = add_certificate({.domain = "other.test", .expires_in = 20 * k_day, .directory = "Staging"});
    // Every two hours for 25 days.
    for (int pass = 0; pass < 25 * 12; ++pass)
        remind(now + std::chrono::hours(2 * pass));
    std::vector<std::string> seen_levels;
    for (auto& [name, payload] : renewal_events()) {
        EXPECT_EQ(name, "renewal://expiring");
        for (auto& d : payload["domains"])
            seen_levels.push_back(d.get<std::string>() + ":" + payload["level"].get<std::string>());
    }
    EXPECT_EQ(seen_levels, (std::vector<std::string>{"prod.test:30", "late.test:7", "late.test:1", "late.test:expired",
                                                     "prod.test:7", "prod.test:1", "prod.test:expired"}));
    EXPECT_EQ(query("SELECT COUNT(*) FROM notifications WHERE cert_id=" + std::to_string(id)), "4");
    EXPECT_EQ(notifier->shown().size(), 7u);
    EXPECT_EQ(query("SELECT COUNT(*) FROM notifications WHERE cert_id=" + std::to_string(id + 1)), "0");
    EXPECT_EQ(query("SELECT COUNT(*) FROM notifications WHERE cert_id=" + std::to_string(other)), "0");
}

TEST_F(Notices, OnePassGroupsByLevelInOrder)
{
    for (const char* d : {"a.test", "b.test", "c.test", "d.test"})
        add_certificate({.domain = d, .expires_in = seconds(3600)});
    add_certificate({.domain = "old.test", .expires_in = -k_day});
    add_certificate({.domain = "far.test", .expires_in = 20 * k_day});
    add_certificate({.domain = "edge.test", .expires_in = seconds(172'800)});
    remind(now);
    EXPECT_EQ(notifier->bodies(), (std::vector<std::string>{
                                      "1 张证书将在 30 天内到期：far.test",
                                      "1 张证书将在 7 天内到期：edge.test",
                                      "4 张证书将在 1 天内到期：a.test、b.test、c.test 等 4 张",
                                      "1 张证书已过期：old.test，请立即处理",
                                  }));
    auto events = renewal_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(json::dump(events[2].second),
              R"({"level":"1","count":4,"domains":["a.test","b.test","c.test","d.test"]})");
    EXPECT_TRUE(log_has("expiry notify: level=1 count=4"));
}

TEST_F(Notices, TheExpiringGateWritesNothing)
{
    add_certificate({.domain = "a.test", .expires_in = 20 * k_day});
    set_setting("notify_expiring", "false");
    remind(now);
    remind(now + 15 * k_day);
    EXPECT_TRUE(notifier->shown().empty());
    EXPECT_EQ(query("SELECT COUNT(*) FROM notifications"), "0");
    set_setting("notify_expiring", "true");
    remind(now + 15 * k_day);
    EXPECT_EQ(notifier->bodies(), std::vector<std::string>{"1 张证书将在 7 天内到期：a.test"});
}

// A certificate that lives less than a month is reminded of only once automatic renewal is
// overdue for it (half the time from its renewal date to its end gone); without automatic
// renewal, by hand-written TXT records, or too short to be renewed at all, at once.
TEST(ShortLivedReminders, WaitForAnOverdueRenewalOnly)
{
    using std::chrono::hours;
    using std::chrono::minutes;
    struct Case {
        const char* name;
        seconds lifetime;
        bool auto_renew;
        bool manual_dns;
        // The first time after its issue at which a reminder is sent, in the passes below.
        std::optional<seconds> first_reminded;
    };
    const Case cases[] = {
        // Renewed 4 h after its issue; overdue 8 h after.
        {"twelve hours", hours(12), true, false, hours(8)},
        {"twelve hours, renewed by hand", hours(12), false, false, seconds(0)},
        {"twelve hours, manual TXT records", hours(12), true, true, seconds(0)},
        // Renewed 2 days after its issue, overdue 4 days after.
        {"six days", hours(24 * 6), true, false, hours(24 * 4)},
        // Renewed 60 days after its issue: its first reminder (30 days left) comes as before.
        {"ninety days", hours(24 * 90), true, false, hours(24 * 59 + 1)},
        // Its renewal date lies within the cool-down of its issue: it is left to the user.
        {"twenty minutes", minutes(20), true, false, seconds(0)},
    };
    const SystemTime issued = *parse_rfc3339("2026-06-01T00:00:00+00:00");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertificateRecord record;
        record.status = CertificateStatus::Issued;
        record.challenge_type = c.manual_dns ? "dns01" : "http01";
        record.issued_at = format_rfc3339_utc(issued);
        record.expires_at = format_rfc3339_utc(issued + c.lifetime);
        std::optional<seconds> first;
        // Passes every hour up to its end.
        for (seconds after{0}; after < c.lifetime && !first; after += hours(1)) {
            const SystemTime at = issued + after;
            if (reminder_level(issued + c.lifetime, at) && !expiry_reminder_waits(record, c.auto_renew, at))
                first = after;
        }
        EXPECT_EQ(first, c.first_reminded);
    }
}

// The reminder pass itself holds a short-lived certificate's reminder back, and sends it once
// its renewal is overdue.
TEST_F(Notices, AShortLivedCertificateIsRemindedOfOnceItsRenewalIsOverdue)
{
    add_certificate({.domain = "short.test", .expires_in = std::chrono::hours(12), .issued_ago = seconds(0)});
    remind(now);
    remind(now + std::chrono::hours(5));
    EXPECT_TRUE(notifier->shown().empty());
    remind(now + std::chrono::hours(9));
    EXPECT_EQ(notifier->bodies(), std::vector<std::string>{"1 张证书将在 1 天内到期：short.test"});
}

// A renewed certificate keeps its id; its reminders start afresh with its new expiry.
TEST_F(Notices, ARenewedCertificateIsRemindedAgain)
{
    const auto id = add_certificate({.domain = "a.test", .expires_in = 5 * k_day});
    remind(now);
    ASSERT_EQ(notifier->shown().size(), 1u);
    {
        auto db = state->db()->lock();
        const auto old = row_locked(*db, id);
        // The same expiry again (a row rewritten, not renewed) keeps what was sent.
        ASSERT_TRUE(mark_certificate_issued(*db, id, RenewedCertificate{"c", "k", "i", "t", old.expires_at, {}, {}}));
    }
    remind(now);
    EXPECT_EQ(notifier->shown().size(), 1u);
    {
        auto db = state->db()->lock();
        ASSERT_TRUE(mark_certificate_issued(
            *db, id, RenewedCertificate{"c", "k", "i", "t", format_rfc3339_utc(now + 95 * k_day), {}, {}}));
    }
    remind(now + 70 * k_day);
    remind(now + 70 * k_day);
    EXPECT_EQ(notifier->bodies(), (std::vector<std::string>{"1 张证书将在 7 天内到期：a.test", "1 张证书将在 30 天内到期：a.test"}));
}

}  // namespace
}  // namespace ombri::test

namespace ombri::test {
namespace {

// A check's renewals make one desktop notice, successes joined as failures are, each with its
// own event at once; the program's end tells what has ended of a check whose jobs still run.
TEST_F(Notices, AChecksRenewalsMakeOneNoticeAtItsEndOrAtTheQuit)
{
    struct Case {
        const char* name;
        int renewed;
        int failed;
        std::string body;
    };
    const Case cases[] = {
        {"one renewed", 1, 0, "证书续期成功：r1.test，新到期日 2027-03-01"},
        {"thirty renewed", 30, 0, "30 张证书续期成功，最近一张：r30.test（新到期日 2027-03-01）"},
        {"one failed", 0, 1, "证书续期失败：f1.test（ERR_X: 失败）"},
        {"both", 3, 2, "3 张证书续期成功，2 张续期失败，最近失败：f2.test（ERR_X: 失败）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notifier->clear();
        const std::size_t events_before = renewal_events().size();
        {
            auto pass = std::make_shared<RenewalPassNotices>(&sink, state->db());
            for (int i = 1; i <= c.renewed; ++i)
                pass->renewed(fmt::format("r{}.test", i), "2027-03-01T00:00:00+00:00");
            for (int i = 1; i <= c.failed; ++i)
                pass->failed(fmt::format("f{}.test", i), "ERR_X: 失败", std::nullopt);
            EXPECT_TRUE(notifier->bodies().empty());
            EXPECT_EQ(renewal_events().size() - events_before, static_cast<std::size_t>(c.renewed + c.failed));
        }
        EXPECT_EQ(notifier->bodies(), std::vector<std::string>{c.body});
    }

    // Quit while one of its jobs runs: what has ended is told now, and nothing twice.
    notifier->clear();
    auto pass = std::make_shared<RenewalPassNotices>(&sink, state->db());
    pass->renewed("early.test", "2027-03-01T00:00:00+00:00");
    send_pending_renewal_pass_notices();
    EXPECT_EQ(notifier->bodies(), std::vector<std::string>{"证书续期成功：early.test，新到期日 2027-03-01"});
    pass.reset();
    EXPECT_EQ(notifier->bodies().size(), 1u);
}

}  // namespace
}  // namespace ombri::test
