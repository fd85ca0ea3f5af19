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

#include "common/time_format.hpp"
#include "notify/renewal_result.hpp"
#include "platform/event_sink.hpp"
#include "state/app_state.hpp"

namespace ombri {

inline constexpr std::string_view k_notification_title = "Ombri 免费SSL证书管理工具";

// One desktop notification through the installed notifier; a failure is ignored.
void send_notification(std::string_view body);

// The desktop notice of one failed renewal: "证书续期失败：{domain}（{message}）", with the streak
// when it is above 1.
std::string renew_failed_body(const std::string& domain, const std::string& message,
                              std::optional<std::int64_t> streak);
// The one desktop notice of `count` failed renewals, told by the latest of them (the window's
// toasts join them the same way); that of one failure when `count` is 1.
std::string renew_failures_body(std::size_t count, const std::string& domain, const std::string& message,
                                std::optional<std::int64_t> streak);
// `renewal://failed` for one failure, gated by `notify_renew_failed`; false when the gate is
// off (nothing is sent then).
bool emit_renew_failed_event(platform::EventSink* app, SharedDatabase& db, const std::string& domain,
                             const std::string& message, std::optional<std::int64_t> streak);

// The notices of a finished renewal job (behind the seam of renewal_notices.hpp). Gated by
// `notify_renew_failed` and `notify_renew_success`; `app` may be null (no event).
void deliver_renew_failed_notice(platform::EventSink* app, SharedDatabase& db, const std::string& domain,
                                 const std::string& message, std::optional<std::int64_t> streak);
void deliver_renew_success_notice(platform::EventSink* app, SharedDatabase& db, const std::string& domain,
                                  const std::string& expires_at);

// The outcome of a check started from the tray. `silent` (the window is visible) leaves out the
// desktop notification; the `renewal://check-done` event always goes out.
void send_check_failed_notice(platform::EventSink& app, const std::string& message, bool silent);
void send_check_result_notice(platform::EventSink& app, const std::vector<RenewalResult>& results, bool silent);

struct CheckCounts {
    std::int64_t triggered = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
};
CheckCounts count_check_results(const std::vector<RenewalResult>& results);
std::string check_summary(const std::vector<RenewalResult>& results, const CheckCounts& counts);

// The reminder level of a certificate with `expires_at` at `now`: "expired", "1", "7", "30", or
// none when 31 days or more are left.
std::optional<std::string_view> reminder_level(SystemTime expires_at, SystemTime now);
// The notification body of one level's reminder, domains in order of expiry.
std::string reminder_body(std::string_view level, const std::vector<std::string>& domains);

// One reminder pass over the production certificates that expire within 30 days, gated by
// `notify_expiring`: a level's reminder is recorded before it is shown, so an interrupted pass
// loses a reminder rather than repeating it.
void send_expiry_reminders(platform::EventSink& app, AppState& state, SystemTime now);

}  // namespace ombri
