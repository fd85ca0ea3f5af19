/*
 * Turns renewal outcomes, manual check results and approaching expiries into desktop notifications
 * and front-end events, each with its Chinese text and JSON payload. Gates are user setting
 * switches read under the database lock, and a closed gate suppresses both the notification and
 * the event. emit swallows exceptions from the event sink, and send_notification ignores whether
 * the notifier showed anything. send_expiry_reminders records each reminder per certificate and
 * level so that later passes skip it. It also groups the domains of one pass into a single message
 * per level.
 */
#include "notify/notifications.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "cert/folder_names.hpp"
#include "common/domain_display.hpp"
#include "logs/logger.hpp"
#include "platform/event_sink.hpp"
#include "platform/notifier.hpp"
#include "storage/certificates.hpp"
#include "storage/notifications.hpp"
#include "storage/renewal_policy.hpp"
#include "storage/settings.hpp"

namespace ombri {
namespace {

constexpr std::string_view k_expiry_kind = "expiry";
// In the order the reminders of one pass go out.
constexpr std::array<std::string_view, 4> k_levels = {"30", "7", "1", "expired"};

// Locks the shared database for this one read only, so each gate check sees the setting as it
// stands at that moment.
bool gate_open(SharedDatabase& db, UserSettingKey key)
{
    auto locked = db.lock();
    return get_setting_switch(*locked, key);
}

void emit(platform::EventSink* app, std::string_view name, const json::Json& payload)
{
    // A null sink makes the event a no-op. An exception from the sink is logged as a warning and
    // not passed on, so a failed event never stops the notification or the caller's work.
    if (!app)
        return;
    try {
        app->emit(name, payload);
    } catch (const std::exception& e) {
        log_warn("event {} not sent: {}", name, e.what());
    }
}

// The UTC date of an RFC 3339 time; the text unchanged when it is not one.
std::string utc_date(const std::string& text)
{
    auto at = parse_rfc3339(text);
    if (!at)
        return text;
    // Whole seconds passed to gmtime_r give the UTC date, so a time just after midnight with a
    // positive offset yields the previous calendar day.
    const auto seconds = static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count());
    std::tm parts{};
    if (!gmtime_r(&seconds, &parts))
        return text;
    char out[32];
    if (std::strftime(out, sizeof out, "%Y-%m-%d", &parts) == 0)
        return text;
    return out;
}

void send_check_done(platform::EventSink& app, const std::string& summary, const CheckCounts& counts, bool silent)
{
    emit(&app, k_renewal_check_done_event, check_done_payload(summary, counts));
    // The event always goes out; silent suppresses only the desktop notification.
    if (!silent)
        send_notification(summary);
}

// `renewal://failed`, once its gate has been read.
void emit_renew_failed(platform::EventSink* app, const std::string& domain, const std::string& message,
                       std::optional<std::int64_t> streak)
{
    emit(app, k_renewal_failed_event, renew_failed_payload(domain, message, streak));
}

// `renewal://renewed`, once its gate has been read.
void emit_renewed(platform::EventSink* app, const std::string& domain, const std::string& expires_at)
{
    emit(app, k_renewal_renewed_event, renewed_payload(domain, expires_at));
}

}  // namespace

json::Json check_done_payload(const std::string& summary, const CheckCounts& counts)
{
    json::Json payload = json::Json::object();
    payload["summary"] = summary;
    payload["triggered"] = counts.triggered;
    payload["failed"] = counts.failed;
    payload["skipped"] = counts.skipped;
    return payload;
}

json::Json renew_failed_payload(const std::string& domain, const std::string& message,
                                std::optional<std::int64_t> streak)
{
    json::Json payload = json::Json::object();
    payload["domain"] = domain;
    payload["message"] = message;
    // A missing streak is sent as JSON null, not left out.
    payload["streak"] = streak ? json::Json(*streak) : json::Json(nullptr);
    return payload;
}

json::Json renewed_payload(const std::string& domain, const std::string& expires_at)
{
    json::Json payload = json::Json::object();
    payload["domain"] = domain;
    payload["expires_at"] = expires_at;
    return payload;
}

json::Json expiring_payload(std::string_view level, const std::vector<std::string>& domains)
{
    json::Json payload = json::Json::object();
    payload["level"] = level;
    payload["count"] = domains.size();
    payload["domains"] = domains;
    return payload;
}

void send_notification(std::string_view body)
{
    // The notifier's result is discarded, so a notification that cannot be shown is neither
    // retried nor logged here.
    auto shown = platform::installed_notifier()->notify(k_notification_title, body);
    (void)shown;
}

