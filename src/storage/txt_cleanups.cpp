#include "storage/txt_cleanups.hpp"

#include "common/try.hpp"

#include <array>

namespace ombri {
namespace {

// The columns of the table's first release, which its later columns follow: a table it made
// and brought up to date here ends up like one made here.
constexpr std::string_view k_first_columns = R"sql(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider_id INTEGER NOT NULL,
    domain TEXT NOT NULL,
    record_name TEXT NOT NULL,
    value TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')))sql";

struct AddedColumn {
    std::string_view name;
    std::string_view definition;
};

constexpr std::array<AddedColumn, 6> k_added_columns = {{
    {"provider_kind", "provider_kind TEXT NOT NULL DEFAULT ''"},
    {"provider_label", "provider_label TEXT NOT NULL DEFAULT ''"},
    {"config_json", "config_json TEXT NOT NULL DEFAULT '{}'"},
    {"secret_ref", "secret_ref TEXT NOT NULL DEFAULT ''"},
    {"tries", "tries INTEGER NOT NULL DEFAULT 0"},
    {"made", "made INTEGER NOT NULL DEFAULT 0"},
}};

// A row without owner (the first release's, and every row the release before this one writes
// into the table as it is now: it fills in none of the later columns) names its provider only by
// id: the provider with that id, of the row's kind where it has one, is the best guess of the
// credentials that made it.
constexpr std::string_view k_adopt_owners = R"sql(
UPDATE txt_cleanups SET
    provider_kind = p.kind, provider_label = p.label, config_json = p.config_json, secret_ref = p.secret_ref
FROM dns_providers p
WHERE txt_cleanups.secret_ref = '' AND p.id = txt_cleanups.provider_id
    AND (txt_cleanups.provider_kind = '' OR txt_cleanups.provider_kind = p.kind)
)sql";

// Read as a provider row, so that the owner is mapped as every provider is.
constexpr std::string_view k_select = R"sql(
SELECT id AS row_id, provider_id AS id, provider_kind AS kind, provider_label AS label, config_json, secret_ref,
       1 AS enabled, created_at, domain, record_name, value, tries, made,
       max(0, CAST(strftime('%s', 'now') AS INTEGER) - CAST(coalesce(strftime('%s', created_at), strftime('%s', 'now')) AS INTEGER)) AS age
FROM txt_cleanups ORDER BY id
)sql";

DbResult<bool> has_column(Database& db, std::string_view column)
{
    auto stmt = OMBRI_TRY(db.prepare("SELECT count(*) FROM pragma_table_info('txt_cleanups') WHERE name = ?1"));
    OMBRI_TRY(stmt.bind(1, column));
    auto count = OMBRI_TRY(stmt.single_i64());
    return count > 0;
}

template <class... Values>
DbResult<void> run_bound(Database& db, std::string_view sql, const Values&... values)
{
    auto stmt = OMBRI_TRY(db.prepare(sql));
    int index = 0;
    DbResult<void> bound;
    ((bound = bound ? stmt.bind(++index, values) : bound), ...);
    if (!bound)
        return bound;
    return stmt.run();
}

DbResult<TxtCleanupRow> map_row(const Statement& row)
{
    TxtCleanupRow out;
    auto owner = OMBRI_TRY(map_provider_row(row));
    out.owner = std::move(owner);
    out.created_at = out.owner.created_at;
    for (auto [field, column] : {std::pair{&out.domain, "domain"}, std::pair{&out.record_name, "record_name"},
                                 std::pair{&out.value, "value"}}) {
        auto text = OMBRI_TRY(row.text(column));
        *field = std::move(text);
    }
    std::int64_t made = 0;
    for (auto [field, column] : {std::pair{&out.id, "row_id"}, std::pair{&out.tries, "tries"},
                                 std::pair{&out.age_seconds, "age"}, std::pair{&made, "made"}}) {
        auto number = OMBRI_TRY(row.i64(column));
        *field = number;
    }
    out.made = made != 0;
    return out;
}

}  // namespace

