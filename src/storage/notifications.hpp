// The notifications table: one row per expiry reminder sent, so each level goes out once.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/database.hpp"

namespace ombri {

// The caller holds the database lock.
DbResult<bool> notification_exists(Database& db, std::string_view kind, std::int64_t cert_id,
                                   std::string_view level);

}  // namespace ombri
