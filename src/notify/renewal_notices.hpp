// The two notices that end a renewal job: success with the new expiry, failure with the error
// and the failure streak. They go to the notification module (notifications.hpp) unless a test
// has put senders of its own in place. A sender reads its setting under the database lock,
// which it takes itself, so no caller may hold that lock.
#pragma once

#include "layer/domain.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "notify/notifications.hpp"
#include "platform/event_sink.hpp"
#include "state/app_state.hpp"

namespace ombri {

struct RenewalNoticeSenders {
    std::function<void(platform::EventSink* app, const std::shared_ptr<SharedDatabase>& db, const std::string& domain,
                       const std::string& message, std::optional<std::int64_t> streak)>
        failed;
    std::function<void(platform::EventSink* app, const std::shared_ptr<SharedDatabase>& db, const std::string& domain,
                       const std::string& expires_at)>
        renewed;
};

// Returns the senders it replaces (tests restore them). Empty senders send nothing; the
// notification module's own are in place until the first call.
RenewalNoticeSenders set_renewal_notice_senders(RenewalNoticeSenders senders);

void send_renew_failed_notice(platform::EventSink* app, const std::shared_ptr<SharedDatabase>& db,
                              const std::string& domain, const std::string& message,
                              std::optional<std::int64_t> streak);
void send_renew_success_notice(platform::EventSink* app, const std::shared_ptr<SharedDatabase>& db,
                               const std::string& domain, const std::string& expires_at);

// What one renewal check has ended with: the certificates whose renewal it could not start, and
// the renewal jobs it started that failed or renewed. Each has its `renewal://failed` or
// `renewal://renewed` event at once; the desktop is told once for them all (renewal_pass_body),
// when the last holder lets go: the check when it has reported its refusals, and each of its
// jobs when it has ended, however it ended; or, for what has ended by then, when the program
// quits (send_pending_renewal_pass_notices). Gated by `notify_renew_failed` and
// `notify_renew_success` as each outcome comes.
class RenewalPassNotices {
public:
    RenewalPassNotices(platform::EventSink* app, std::shared_ptr<SharedDatabase> db);
    ~RenewalPassNotices();
    RenewalPassNotices(const RenewalPassNotices&) = delete;
    RenewalPassNotices& operator=(const RenewalPassNotices&) = delete;

    void failed(const std::string& domain, const std::string& message, std::optional<std::int64_t> streak);
    void renewed(const std::string& domain, const std::string& expires_at);
    // Sends the notice of what is counted so far, and counts afresh.
    void send_now();

private:
    platform::EventSink* m_app;
    std::shared_ptr<SharedDatabase> m_db;
    std::mutex m_mutex;
    RenewalPassTally m_tally;
};

// At the program's end: every check's notice for what has ended so far, as its jobs will not.
void send_pending_renewal_pass_notices();

}  // namespace ombri
