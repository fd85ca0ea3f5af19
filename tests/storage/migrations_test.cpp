#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "storage/migrations.hpp"
#include "store_fixture.hpp"

namespace ombri::test {
namespace {

std::set<std::string> names_of(Database& db, const std::string& type)
{
    std::set<std::string> names;
    auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type='" + type + "' AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(stmt.has_value());
    while (*stmt->step())
        names.insert(*stmt->column_text(0));
    return names;
}

std::vector<std::string> columns_of(Database& db, const std::string& table)
{
    std::vector<std::string> columns;
    auto stmt = db.prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('" + table + "')");
    EXPECT_TRUE(stmt.has_value());
    while (*stmt->step()) {
        std::string column = *stmt->column_text(0) + " " + *stmt->column_text(1);
        if (*stmt->column_i64(2))
            column += " NOT NULL";
        if (auto fallback = *stmt->column_optional_text(3))
            column += " DEFAULT " + *fallback;
        columns.push_back(column);
    }
    return columns;
}

void expect_current_schema(Database& db)
{
    EXPECT_EQ(*schema_version(db), 3);
    EXPECT_EQ(names_of(db, "table"), (std::set<std::string>{"dns_providers", "certificates", "settings", "job_logs",
                                                            "notifications", "txt_cleanups", "kept_orders"}));
    EXPECT_EQ(names_of(db, "index"),
              (std::set<std::string>{"idx_provider_kind", "idx_certs_domain", "idx_certs_status", "idx_certs_expires",
                                     "idx_logs", "idx_notifications_kind_cert", "idx_logs_target"}));
    EXPECT_EQ(columns_of(db, "certificates"),
              (std::vector<std::string>{
                  "id INTEGER", "domain TEXT NOT NULL", "alt_names TEXT NOT NULL DEFAULT '[]'",
                  "challenge_type TEXT NOT NULL", "provider_id INTEGER", "directory TEXT NOT NULL DEFAULT 'staging'",
                  "status TEXT NOT NULL DEFAULT 'issued'", "cert_chain_path TEXT NOT NULL",
                  "private_key_path TEXT NOT NULL", "issuer TEXT", "issued_at TEXT NOT NULL",
                  "expires_at TEXT NOT NULL", "renew_after TEXT", "last_renewal_at TEXT", "last_error TEXT",
                  "order_url TEXT", "created_at TEXT NOT NULL DEFAULT datetime('now')",
                  "updated_at TEXT NOT NULL DEFAULT datetime('now')", "fail_streak INTEGER NOT NULL DEFAULT 0",
                  "contact_email TEXT"}));
    EXPECT_EQ(columns_of(db, "dns_providers"),
              (std::vector<std::string>{"id INTEGER", "kind TEXT NOT NULL", "label TEXT NOT NULL DEFAULT ''",
                                        "config_json TEXT NOT NULL DEFAULT '{}'", "secret_ref TEXT NOT NULL",
                                        "enabled INTEGER NOT NULL DEFAULT 1",
                                        "created_at TEXT NOT NULL DEFAULT datetime('now')",
                                        "updated_at TEXT NOT NULL DEFAULT datetime('now')"}));
    EXPECT_EQ(columns_of(db, "settings"),
              (std::vector<std::string>{"key TEXT", "value TEXT NOT NULL",
                                        "updated_at TEXT NOT NULL DEFAULT datetime('now')"}));
    EXPECT_EQ(columns_of(db, "job_logs"),
              (std::vector<std::string>{"id INTEGER", "job_type TEXT NOT NULL", "target TEXT", "status TEXT NOT NULL",
                                        "error_code TEXT", "detail TEXT",
                                        "started_at TEXT NOT NULL DEFAULT datetime('now')", "finished_at TEXT"}));
    EXPECT_EQ(columns_of(db, "notifications"),
              (std::vector<std::string>{"id INTEGER", "kind TEXT NOT NULL", "cert_id INTEGER", "level TEXT",
                                        "created_at TEXT NOT NULL DEFAULT datetime('now')"}));
    EXPECT_EQ(columns_of(db, "txt_cleanups"),
              (std::vector<std::string>{"id INTEGER", "provider_id INTEGER NOT NULL", "domain TEXT NOT NULL",
                                        "record_name TEXT NOT NULL", "value TEXT NOT NULL",
                                        "created_at TEXT NOT NULL DEFAULT datetime('now')",
                                        "provider_kind TEXT NOT NULL DEFAULT ''",
                                        "provider_label TEXT NOT NULL DEFAULT ''",
                                        "config_json TEXT NOT NULL DEFAULT '{}'",
                                        "secret_ref TEXT NOT NULL DEFAULT ''", "tries INTEGER NOT NULL DEFAULT 0",
                                        "made INTEGER NOT NULL DEFAULT 0"}));
}

// The table of TXT records as the release before this one made it, as its schema step 4.
const char* k_previous_release_txt_table = R"sql(
CREATE TABLE IF NOT EXISTS txt_cleanups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider_id INTEGER NOT NULL,
    domain TEXT NOT NULL,
    record_name TEXT NOT NULL,
    value TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
PRAGMA user_version = 4;
)sql";

void exec_all(Database db, std::initializer_list<const char*> scripts)
{
    for (const char* script : scripts)
        exec(db, script);
}

const char* k_old_certificate =
    "INSERT INTO certificates (domain, challenge_type, cert_chain_path, private_key_path, issued_at, expires_at) "
    "VALUES ('a.example', 'http01', '/c', '/k', '2025-01-01T00:00:00+00:00', '2025-04-01T00:00:00+00:00')";

TEST(Migrations, CreatesMissingDirectoryAndFileAtCurrentVersion)
{
    TempDir dir;
    const auto path = dir.path() / "nested" / "data" / "ssl_cert.db";
    auto db = open_database(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    EXPECT_TRUE(std::filesystem::exists(path));
    expect_current_schema(*db);
    EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(*db, "PRAGMA busy_timeout"), 5000);
}

TEST(Migrations, FromVersionOneKeepsRowsAndAddsColumns)
{
    TempDir dir;
    {
        auto old = raw_db(dir / "ssl_cert.db");
        exec(old, k_schema_v1);
        exec(old, k_old_certificate);
    }
    auto db = open_database(dir / "ssl_cert.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    expect_current_schema(*db);
    EXPECT_EQ(query_text(*db, "SELECT domain FROM certificates"), "a.example");
    EXPECT_EQ(query_int(*db, "SELECT fail_streak FROM certificates"), 0);
    EXPECT_EQ(query_text(*db, "SELECT contact_email FROM certificates"), "<null>");
}

TEST(Migrations, FromVersionTwoAddsOnlyContactEmail)
{
    TempDir dir;
    {
        auto old = raw_db(dir / "ssl_cert.db");
        exec(old, k_schema_v1);
        exec(old, k_schema_v2_delta);
        exec(old, k_old_certificate);
        exec(old, "UPDATE certificates SET fail_streak = 4");
    }
    auto db = open_database(dir / "ssl_cert.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    expect_current_schema(*db);
    EXPECT_EQ(query_int(*db, "SELECT fail_streak FROM certificates"), 4);
}

// No step runs on a file of the current version: only the tables of TXT records and of kept
// orders and the job log's index, which are no step, are made. A later program's file is left wholly as it is.
TEST(Migrations, CurrentOrLaterVersionIsLeftUnchanged)
{
    struct Case {
        std::int64_t version;
        std::set<std::string> tables;
    };
    for (const Case& c : {Case{k_schema_version, {"marker", "txt_cleanups", "kept_orders", "job_logs"}}, Case{7, {"marker"}}}) {
        SCOPED_TRACE(c.version);
        TempDir dir;
        {
            auto old = raw_db(dir / "ssl_cert.db");
            // The job log's index by target is no step either: a file of the current version
            // gets it on its job log.
            exec(old, "CREATE TABLE marker (x); PRAGMA user_version = " + std::to_string(c.version));
            if (c.version == k_schema_version)
                exec(old, "CREATE TABLE job_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, job_type TEXT NOT NULL, "
                          "target TEXT, status TEXT NOT NULL)");
        }
        auto db = open_database(dir / "ssl_cert.db");
        ASSERT_TRUE(db.has_value()) << db.error().message;
        EXPECT_EQ(*schema_version(*db), c.version);
        EXPECT_EQ(names_of(*db, "table"), c.tables);
    }
}

// A file of the release that numbered its TXT table as step 4 says 3 again and keeps its
// records, each now tied to the credentials of the provider it named; one whose provider is gone
// has none. Opened again, nothing changes.
TEST(Migrations, TheTxtTableOfThePreviousReleaseIsKeptAndTheVersionSaysThreeAgain)
{
    TempDir dir;
    {
        auto old = raw_db(dir / "ssl_cert.db");
        exec(old, k_schema_v1);
        exec(old, k_schema_v2_delta);
        exec(old, "ALTER TABLE certificates ADD COLUMN contact_email TEXT;");
        exec(old, k_previous_release_txt_table);
        exec(old, "INSERT INTO dns_providers (kind, label, config_json, secret_ref) "
                  "VALUES ('cloudflare', 'cf', '{\"zone\":1}', 'dns_provider:one')");
        exec(old, "INSERT INTO txt_cleanups (provider_id, domain, record_name, value) VALUES "
                  "(1, 'a.test', '_acme-challenge.a.test', 'v1'), (9, 'b.test', '_acme-challenge.b.test', 'v2')");
    }
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        auto db = open_database(dir / "ssl_cert.db");
        ASSERT_TRUE(db.has_value()) << db.error().message;
        expect_current_schema(*db);
        EXPECT_EQ(query_text(*db, "SELECT group_concat(id || '|' || provider_id || '|' || provider_kind || '|' || "
                                  "provider_label || '|' || config_json || '|' || secret_ref || '|' || domain || "
                                  "'|' || record_name || '|' || value || '|' || tries, ';') FROM txt_cleanups"),
                  "1|1|cloudflare|cf|{\"zone\":1}|dns_provider:one|a.test|_acme-challenge.a.test|v1|0;"
                  "2|9|||{}||b.test|_acme-challenge.b.test|v2|0");
    }
}

// The rows of the TXT table as the previous release writes them into the table as it is now: it
// fills in the provider's id alone. Every opening gives such a row the credentials of the provider
// with its id, of its kind where the row names one; a row whose provider is not there stays
// without owner until it is.
TEST(Migrations, TxtRowsWithoutOwnerTakeTheirProvidersAtEveryOpening)
{
    TempDir dir;
    ASSERT_TRUE(open_database(dir / "ssl_cert.db").has_value());
    struct Case {
        const char* name;
        const char* insert;  // the row as the other release writes it
        const char* owner;   // kind|label|config|secret after the opening
    };
    const Case cases[] = {
        {"the provider's id alone", "INSERT INTO txt_cleanups (provider_id, domain, record_name, value) "
                                    "VALUES (1, 'a.test', '_acme-challenge.a.test', 'v')",
         "cloudflare|cf|{\"zone\":1}|dns_provider:one"},
        {"the id and its kind", "INSERT INTO txt_cleanups (provider_id, provider_kind, domain, record_name, value) "
                                "VALUES (1, 'cloudflare', 'a.test', '_acme-challenge.a.test', 'v')",
         "cloudflare|cf|{\"zone\":1}|dns_provider:one"},
        {"another kind", "INSERT INTO txt_cleanups (provider_id, provider_kind, domain, record_name, value) "
                         "VALUES (1, 'aliyun', 'a.test', '_acme-challenge.a.test', 'v')",
         "aliyun||{}|"},
        {"a provider that is gone", "INSERT INTO txt_cleanups (provider_id, domain, record_name, value) "
                                    "VALUES (9, 'a.test', '_acme-challenge.a.test', 'v')",
         "||{}|"},
        {"an owner of its own", "INSERT INTO txt_cleanups (provider_id, provider_kind, provider_label, secret_ref, "
                                "domain, record_name, value) VALUES (1, 'cloudflare', 'old', 'dns_provider:old', "
                                "'a.test', '_acme-challenge.a.test', 'v')",
         "cloudflare|old|{}|dns_provider:old"},
    };
    {
        auto db = raw_db(dir / "ssl_cert.db");
        exec(db, "INSERT INTO dns_providers (kind, label, config_json, secret_ref) "
                 "VALUES ('cloudflare', 'cf', '{\"zone\":1}', 'dns_provider:one')");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto other = raw_db(dir / "ssl_cert.db");
            exec(other, "DELETE FROM txt_cleanups");
            exec(other, c.insert);
        }
        for (int opening = 0; opening < 2; ++opening) {
            SCOPED_TRACE(opening);
            auto db = open_database(dir / "ssl_cert.db");
            ASSERT_TRUE(db.has_value()) << db.error().message;
            EXPECT_EQ(query_text(*db, "SELECT provider_kind || '|' || provider_label || '|' || config_json || '|' || "
                                      "secret_ref FROM txt_cleanups"),
                      c.owner);
            EXPECT_EQ(query_text(*db, "SELECT domain || '|' || record_name || '|' || value FROM txt_cleanups"),
                      "a.test|_acme-challenge.a.test|v");
        }
    }
}

// This release's file opened by the previous release (which numbers its TXT table as step 4 and
// writes rows without owner) and by the one before it (version 3, no TXT table of its own), then
// by this one again: nothing is lost, the version says 3, the job log's index is there, and the
// previous release's rows have their owner.
TEST(Migrations, ADowngradeAndAnUpgradeAgainLoseNothing)
{
    TempDir dir;
    {
        auto db = open_database(dir / "ssl_cert.db");
        ASSERT_TRUE(db.has_value()) << db.error().message;
        exec(*db, "INSERT INTO dns_providers (kind, label, secret_ref) "
                  "VALUES ('cloudflare', 'cf', 'dns_provider:one')");
        exec(*db, k_old_certificate);
        exec(*db, "INSERT INTO job_logs (job_type, target, status) VALUES ('issue', 'a.example', 'failed')");
    }
    {
        // The previous release's opening: its step 4 finds the table there, and sets version 4.
        auto previous = raw_db(dir / "ssl_cert.db");
        EXPECT_EQ(*schema_version(previous), 3);
        exec(previous, k_previous_release_txt_table);
        exec(previous, "INSERT INTO txt_cleanups (provider_id, domain, record_name, value) "
                       "VALUES (1, 'a.example', '_acme-challenge.a.example', 'v')");
        exec(previous, "INSERT INTO job_logs (job_type, target, status) VALUES ('issue', 'a.example', 'completed')");
    }
    {
        auto db = open_database(dir / "ssl_cert.db");
        ASSERT_TRUE(db.has_value()) << db.error().message;
        expect_current_schema(*db);
        EXPECT_EQ(query_text(*db, "SELECT secret_ref FROM txt_cleanups"), "dns_provider:one");
    }
    {
        // The release before that reads version 3 as its own and runs no step.
        auto older = raw_db(dir / "ssl_cert.db");
        EXPECT_EQ(*schema_version(older), 3);
        exec(older, "INSERT INTO job_logs (job_type, target, status) VALUES ('issue', 'b.example', 'failed')");
        exec(older, "UPDATE certificates SET fail_streak = 2");
    }
    auto db = open_database(dir / "ssl_cert.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    expect_current_schema(*db);
    EXPECT_EQ(query_text(*db, "SELECT group_concat(target || ':' || status, ',') FROM job_logs"),
              "a.example:failed,a.example:completed,b.example:failed");
    EXPECT_EQ(query_text(*db, "SELECT domain || ':' || fail_streak FROM certificates"), "a.example:2");
    EXPECT_EQ(query_text(*db, "SELECT count(*) || ':' || secret_ref FROM txt_cleanups"), "1:dns_provider:one");
}

// A file of the release before the previous one (version 3, no index of the job log by name)
// gets the index at its opening, and the cool-down's query over a long job log reads the rows
// of its name alone.
TEST(Migrations, TheCoolDownQueryUsesTheJobLogsIndexByTarget)
{
    TempDir dir;
    exec_all(raw_db(dir / "ssl_cert.db"),
             {k_schema_v1, k_schema_v2_delta, "ALTER TABLE certificates ADD COLUMN contact_email TEXT",
              "PRAGMA user_version = 3"});
    auto db = open_database(dir / "ssl_cert.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    EXPECT_EQ(*schema_version(*db), 3);
    auto plan = db->prepare("EXPLAIN QUERY PLAN SELECT finished_at FROM job_logs WHERE job_type='issue' AND "
                            "target='a.example' AND status='failed' ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(plan.has_value());
    std::string steps;
    while (*plan->step())
        steps += *plan->column_text(3) + "\n";
    EXPECT_NE(steps.find("USING INDEX idx_logs_target (job_type=? AND target=?)"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}

TEST(Migrations, NegativeVersionCountsAsNew)
{
    TempDir dir;
    {
        auto old = raw_db(dir / "ssl_cert.db");
        exec(old, "PRAGMA user_version = -2");
    }
    auto db = open_database(dir / "ssl_cert.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    expect_current_schema(*db);
}

// A file with tables under a version no release writes is refused with a text that says so, and
// left exactly as it is, whichever tables it holds.
TEST(Migrations, NegativeVersionOverTablesIsRefusedAndLeftAsItIs)
{
    struct Case {
        const char* name;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"current tables", {}},
        {"first release's tables", {std::string(k_schema_v1)}},
        {"one table of another program", {"CREATE TABLE other (x)"}},
    };
    for (const Case& c : cases) {
        // The header holds a signed 32-bit number.
        const std::int64_t versions[] = {-1, -5, std::numeric_limits<std::int32_t>::min()};
        for (const std::int64_t version : versions) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(version));
            TempDir dir;
            if (c.statements.empty()) {
                ASSERT_TRUE(open_database(dir / "ssl_cert.db").has_value());
            } else {
                auto old = raw_db(dir / "ssl_cert.db");
                for (const auto& statement : c.statements)
                    exec(old, statement);
            }
            {
                auto marked = raw_db(dir / "ssl_cert.db");
                exec(marked, "PRAGMA user_version = " + std::to_string(version));
            }
            auto db = open_database(dir / "ssl_cert.db");
            ASSERT_FALSE(db.has_value());
            EXPECT_NE(db.error().message.find("says schema version " + std::to_string(version) +
                                              ", which no release of this program writes"),
                      std::string::npos)
                << db.error().message;
            auto left = raw_db(dir / "ssl_cert.db");
            EXPECT_EQ(*schema_version(left), version);
        }
    }
}

TEST(Migrations, ReopeningAMigratedFileChangesNothing)
{
    TempDir dir;
    ASSERT_TRUE(open_database(dir / "ssl_cert.db").has_value());
    auto again = open_database(dir / "ssl_cert.db");
    ASSERT_TRUE(again.has_value()) << again.error().message;
    expect_current_schema(*again);
}

// A view named like the table of step 2 makes the step fail after its ALTER TABLE ran (a view
// cannot be indexed). The step must leave the file as it was, and run cleanly once the cause
// is gone.
TEST(Migrations, StepThatFailsPartWayIsRolledBackAndRunsAgain)
{
    TempDir dir;
    {
        auto old = raw_db(dir / "ssl_cert.db");
        exec(old, k_schema_v1);
        exec(old, k_old_certificate);
        exec(old, "CREATE VIEW notifications AS SELECT 1 AS kind, 2 AS cert_id, 3 AS created_at");
    }
    auto failed = open_database(dir / "ssl_cert.db");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message.find("views may not be indexed"), std::string::npos) << failed.error().message;
    {
        auto left = raw_db(dir / "ssl_cert.db");
        EXPECT_EQ(*schema_version(left), 1);
        EXPECT_EQ(columns_of(left, "certificates").size(), 18u);
        exec(left, "DROP VIEW notifications");
    }
    auto db = open_database(dir / "ssl_cert.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    expect_current_schema(*db);
    EXPECT_EQ(query_text(*db, "SELECT domain FROM certificates"), "a.example");
}

TEST(Migrations, UnopenableFileIsTheDatabaseError)
{
    TempDir dir;
    write_file(dir / "ssl_cert.db", std::string(4096, 'x'));
    auto db = open_database(dir / "ssl_cert.db");
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message, (dir / "ssl_cert.db").string() +
                                      ": the database file is damaged and was left as it is (file is not a database)");
}

// Another process holding the file for a moment (a backup tool, a second program reading it)
// must be waited for by every statement of the opening, the journal mode included.
TEST(Migrations, LockHeldForAMomentIsWaitedForFromTheFirstStatement)
{
    TempDir dir;
    const auto path = dir / "ssl_cert.db";
    auto other = Database::open(path);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->execute("CREATE TABLE kept (x)"));
    ASSERT_TRUE(other->execute("BEGIN EXCLUSIVE"));
    ASSERT_TRUE(other->execute("INSERT INTO kept VALUES (1)"));
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)other->execute("COMMIT");
    });
    auto db = open_database(path);
    holder.join();
    ASSERT_TRUE(db.has_value()) << db.error().message;
    EXPECT_EQ(*schema_version(*db), k_schema_version);
    EXPECT_EQ(query_text(*db, "SELECT COUNT(*) FROM kept"), "1");
    EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
}