std::string renew_failed_body(const std::string& domain, const std::string& message,
                              std::optional<std::int64_t> streak)
{
    std::string body = fmt::format("证书续期失败：{}（{}）", display_domain(domain), message);
    // No streak or a streak of 1 adds nothing. From 2 on the count is appended; e.g. a streak of 3
    // adds the suffix with 3.
    if (streak && *streak > 1)
        body += fmt::format("，已连续失败 {} 次，请查看日志", *streak);
    return body;
}

std::string renew_failures_body(std::size_t count, const std::string& domain, const std::string& message,
                                std::optional<std::int64_t> streak)
{
    // A count of 0 or 1 falls back to the single-failure text. The streak appears only there.
    if (count <= 1)
        return renew_failed_body(domain, message, streak);
    return fmt::format("{} 张证书续期失败，最近一张：{}（{}）", count, display_domain(domain), message);
}

std::string renew_success_body(const std::string& domain, const std::string& expires_at)
{
    return fmt::format("证书续期成功：{}，新到期日 {}", display_domain(domain), utc_date(expires_at));
}

std::optional<std::string> renewal_pass_body(const RenewalPassTally& tally)
{
    // The cases in order: nothing to report gives nullopt, then only failures, then a mix naming
    // the latest failure, then one success with its date, then several successes naming the
    // latest. E.g. renewed 2 and failed 1 takes the mixed text.
    if (tally.renewed == 0 && tally.failed == 0)
        return std::nullopt;
    if (tally.renewed == 0)
        return renew_failures_body(tally.failed, tally.failed_domain, tally.failed_message, tally.failed_streak);
    if (tally.failed > 0)
        return fmt::format("{} 张证书续期成功，{} 张续期失败，最近失败：{}（{}）", tally.renewed, tally.failed,
                           display_domain(tally.failed_domain), tally.failed_message);
    if (tally.renewed == 1)
        return renew_success_body(tally.renewed_domain, tally.renewed_expires_at);
    return fmt::format("{} 张证书续期成功，最近一张：{}（新到期日 {}）", tally.renewed,
                       display_domain(tally.renewed_domain),
                       utc_date(tally.renewed_expires_at));
}

bool emit_renew_failed_event(platform::EventSink* app, SharedDatabase& db, const std::string& domain,
                             const std::string& message, std::optional<std::int64_t> streak)
{
    // Returns whether the gate was open, and sends only the event. deliver_renew_failed_notice
    // also shows a notification.
    if (!gate_open(db, "notify_renew_failed"))
        return false;
    emit_renew_failed(app, domain, message, streak);
    return true;
}

void deliver_renew_failed_notice(platform::EventSink* app, SharedDatabase& db, const std::string& domain,
                                 const std::string& message, std::optional<std::int64_t> streak)
{
    if (!gate_open(db, "notify_renew_failed"))
        return;
    send_notification(renew_failed_body(domain, message, streak));
    emit_renew_failed(app, domain, message, streak);
}

bool emit_renew_success_event(platform::EventSink* app, SharedDatabase& db, const std::string& domain,
                              const std::string& expires_at)
{
    // Same split as the failure pair: the event only, with the gate's state returned.
    if (!gate_open(db, "notify_renew_success"))
        return false;
    emit_renewed(app, domain, expires_at);
    return true;
}

void deliver_renew_success_notice(platform::EventSink* app, SharedDatabase& db, const std::string& domain,
                                  const std::string& expires_at)
{
    if (!gate_open(db, "notify_renew_success"))
        return;
    send_notification(renew_success_body(domain, expires_at));
    emit_renewed(app, domain, expires_at);
}

void send_check_failed_notice(platform::EventSink& app, const std::string& message, bool silent)
{
    // All counts are zero, since no renewal was tried.
    send_check_done(app, fmt::format("续期检查失败：{}", message), CheckCounts{}, silent);
}

CheckCounts count_check_results(const std::vector<RenewalResult>& results)
{
    CheckCounts counts;
    for (const auto& result : results) {
        if (result.outcome == RenewalOutcome::started)
            ++counts.triggered;
        else if (result.outcome == RenewalOutcome::failed)
            ++counts.failed;
    }
    // Skipped is whatever was neither started nor failed: 5 results with 2 started and 1 failed
    // give 2 skipped.
    counts.skipped = static_cast<std::int64_t>(results.size()) - counts.triggered - counts.failed;
    return counts;
}

