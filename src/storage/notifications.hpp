// The notifications table: one row per expiry reminder sent, so each level goes out once.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <string_view>

#include "storage/database.hpp"

namespace ombri {

// The caller holds the database lock.
DbResult<bool> notification_exists(Database& db, std::string_view kind, std::int64_t cert_id,
                                   std::string_view level);
// Records that a reminder was sent.
DbResult<void> insert_notification(Database& db, std::string_view kind, std::int64_t cert_id, std::string_view level);
// Forgets the expiry reminders of a certificate whose stored expiry differs from `expires_at`, so
// that a renewed certificate is reminded again before its new expiry. Nothing when it is the same.
DbResult<void> forget_stale_expiry_reminders(Database& db, std::int64_t cert_id, std::string_view expires_at);

}  // namespace ombri