DbResult<void> prepare_txt_cleanups(Database& db)
{
    auto transaction = OMBRI_TRY(Transaction::begin(db));
    auto existing = db.prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'txt_cleanups'");
    auto count = OMBRI_TRY(existing ? existing->single_i64() : DbResult<std::int64_t>(unexpected(existing.error())));
    if (count == 0) {
        std::string columns(k_first_columns);
        for (const auto& column : k_added_columns)
            columns += ",\n    " + std::string(column.definition);
        if (auto created = db.execute("CREATE TABLE txt_cleanups (" + columns + "\n)"); !created)
            return created;
        return transaction.commit();
    }
    for (const auto& column : k_added_columns) {
        auto present = OMBRI_TRY(has_column(db, column.name));
        if (present)
            continue;
        if (auto added = db.execute("ALTER TABLE txt_cleanups ADD COLUMN " + std::string(column.definition)); !added)
            return added;
    }
    // At every opening: the release before this one may have run on the file since the last.
    if (auto owned = db.execute(k_adopt_owners); !owned)
        return owned;
    return transaction.commit();
}

DbResult<std::int64_t> insert_txt_cleanup(Database& db, const ProviderRecord& owner, std::string_view domain,
                                          std::string_view record_name, std::string_view value)
{
    OMBRI_TRY(run_bound(db,
                        "INSERT INTO txt_cleanups (provider_id, provider_kind, provider_label, config_json, "
                        "secret_ref, domain, record_name, value) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                        owner.id, provider_kind_text(owner), owner.label, owner.config_json, owner.secret_ref,
                        domain, record_name, value));
    return db.last_insert_rowid();
}

DbResult<void> delete_txt_cleanup(Database& db, std::string_view secret_ref, std::string_view record_name,
                                  std::string_view value)
{
    return run_bound(db, "DELETE FROM txt_cleanups WHERE secret_ref=?1 AND record_name=?2 AND value=?3", secret_ref,
                     record_name, value);
}

DbResult<void> note_txt_cleanup_made(Database& db, std::int64_t id)
{
    return run_bound(db, "UPDATE txt_cleanups SET made = 1 WHERE id=?1", id);
}

DbResult<void> delete_txt_cleanup_row(Database& db, std::int64_t id)
{
    return run_bound(db, "DELETE FROM txt_cleanups WHERE id=?1", id);
}

DbResult<void> count_txt_cleanup_tries(Database& db, const std::vector<std::int64_t>& ids)
{
    if (ids.empty())
        return {};
    auto transaction = OMBRI_TRY(Transaction::begin(db));
    for (std::int64_t id : ids) {
        if (auto counted = run_bound(db, "UPDATE txt_cleanups SET tries = tries + 1 WHERE id=?1", id); !counted)
            return counted;
    }
    return transaction.commit();
}

DbResult<TxtCleanupList> list_txt_cleanups(Database& db)
{
    auto stmt = OMBRI_TRY(db.prepare(k_select));
    TxtCleanupList list;
    for (;;) {
        auto more = OMBRI_TRY(stmt.step());
        if (!more)
            return list;
        auto row = map_row(stmt);
        if (row) {
            list.rows.push_back(std::move(*row));
            continue;
        }
        // The id is the table's rowid, always a number.
        UnreadableTxtCleanup bad;
        bad.id = stmt.i64("row_id").value_or(0);
        if (auto name = stmt.text("record_name"))
            bad.record_name = std::move(*name);
        bad.reason = std::move(row).error().message;
        list.unreadable.push_back(std::move(bad));
    }
}

DbResult<std::int64_t> adopt_txt_cleanups(Database& db, std::string_view gone, const ProviderRecord& current)
{
    OMBRI_TRY(run_bound(db,
                        "UPDATE txt_cleanups SET provider_label=?1, config_json=?2, secret_ref=?3 "
                        "WHERE secret_ref=?4 AND provider_id=?5 AND provider_kind=?6",
                        current.label, current.config_json, current.secret_ref, gone, current.id,
                        provider_kind_text(current)));
    return db.changes();
}

DbResult<bool> txt_cleanups_use_secret(Database& db, std::string_view secret_ref)
{
    auto stmt = OMBRI_TRY(db.prepare("SELECT count(*) FROM txt_cleanups WHERE secret_ref=?1"));
    OMBRI_TRY(stmt.bind(1, secret_ref));
    auto count = OMBRI_TRY(stmt.single_i64());
    return count > 0;
}

DbResult<std::vector<std::string>> txt_cleanup_secret_refs(Database& db)
{
    // A row whose name is no text is given up, not a reason to keep or drop any secret.
    auto stmt = OMBRI_TRY(db.prepare(
        "SELECT DISTINCT secret_ref FROM txt_cleanups WHERE typeof(secret_ref) = 'text' AND secret_ref != ''"));
    return read_all_rows(stmt, [](const Statement& row) { return row.column_text(0); });
}

}  // namespace ombri
