// Every signal about renewals that reaches the user outside an issue job's progress: desktop
// notifications under the product's title, the four `renewal://` events, and the expiry
// reminders, each level sent once per certificate and expiry (remembered in `notifications`).
// None of these returns an error: a notification or an event that cannot be delivered is
// dropped, and the other of the two still goes out. Callers must not hold the database lock.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time_format.hpp"
#include "notify/renewal_result.hpp"
#include "platform/event_sink.hpp"
#include "state/app_state.hpp"

namespace ombri {

inline constexpr std::string_view k_notification_title = "Ombri 免费SSL证书管理工具";

// One desktop notification through the installed notifier; a failure is ignored.
void send_notification(std::string_view body);

// The notices' bodies name certificates as a person reads them (display_domain); the events'
// payloads keep the stored names, which the page matches rows by.

// The desktop notice of one failed renewal: "证书续期失败：{domain}（{message}）", with the streak
// when it is above 1.
std::string renew_failed_body(const std::string& domain, const std::string& message,
                              std::optional<std::int64_t> streak);
// The one desktop notice of `count` failed renewals, told by the latest of them (the window's
// toasts join them the same way); that of one failure when `count` is 1.
std::string renew_failures_body(std::size_t count, const std::string& domain, const std::string& message,
                                std::optional<std::int64_t> streak);
// The desktop notice of one renewed certificate: "证书续期成功：{domain}，新到期日 {date}".
std::string renew_success_body(const std::string& domain, const std::string& expires_at);
// What the renewals of one check have ended with so far: the failures and the successes, each
// counted and told by its latest.
struct RenewalPassTally {
    std::size_t failed = 0;
    std::string failed_domain;
    std::string failed_message;
    std::optional<std::int64_t> failed_streak;
    std::size_t renewed = 0;
    std::string renewed_domain;
    std::string renewed_expires_at;
};
// The one desktop notice of a check's renewals: renew_failures_body for failures alone, that of
// one success or "{n} 张证书续期成功，最近一张：{domain}（新到期日 {date}）" for successes alone, and
// "{n} 张证书续期成功，{m} 张续期失败，最近失败：{domain}（{message}）" for both. None when nothing
// was counted.
std::optional<std::string> renewal_pass_body(const RenewalPassTally& tally);
// `renewal://failed` for one failure, gated by `notify_renew_failed`; false when the gate is
// off (nothing is sent then).
bool emit_renew_failed_event(platform::EventSink* app, SharedDatabase& db, const std::string& domain,
                             const std::string& message, std::optional<std::int64_t> streak);

// `renewal://renewed` for one success, gated by `notify_renew_success`; false when the gate is off.
bool emit_renew_success_event(platform::EventSink* app, SharedDatabase& db, const std::string& domain,
                              const std::string& expires_at);

// The notices of a finished renewal job (behind the seam of renewal_notices.hpp). Gated by
// `notify_renew_failed` and `notify_renew_success`; `app` may be null (no event).
void deliver_renew_failed_notice(platform::EventSink* app, SharedDatabase& db, const std::string& domain,
                                 const std::string& message, std::optional<std::int64_t> streak);
void deliver_renew_success_notice(platform::EventSink* app, SharedDatabase& db, const std::string& domain,
                                  const std::string& expires_at);

// The outcome of a check started from the tray. `silent` (the window is visible) leaves out the
// desktop notification; the `renewal://check-done` event always goes out.
void send_check_failed_notice(platform::EventSink& app, const std::string& message, bool silent);
// `in_progress`: the renewals running or waiting for their turn as the check ended.
void send_check_result_notice(platform::EventSink& app, const std::vector<RenewalResult>& results, bool silent,
                              std::size_t in_progress = 0);

struct CheckCounts {
    std::int64_t triggered = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
};
CheckCounts count_check_results(const std::vector<RenewalResult>& results);
// A check that found nothing due while earlier renewals still run or wait says so, rather than
// that nothing is due.
std::string check_summary(const std::vector<RenewalResult>& results, const CheckCounts& counts,
                          std::size_t in_progress = 0);

// The payloads of the renewal events, as the page reads them (its contract is written from
// these): `renewal://check-done`, `renewal://failed` (streak null when none is given),
// `renewal://renewed` and `renewal://expiring`.
json::Json check_done_payload(const std::string& summary, const CheckCounts& counts);
json::Json renew_failed_payload(const std::string& domain, const std::string& message,
                                std::optional<std::int64_t> streak);
json::Json renewed_payload(const std::string& domain, const std::string& expires_at);
json::Json expiring_payload(std::string_view level, const std::vector<std::string>& domains);

// The reminder level of a certificate with `expires_at` at `now`: "expired", "1", "7", "30", or
// none when 31 days or more are left.
std::optional<std::string_view> reminder_level(SystemTime expires_at, SystemTime now);
// The notification body of one level's reminder, domains in order of expiry.
std::string reminder_body(std::string_view level, const std::vector<std::string>& domains);

// One reminder pass over the production certificates that expire within 30 days, gated by
// `notify_expiring`: a level's reminder is recorded before it is shown, so an interrupted pass
// loses a reminder rather than repeating it. A short-lived certificate that automatic renewal
// renews is reminded of only once its renewal is overdue (expiry_reminder_waits).
void send_expiry_reminders(platform::EventSink& app, AppState& state, SystemTime now);

}  // namespace ombri
