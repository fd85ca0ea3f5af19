#include "storage/migrations.hpp"

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "common/try.hpp"
#include "storage/kept_orders.hpp"
#include "storage/txt_cleanups.hpp"

namespace ombri {

namespace {

// SQLITE_CORRUPT, the primary code of every "malformed" error; sqlite3.h stays in database.cpp.
constexpr int k_sqlite_corrupt = 11;
constexpr int k_sqlite_notadb = 26;

// Extended result codes are on, so the primary code is the low byte.
bool is_damage(const DbError& error)
{
    const int primary = error.code & 0xff;
    return primary == k_sqlite_corrupt || primary == k_sqlite_notadb;
}

constexpr std::string_view k_step1 = R"sql(
CREATE TABLE IF NOT EXISTS dns_providers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    config_json TEXT NOT NULL DEFAULT '{}',
    secret_ref TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_provider_kind ON dns_providers(kind);
CREATE TABLE IF NOT EXISTS certificates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    domain TEXT NOT NULL,
    alt_names TEXT NOT NULL DEFAULT '[]',
    challenge_type TEXT NOT NULL,
    provider_id INTEGER REFERENCES dns_providers(id),
    directory TEXT NOT NULL DEFAULT 'staging',
    status TEXT NOT NULL DEFAULT 'issued',
    cert_chain_path TEXT NOT NULL,
    private_key_path TEXT NOT NULL,
    issuer TEXT,
    issued_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    renew_after TEXT,
    last_renewal_at TEXT,
    last_error TEXT,
    order_url TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_certs_domain ON certificates(domain);
CREATE INDEX IF NOT EXISTS idx_certs_status ON certificates(status);
CREATE INDEX IF NOT EXISTS idx_certs_expires ON certificates(expires_at);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS job_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_type TEXT NOT NULL,
    target TEXT,
    status TEXT NOT NULL,
    error_code TEXT,
    detail TEXT,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_logs ON job_logs(job_type, started_at);
)sql";

constexpr std::string_view k_step2 = R"sql(
ALTER TABLE certificates ADD COLUMN fail_streak INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS notifications (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    cert_id INTEGER,
    level TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_notifications_kind_cert ON notifications(kind, cert_id, created_at);
)sql";

constexpr std::string_view k_step3 = R"sql(
ALTER TABLE certificates ADD COLUMN contact_email TEXT;
)sql";

// The cool-down reads the newest failed job of a name: without this the query reads every row of
// the job type. Kept beside the numbered schema, as the TXT
// table is, so that the file still says version 3 and the earlier releases open it (and its
// backups) as their own; every opening makes it.
constexpr std::string_view k_job_log_target_index =
    "CREATE INDEX IF NOT EXISTS idx_logs_target ON job_logs(job_type, target, id)";

// Step N brings the schema from version N-1 to N.
constexpr std::array<std::string_view, 3> k_steps = {k_step1, k_step2, k_step3};

DbResult<void> run_step(Database& db, std::size_t index)
{
    auto transaction = OMBRI_TRY(Transaction::begin(db));
    auto ran = db.execute_script(k_steps[index]);
    if (!ran)
        return ran;
    auto versioned = set_schema_version(db, static_cast<std::int64_t>(index) + 1);
    if (!versioned)
        return versioned;
    return transaction.commit();
}

}  // namespace

DbResult<std::int64_t> schema_version(Database& db)
{
    auto stmt = OMBRI_TRY(db.prepare("PRAGMA user_version"));
    return stmt.single_i64();
}

DbResult<void> set_schema_version(Database& db, std::int64_t version)
{
    // A pragma takes no bound parameters; the version is a number the program chose.
    return db.execute("PRAGMA user_version = " + std::to_string(version));
}

bool is_known_schema_version(std::int64_t version)
{
    return version <= k_schema_version || version == k_txt_table_schema_version;
}

DbResult<void> migrate_database(Database& db)
{
    auto version = OMBRI_TRY(schema_version(db));
    // Its step 4 made only the TXT table, which prepare_txt_cleanups keeps as it is.
    if (version == k_txt_table_schema_version)
        return set_schema_version(db, k_schema_version);
    // No release writes a negative version: an empty file so marked is new, but the tables of any
    // other are of no known step, and a step run over them would fail part-way on what is there.
    if (version < 0) {
        auto tables = db.prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite%'");
        auto count = OMBRI_TRY(tables ? tables->single_i64() : DbResult<std::int64_t>(unexpected(tables.error())));
        if (count > 0)
            return unexpected(DbError{0, "the database file says schema version " + std::to_string(version) +
                                             ", which no release of this program writes; it was left as it is"});
    }
    std::int64_t current = version < 0 ? 0 : version;
    for (; current < k_schema_version; ++current) {
        auto stepped = run_step(db, static_cast<std::size_t>(current));
        if (!stepped)
            return stepped;
    }
    return {};
}

DbResult<void> check_database_pages(Database& db)
{
    auto stmt = OMBRI_TRY(db.prepare("PRAGMA quick_check"));
    std::string problems;
    int reported = 0;
    for (;;) {
        auto row = OMBRI_TRY(stmt.step());
        if (!row)
            break;
        auto line = OMBRI_TRY(stmt.column_text(0));
        if (line == "ok")
            continue;
        // The first few lines say enough; a badly damaged file can yield thousands.
        if (reported++ < 5)
            problems += (problems.empty() ? "" : "; ") + line;
    }
    if (reported == 0)
        return {};
    return unexpected(DbError{k_sqlite_corrupt, problems});
}

DbResult<Database> open_database(const std::filesystem::path& path)
{
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    // Every failure names the file, so that the start-up message alone tells which file is
    // missing, locked, in the way or damaged.
    auto named = [&](DbError error) {
        error.message = path.string() + ": " + error.message;
        return unexpected(std::move(error));
    };
    auto db = Database::open(path);
    if (!db)
        return named(std::move(db).error());
    // The busy wait comes first: every later statement may meet a lock that another process
    // holds for a moment, and must wait for it rather than fail at once.
    auto configured = db->set_busy_timeout(5000);
    // Before anything writes: a damaged file is reported and left exactly as it is.
    if (configured) {
        configured = check_database_pages(*db);
        if (!configured && is_damage(configured.error()))
            configured.error().message =
                "the database file is damaged and was left as it is (" + configured.error().message + ")";
    }
    if (configured)
        configured = db->execute("PRAGMA journal_mode = WAL");
    if (configured)
        configured = db->execute("PRAGMA foreign_keys = ON");
    // The default page cache of 2 MiB holds fewer pages than a list of ten thousand
    // certificates reads, so every list would read most of the file from the system again.
    if (configured)
        configured = db->execute("PRAGMA cache_size = -32768");
    if (configured)
        configured = migrate_database(*db);
    // A later program's file keeps whatever it made of the table.
    if (configured) {
        auto version = schema_version(*db);
        if (!version)
            configured = unexpected(std::move(version).error());
        else if (*version <= k_schema_version) {
            configured = prepare_txt_cleanups(*db);
            if (configured)
                configured = prepare_kept_orders(*db);
            if (configured)
                configured = db->execute(k_job_log_target_index);
        }
    }
    if (!configured)
        return named(std::move(configured).error());
    return db;
}

}  // namespace ombri
