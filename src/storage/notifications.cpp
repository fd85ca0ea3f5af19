#include "storage/notifications.hpp"

namespace ombri {

DbResult<bool> notification_exists(Database& db, std::string_view kind, std::int64_t cert_id, std::string_view level)
{
    auto stmt = db.prepare("SELECT COUNT(*) FROM notifications WHERE kind=?1 AND cert_id=?2 AND level=?3");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    for (auto bound : {stmt->bind(1, kind), stmt->bind(2, cert_id), stmt->bind(3, level)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    auto count = stmt->single_i64();
    if (!count)
        return unexpected(std::move(count).error());
    return *count > 0;
}

}  // namespace ombri
