/*
 * Keeps the kept_orders table of one database connection: creates it, writes a KeptOrder with its
 * alt names as JSON text, deletes a row or counts a try on it by id, and reads rows back. Reads
 * always select the columns in k_select and turn each row into a KeptOrder with read_row, which
 * looks columns up by name. read_all steps the statement to its end. Every function runs one
 * statement, under the caller's database lock.
 */
#include "storage/kept_orders.hpp"

#include "common/json.hpp"
#include "common/try.hpp"
#include "storage/certificate_columns.hpp"

namespace ombri {
namespace {

// AUTOINCREMENT keeps the ids of deleted rows from being given again, so a higher id is always a
// later insert. find_kept_order relies on this to pick the newest row. kept_at defaults to the UTC
// time of the insert.
constexpr std::string_view k_create = R"sql(
CREATE TABLE IF NOT EXISTS kept_orders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    domain TEXT NOT NULL,
    alt_names TEXT NOT NULL DEFAULT '[]',
    challenge_type TEXT NOT NULL,
    provider_id INTEGER,
    dns_manual INTEGER NOT NULL DEFAULT 0,
    directory TEXT NOT NULL,
    contact_email TEXT NOT NULL DEFAULT '',
    cert_id INTEGER,
    key_type TEXT NOT NULL,
    order_url TEXT NOT NULL,
    certificate_url TEXT,
    account_url TEXT NOT NULL,
    key_secret TEXT NOT NULL,
    expires TEXT,
    kept_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now')),
    tries INTEGER NOT NULL DEFAULT 0
)
)sql";

// The trailing space lets a WHERE or ORDER BY clause be appended directly.
constexpr std::string_view k_select =
    "SELECT id, domain, alt_names, challenge_type, provider_id, dns_manual, directory, contact_email, cert_id, "
    "key_type, order_url, certificate_url, account_url, key_secret, expires, kept_at, tries FROM kept_orders ";

DbResult<KeptOrder> read_row(const Statement& row)
{
    KeptOrder order;
    order.id = OMBRI_TRY(row.i64("id"));
    order.domain = OMBRI_TRY(row.text("domain"));
    const std::string names = OMBRI_TRY(row.text("alt_names"));
    // An alt_names text that read_alt_names gives no value for becomes an empty list instead of
    // failing the row.
    order.alt_names = certificate_columns::read_alt_names(names).value_or(std::vector<std::string>());
    order.challenge_type = OMBRI_TRY(row.text("challenge_type"));
    order.provider_id = OMBRI_TRY(row.optional_i64("provider_id"));
    // Any nonzero value counts as manual DNS.
    order.dns_manual = OMBRI_TRY(row.i64("dns_manual")) != 0;
    order.directory = OMBRI_TRY(row.text("directory"));
    order.contact_email = OMBRI_TRY(row.text("contact_email"));
    order.cert_id = OMBRI_TRY(row.optional_i64("cert_id"));
    order.key_type = OMBRI_TRY(row.text("key_type"));
    order.order_url = OMBRI_TRY(row.text("order_url"));
    order.certificate_url = OMBRI_TRY(row.optional_text("certificate_url"));
    order.account_url = OMBRI_TRY(row.text("account_url"));
    order.key_secret = OMBRI_TRY(row.text("key_secret"));
    order.expires = OMBRI_TRY(row.optional_text("expires"));
    order.kept_at = OMBRI_TRY(row.text("kept_at"));
    order.tries = OMBRI_TRY(row.i64("tries"));
    return order;
}

// The first failed step or unreadable row fails the whole read, and the rows gathered so far are
// dropped.
DbResult<std::vector<KeptOrder>> read_all(Statement& stmt)
{
    std::vector<KeptOrder> orders;
    for (;;) {
        auto more = OMBRI_TRY(stmt.step());
        if (!more)
            return orders;
        auto order = OMBRI_TRY(read_row(stmt));
        orders.push_back(std::move(order));
    }
}

DbResult<void> run_on_id(Database& db, std::string_view sql, std::int64_t id)
{
    auto stmt = OMBRI_TRY(db.prepare(sql));
    // A failed bind is returned without running the statement.
    if (auto bound = stmt.bind(1, id); !bound)
        return bound;
    return stmt.run();
}

}  // namespace

DbResult<void> prepare_kept_orders(Database& db)
{
    return db.execute(k_create);
}

DbResult<std::int64_t> insert_kept_order(Database& db, const KeptOrder& o)
{
    auto stmt = OMBRI_TRY(db.prepare(
        "INSERT INTO kept_orders (domain, alt_names, challenge_type, provider_id, dns_manual, directory, "
        "contact_email, cert_id, key_type, order_url, certificate_url, account_url, key_secret, expires) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)"));
    std::string names = "[]";
    // If the names cannot be dumped, they are stored as "[]", the same as the column's default, so
    // the insert goes on.
    try {
        names = json::Json(o.alt_names).dump();
    } catch (...) {
        names = "[]";
    }
    // Each of the fourteen binds runs while the list is built, before any result is checked. The
    // first failure in parameter order is the one returned.
    for (auto bound : {stmt.bind(1, o.domain), stmt.bind(2, names), stmt.bind(3, o.challenge_type),
                       stmt.bind(4, o.provider_id), stmt.bind(5, std::int64_t(o.dns_manual ? 1 : 0)),
                       stmt.bind(6, o.directory), stmt.bind(7, o.contact_email), stmt.bind(8, o.cert_id),
                       stmt.bind(9, o.key_type), stmt.bind(10, o.order_url), stmt.bind(11, o.certificate_url),
                       stmt.bind(12, o.account_url), stmt.bind(13, o.key_secret), stmt.bind(14, o.expires)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    OMBRI_TRY(stmt.run());
    // Read right after the run, while the caller's lock keeps any other insert on the connection
    // from coming in between.
    return db.last_insert_rowid();
}

DbResult<void> delete_kept_order(Database& db, std::int64_t id)
{
    return run_on_id(db, "DELETE FROM kept_orders WHERE id=?1", id);
}

DbResult<void> count_kept_order_try(Database& db, std::int64_t id)
{
    // An id with no row changes nothing and still succeeds.
    return run_on_id(db, "UPDATE kept_orders SET tries = tries + 1 WHERE id=?1", id);
}

DbResult<std::optional<KeptOrder>> find_kept_order(Database& db, std::string_view domain, std::string_view directory)
{
    auto stmt = OMBRI_TRY(db.prepare(
        std::string(k_select) + "WHERE domain=?1 AND directory=?2 ORDER BY id DESC LIMIT 1"));
    for (auto bound : {stmt.bind(1, domain), stmt.bind(2, directory)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    auto found = OMBRI_TRY(read_all(stmt));
    if (found.empty())
        return std::optional<KeptOrder>();
    return std::optional<KeptOrder>(std::move(found.front()));
}

DbResult<std::vector<KeptOrder>> list_kept_orders(Database& db)
{
    auto stmt = OMBRI_TRY(db.prepare(std::string(k_select) + "ORDER BY id"));
    return read_all(stmt);
}

}  // namespace ombri
