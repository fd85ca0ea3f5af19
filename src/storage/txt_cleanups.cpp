#include "storage/txt_cleanups.hpp"

namespace ombri {

DbResult<std::int64_t> insert_txt_cleanup(Database& db, std::int64_t provider_id, std::string_view domain,
                                          std::string_view record_name, std::string_view value)
{
    auto stmt = db.prepare("INSERT INTO txt_cleanups (provider_id, domain, record_name, value) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    for (auto bound : {stmt->bind(1, provider_id), stmt->bind(2, domain), stmt->bind(3, record_name),
                       stmt->bind(4, value)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    if (auto ran = stmt->run(); !ran)
        return unexpected(std::move(ran).error());
    return db.last_insert_rowid();
}

DbResult<void> delete_txt_cleanup(Database& db, std::int64_t provider_id, std::string_view record_name,
                                  std::string_view value)
{
    auto stmt = db.prepare("DELETE FROM txt_cleanups WHERE provider_id=?1 AND record_name=?2 AND value=?3");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    for (auto bound : {stmt->bind(1, provider_id), stmt->bind(2, record_name), stmt->bind(3, value)}) {
        if (!bound)
            return bound;
    }
    return stmt->run();
}

DbResult<std::vector<TxtCleanupRow>> list_txt_cleanups(Database& db)
{
    auto stmt = db.prepare("SELECT id, provider_id, domain, record_name, value FROM txt_cleanups ORDER BY id");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    std::vector<TxtCleanupRow> rows;
    while (true) {
        auto more = stmt->step();
        if (!more)
            return unexpected(std::move(more).error());
        if (!*more)
            break;
        TxtCleanupRow row;
        auto id = stmt->column_i64(0);
        auto provider = stmt->column_i64(1);
        auto domain = stmt->column_text(2);
        auto name = stmt->column_text(3);
        auto value = stmt->column_text(4);
        if (!id || !provider || !domain || !name || !value)
            return unexpected(!id ? id.error() : !provider ? provider.error() : !domain ? domain.error()
                                                                            : !name     ? name.error()
                                                                                        : value.error());
        rows.push_back({*id, *provider, std::move(*domain), std::move(*name), std::move(*value)});
    }
    return rows;
}

}  // namespace ombri