std::string check_summary(const std::vector<RenewalResult>& results, const CheckCounts& counts,
                          std::size_t in_progress)
{
    // in_progress matters only when results is empty; once there are results, the message counts
    // them alone.
    if (results.empty() && in_progress > 0)
        return fmt::format("检查完成：{} 张证书正在续期或等待续期", in_progress);
    if (results.empty())
        return "检查完成：所有证书均未到期，无需续期";
    if (counts.failed > 0)
        return fmt::format("检查完成：{} 张已触发续期，{} 张失败（详见日志）", counts.triggered, counts.failed);
    return fmt::format("检查完成：已为 {} 张证书触发续期", counts.triggered);
}

void send_check_result_notice(platform::EventSink& app, const std::vector<RenewalResult>& results, bool silent,
                              std::size_t in_progress)
{
    const CheckCounts counts = count_check_results(results);
    send_check_done(app, check_summary(results, counts, in_progress), counts, silent);
    log_info("manual renewal check: triggered={} failed={} skipped={}", counts.triggered, counts.failed,
             counts.skipped);
}

std::optional<std::string_view> reminder_level(SystemTime expires_at, SystemTime now)
{
    // An expiry equal to now is not past. It has 0 seconds left and falls in level "1".
    if (expires_at < now)
        return "expired";
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(expires_at - now).count();
    // 172800 s is 2 days, 691200 s is 8 days and 2678400 s is 31 days. E.g. 5 days left (432000 s)
    // gives "7", and 40 days gives nullopt.
    if (left < 172'800)
        return "1";
    if (left < 691'200)
        return "7";
    if (left < 2'678'400)
        return "30";
    return std::nullopt;
}

std::string reminder_body(std::string_view level, const std::vector<std::string>& domains)
{
    std::string names;
    // At most three domains are named, joined with 、. From four on the total is added, so 5
    // domains show three names followed by 等 5 张.
    for (std::size_t i = 0; i < domains.size() && i < 3; ++i) {
        if (i > 0)
            names += "、";
        names += display_domain(domains[i]);
    }
    if (domains.size() >= 4)
        names = fmt::format("{} 等 {} 张", names, domains.size());
    // Any level but expired is a day count and goes straight into the text.
    if (level == "expired")
        return fmt::format("{} 张证书已过期：{}，请立即处理", domains.size(), names);
    return fmt::format("{} 张证书将在 {} 天内到期：{}", domains.size(), level, names);
}

void send_expiry_reminders(platform::EventSink& app, AppState& state, SystemTime now)
{
    std::array<std::vector<std::string>, k_levels.size()> by_level;
    {
        // One hold from the gate to the last INSERT, so that two passes cannot both find a
        // reminder unsent.
        auto db = state.db()->lock();
        // Returning here releases the lock; with the gate closed, nothing is listed or recorded.
        if (!get_setting_switch(*db, "notify_expiring"))
            return;
        // Handed to expiry_reminder_waits, which decides per certificate whether its reminder is
        // held back this pass.
        const bool auto_renew = get_setting_switch(*db, "auto_renew");
        auto due = list_due_certificates(*db, now);
        if (!due) {
            log_error("expiry notify: list due failed: {}", due.error().text());
            return;
        }
        for (const auto& cert : *due) {
            // A staging certificate is trusted by no browser: nothing serves it to be reminded of.
            if (acme_directory_of(cert.directory) == AcmeDirectory::staging)
                continue;
            auto expires = parse_rfc3339(cert.expires_at);
            // A certificate whose expiry does not parse gets no reminder.
            if (!expires)
                continue;
            auto level = reminder_level(*expires, now);
            if (!level || expiry_reminder_waits(cert, auto_renew, now))
                continue;
            auto sent = notification_exists(*db, k_expiry_kind, cert.id, *level);
            // A failed lookup counts as unsent, so the reminder goes out and an INSERT is tried.
            if (sent && *sent)
                continue;
            // A failed INSERT still sends the reminder; the next pass then sends it again.
            (void)insert_notification(*db, k_expiry_kind, cert.id, *level);
            // Files the domain under the index of its level, so the sends below follow the order
            // of k_levels.
            for (std::size_t i = 0; i < k_levels.size(); ++i)
                if (k_levels[i] == *level)
                    by_level[i].push_back(cert.domain);
        }
    }
    // Runs after the lock is released, so the notifier and the event sink never run while the
    // database is held. Each non-empty level gets one notification, one event and one log line.
    for (std::size_t i = 0; i < k_levels.size(); ++i) {
        const auto& domains = by_level[i];
        if (domains.empty())
            continue;
        send_notification(reminder_body(k_levels[i], domains));
        emit(&app, k_renewal_expiring_event, expiring_payload(k_levels[i], domains));
        log_info("expiry notify: level={} count={}", k_levels[i], domains.size());
    }
}

}  // namespace ombri
