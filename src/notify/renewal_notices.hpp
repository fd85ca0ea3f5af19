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

// The failures of one renewal check: the certificates whose renewal it could not start and the
// renewal jobs it started that failed. Each failure has its `renewal://failed` event at once, as
// a failure of its own; the desktop is told once for them all, when the last holder lets go: the
// check when it has reported its refusals, and each of its jobs when it has ended, however it
// ended. One failure keeps its own notice; more give "{n} 张证书续期失败，最近一张：…".
// Gated by `notify_renew_failed` as each failure comes.
class RenewalPassNotices {
public:
    RenewalPassNotices(platform::EventSink* app, std::shared_ptr<SharedDatabase> db);
    ~RenewalPassNotices();
    RenewalPassNotices(const RenewalPassNotices&) = delete;
    RenewalPassNotices& operator=(const RenewalPassNotices&) = delete;

    void failed(const std::string& domain, const std::string& message, std::optional<std::int64_t> streak);

private:
    platform::EventSink* m_app;
    std::shared_ptr<SharedDatabase> m_db;
    std::mutex m_mutex;
    std::size_t m_failed = 0;
    std::string m_domain;
    std::string m_message;
    std::optional<std::int64_t> m_streak;
};

}  // namespace ombri
