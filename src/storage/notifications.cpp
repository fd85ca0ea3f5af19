/*
 * Keeps one row per reminder sent, by kind, certificate and level. The check comes before sending
 * and the insert after. A certificate's expiry rows are cleared once its stored expiry no longer
 * matches.
 */
#include "storage/notifications.hpp"

#include "common/try.hpp"

namespace ombri {

DbResult<bool> notification_exists(Database& db, std::string_view kind, std::int64_t cert_id, std::string_view level)
{
    auto stmt = OMBRI_TRY(db.prepare("SELECT COUNT(*) FROM notifications WHERE kind=?1 AND cert_id=?2 AND level=?3"));
    // The braced list runs all three binds before the loop looks at any of them. The first
    // failure, in order, is returned.
    for (auto bound : {stmt.bind(1, kind), stmt.bind(2, cert_id), stmt.bind(3, level)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    auto count = OMBRI_TRY(stmt.single_i64());
    return count > 0;
}

DbResult<void> insert_notification(Database& db, std::string_view kind, std::int64_t cert_id, std::string_view level)
{
    auto stmt = OMBRI_TRY(db.prepare("INSERT INTO notifications (kind, cert_id, level) VALUES (?1, ?2, ?3)"));
    for (auto bound : {stmt.bind(1, kind), stmt.bind(2, cert_id), stmt.bind(3, level)}) {
        if (!bound)
            return bound;
    }
    return stmt.run();
}

DbResult<void> forget_stale_expiry_reminders(Database& db, std::int64_t cert_id, std::string_view expires_at)
{
    // ?1 is used twice. IS NOT treats a NULL stored expiry as different. When no certificate row
    // has that id, nothing is deleted.
    auto stmt = OMBRI_TRY(db.prepare(
        "DELETE FROM notifications WHERE kind='expiry' AND cert_id=?1 AND EXISTS "
        "(SELECT 1 FROM certificates WHERE id=?1 AND expires_at IS NOT ?2)"));
    for (auto bound : {stmt.bind(1, cert_id), stmt.bind(2, expires_at)}) {
        if (!bound)
            return bound;
    }
    return stmt.run();
}

}  // namespace ombri