// A query that never ends on its own (a recursive view in a file that came from elsewhere) is
// interrupted once the connection's bound of work is used up, and the bound says so.
TEST(Database, TheBoundOfWorkEndsAQueryWithoutEnd)
{
    auto db = Database::open(":memory:");
    ASSERT_TRUE(db.has_value());
    db->limit_work(1'000'000);
    auto counted = db->prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
    ASSERT_TRUE(counted.has_value());
    auto ran = counted->single_i64();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().code, 9);  // SQLITE_INTERRUPT
    EXPECT_TRUE(db->work_limit_reached());

    auto fresh = Database::open(":memory:");
    ASSERT_TRUE(fresh.has_value());
    fresh->limit_work(1'000'000);
    EXPECT_EQ(query_text(*fresh, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                                 "SELECT count(*) FROM n"),
              "1000");
    EXPECT_FALSE(fresh->work_limit_reached());
}

// A file with damaged pages must not open (it would take writes until some query fails), and
// must stay byte for byte as it was, for whoever tries to rescue it.
TEST(Migrations, DamagedFileIsRefusedNamedAndLeftAsItIs)
{
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"a table page overwritten", [](std::string& bytes) { bytes.replace(4096 * 3, 4096, std::string(4096, 'Z')); }},
        {"an index page overwritten", [](std::string& bytes) { bytes.replace(bytes.size() - 4096, 200, std::string(200, '\x0d')); }},
        {"the header overwritten", [](std::string& bytes) { bytes.replace(0, 100, std::string(100, 'x')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "ssl_cert.db";
        {
            auto made = open_database(path);
            ASSERT_TRUE(made.has_value());
            ASSERT_TRUE(made->execute("PRAGMA journal_mode = DELETE"));
            ASSERT_TRUE(made->execute_script(
                "CREATE TABLE filler (n INTEGER, text TEXT); CREATE INDEX filler_text ON filler(text);"
                "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 2000) "
                "INSERT INTO filler SELECT n, printf('%080d', n) FROM seq;"));
        }
        std::string bytes = read_file(path);
        ASSERT_GT(bytes.size(), 4096u * 8);
        c.damage(bytes);
        write_file(path, bytes);

        auto db = open_database(path);
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().message.rfind(path.string() + ": the database file is damaged and was left as it is (", 0),
                  0u)
            << db.error().message;
        EXPECT_EQ(read_file(path), bytes);
        EXPECT_FALSE(std::filesystem::exists(dir / "ssl_cert.db-wal"));
    }
}

