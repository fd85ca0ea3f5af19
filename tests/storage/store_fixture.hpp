// Databases for the store tests: fresh ones through open_database, and files as older versions
// of the program left them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {

// The schema as the first released version wrote it (user_version 1).
inline constexpr const char* k_schema_v1 = R"sql(
CREATE TABLE dns_providers (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '', config_json TEXT NOT NULL DEFAULT '{}', secret_ref TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE INDEX idx_provider_kind ON dns_providers(kind);
CREATE TABLE certificates (id INTEGER PRIMARY KEY AUTOINCREMENT, domain TEXT NOT NULL,
  alt_names TEXT NOT NULL DEFAULT '[]', challenge_type TEXT NOT NULL,
  provider_id INTEGER REFERENCES dns_providers(id), directory TEXT NOT NULL DEFAULT 'staging',
  status TEXT NOT NULL DEFAULT 'issued', cert_chain_path TEXT NOT NULL, private_key_path TEXT NOT NULL,
  issuer TEXT, issued_at TEXT NOT NULL, expires_at TEXT NOT NULL, renew_after TEXT, last_renewal_at TEXT,
  last_error TEXT, order_url TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE INDEX idx_certs_domain ON certificates(domain);
CREATE INDEX idx_certs_status ON certificates(status);
CREATE INDEX idx_certs_expires ON certificates(expires_at);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE job_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, job_type TEXT NOT NULL, target TEXT,
  status TEXT NOT NULL, error_code TEXT, detail TEXT,
  started_at TEXT NOT NULL DEFAULT (datetime('now')), finished_at TEXT);
CREATE INDEX idx_logs ON job_logs(job_type, started_at);
PRAGMA user_version = 1;
)sql";

// What the second version added on top (user_version 2).
inline constexpr const char* k_schema_v2_delta = R"sql(
ALTER TABLE certificates ADD COLUMN fail_streak INTEGER NOT NULL DEFAULT 0;
CREATE TABLE notifications (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, cert_id INTEGER,
  level TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE INDEX idx_notifications_kind_cert ON notifications(kind, cert_id, created_at);
PRAGMA user_version = 2;
)sql";

// Opens the file with Database::open alone, without open_database's migration, so a test can lay
// out an older schema by hand; a failed open is recorded with its message.
inline Database raw_db(const std::filesystem::path& path)
{
    auto db = Database::open(path);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
    return std::move(db).value();
}

// Runs SQL that may hold several statements. A failure records a fatal failure with the error and
// the SQL and returns from this helper only; the calling test keeps running.
inline void exec(Database& db, const std::string& sql)
{
    auto ran = db.execute_script(sql);
    ASSERT_TRUE(ran.has_value()) << ran.error().message << "\n" << sql;
}

// Gives the first column of the first row as text: text as stored, an integer as its decimal form,
// and "<null>" otherwise. A failed prepare or an empty result records a failure and returns an
// empty string.
inline std::string query_text(Database& db, const std::string& sql)
{
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message);
    if (!stmt)
        return {};
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    if (!row || !*row)
        return {};
    // The text reader is tried first; only when it gives no text is the column read as an integer.
    auto text = stmt->column_optional_text(0);
    if (text && *text)
        return **text;
    auto number = stmt->column_optional_i64(0);
    if (number && *number)
        return std::to_string(**number);
    return "<null>";
}

// std::stoll throws on the empty or "<null>" text a failed query gives, so the test ends with an
// exception there.
inline std::int64_t query_int(Database& db, const std::string& sql)
{
    return std::stoll(query_text(db, sql));
}

// A migrated database in a fresh directory.
struct StoreTest : ::testing::Test {
    // dir is declared before db, so it exists when open() runs in db's initializer and outlives
    // db, whose file it holds.
    TempDir dir;
    Database db = open();

    Database open()
    {
        // open_database creates and migrates ssl_cert.db; calling open() again gives a second
        // connection to the same file.
        auto opened = open_database(dir / "ssl_cert.db");
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
        return std::move(opened).value();
    }
};

}  // namespace ombri::test
