// The two notices that end a renewal job: success with the new expiry, failure with the error
// and the failure streak. They go to the notification module (notifications.hpp) unless a test
// has put senders of its own in place. A sender reads its setting under the database lock,
// which it takes itself, so no caller may hold that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

}  // namespace ombri