TEST_F(StoreTest, ForeignKeyOfProviderIsEnforced)
{
    auto orphan = db.execute(
        "INSERT INTO certificates (domain, challenge_type, provider_id, cert_chain_path, private_key_path, "
        "issued_at, expires_at) VALUES ('a', 'dns01', 42, '/c', '/k', 'x', 'y')");
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");

    exec(db, "INSERT INTO dns_providers (kind, secret_ref) VALUES ('cloudflare', 'dns_provider:x')");
    exec(db,
         "INSERT INTO certificates (domain, challenge_type, provider_id, cert_chain_path, private_key_path, "
         "issued_at, expires_at) VALUES ('a', 'dns01', 1, '/c', '/k', 'x', 'y')");
    auto in_use = db.execute("DELETE FROM dns_providers WHERE id=1");
    ASSERT_FALSE(in_use.has_value());
    EXPECT_EQ(in_use.error().message, "FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, TransactionRollsBackUnlessCommitted)
{
    {
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(tx.has_value());
        exec(db, "INSERT INTO settings (key, value) VALUES ('a', '1')");
    }
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM settings"), 0);
    {
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(tx.has_value());
        exec(db, "INSERT INTO settings (key, value) VALUES ('a', '1')");
        ASSERT_TRUE(tx->commit().has_value());
    }
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM settings"), 1);
}

}  // namespace
}  // namespace ombri::test
