/*
 * Tests the job log store: the cool-down query `last_failed_job_finished_at`, the insert and
 * finish of a job row, trimming the log in bounded steps, the reminder lookup, and whether the
 * page's copy of the cool-down rule matches the back end's. Helpers write rows straight into
 * `job_logs` by SQL so a test sets every column itself. `fill_job_log` fills the log in bulk, and
 * `trim_fully` calls `trim_job_logs` until a step comes up short. The table-driven tests share one
 * fixture database, so each case clears `job_logs` before it runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "common/json.hpp"
#include "common/time_format.hpp"
#include "storage/logs.hpp"
#include "storage/notifications.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

// One row as written straight into `job_logs`; a null pointer in a field becomes SQL NULL.
struct JobRow {
    const char* job_type;
    const char* target;
    const char* status;
    const char* error_code;  // nullptr: NULL
    const char* finished_at;  // nullptr: NULL
};

// Because `ASSERT_TRUE` returns only from this void helper, the calling test keeps running after a
// failed insert.
void insert_rows(Database& db, const std::vector<JobRow>& rows)
{
    for (const auto& row : rows) {
        auto stmt = db.prepare(
            "INSERT INTO job_logs (job_type, target, status, error_code, finished_at) VALUES (?1,?2,?3,?4,?5)");
        // Maps a null pointer to `nullopt` so the column binds as NULL; building a `std::string`
        // from a null pointer would be undefined.
        auto opt = [](const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; };
        ASSERT_TRUE(stmt->bind(1, row.job_type) && stmt->bind(2, row.target) && stmt->bind(3, row.status) &&
                    stmt->bind(4, opt(row.error_code)) && stmt->bind(5, opt(row.finished_at)));
        ASSERT_TRUE(stmt->run().has_value());
    }
}

// Only a finished, failed `issue` row of the asked target can answer, and exempt codes are
// skipped. In "exempt newest, older counts", T2 carries an exempt code, so the older T1 answers.
// Code matching is case-sensitive: `err_order_create` is not exempt.
TEST_F(StoreTest, CoolDownQuery)
{
    struct Case {
        const char* name;
        std::vector<JobRow> rows;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"no rows", {}, std::nullopt},
        {"exempt newest, older counts",
         {{"issue", "a.example", "failed", "ERR_VALIDATION_FAILED", "T1"},
          {"issue", "a.example", "failed", "ERR_HTTP01_PORT_BUSY", "T2"}},
         "T1"},
        {"every exempt code",
         {{"issue", "a.example", "failed", "ERR_DNS_PROPAGATION_TIMEOUT", "T1"},
          {"issue", "a.example", "failed", "ERR_ORDER_CREATE", "T2"},
          {"issue", "a.example", "failed", "ERR_HTTP01_PRIVILEGE", "T3"},
          {"issue", "a.example", "failed", "ERR_HTTP01_PORT_BUSY", "T4"}},
         std::nullopt},
        {"null code counts", {{"issue", "a.example", "failed", nullptr, "T5"}}, "T5"},
        {"later non-exempt failure counts",
         {{"issue", "a.example", "failed", "ERR_ORDER_CREATE", "T1"},
          {"issue", "a.example", "failed", "ERR_ACME_CONNECTION", "T2"}},
         "T2"},
        {"other job type, canceled, running, other target, unfinished",
         {{"renew", "a.example", "failed", "ERR_VALIDATION_FAILED", "T1"},
          {"issue", "a.example", "canceled", "ERR_CANCELED", "T2"},
          {"issue", "a.example", "running", nullptr, nullptr},
          {"issue", "b.example", "failed", "ERR_VALIDATION_FAILED", "T3"},
          {"issue", "a.example", "failed", "ERR_VALIDATION_FAILED", nullptr}},
         std::nullopt},
        {"lowercase code is not exempt", {{"issue", "a.example", "failed", "err_order_create", "T6"}}, "T6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, rows from an earlier case would still be there and could answer.
        exec(db, "DELETE FROM job_logs");
        insert_rows(db, c.rows);
        auto answer = last_failed_job_finished_at(db, "issue", "a.example");
        // The outer result fails only on a query error; the inner optional is empty when no
        // failure counts.
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(*answer, c.answer);
    }
}

TEST_F(StoreTest, JobLogLifecycle)
{
    auto id = insert_job_log(db, "issue", std::string("a.example"));
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(query_text(db, "SELECT status FROM job_logs"), "running");
    EXPECT_EQ(query_text(db, "SELECT finished_at FROM job_logs"), "<null>");
    EXPECT_TRUE(parse_rfc3339(query_text(db, "SELECT started_at FROM job_logs")).has_value());
    // A running row has no `finished_at`, so it never starts a cool-down.
    EXPECT_EQ(*last_failed_job_finished_at(db, "issue", "a.example"), std::nullopt);

    ASSERT_TRUE(finish_job_log(db, *id, JobLogStatus::Failed, std::string("ERR_VALIDATION_FAILED"),
                               std::string("验证失败"))
                    .has_value());
    EXPECT_EQ(query_text(db, "SELECT status || '|' || error_code || '|' || detail FROM job_logs"),
              "failed|ERR_VALIDATION_FAILED|验证失败");
    auto finished = *last_failed_job_finished_at(db, "issue", "a.example");
    ASSERT_TRUE(finished.has_value());
    // The `finished_at` that `finish_job_log` writes carries a UTC offset of `+00:00`.
    EXPECT_NE(finished->find("+00:00"), std::string::npos);
    // Finishing an id that has no row is not an error.
    EXPECT_TRUE(finish_job_log(db, 999, JobLogStatus::Completed, std::nullopt, std::nullopt).has_value());

    auto untargeted = insert_job_log(db, "issue", std::nullopt);
    ASSERT_TRUE(untargeted.has_value());
    ASSERT_TRUE(finish_job_log(db, *untargeted, JobLogStatus::Completed, std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(query_text(db, "SELECT status FROM job_logs WHERE id=" + std::to_string(*untargeted)), "completed");
    EXPECT_EQ(query_text(db, "SELECT target FROM job_logs WHERE id=" + std::to_string(*untargeted)), "<null>");
}

// Fills the log with `rows` rows in one statement; every `running_every`-th of them (0: none)
// belongs to a job that has not ended.
void fill_job_log(Database& db, std::int64_t rows, std::int64_t running_every)
{
    // A recursive CTE yields i = 1..rows inside a single INSERT. With `running_every` 3, the rows
    // with i = 3, 6, 9… are `running` and the rest are `failed`. The `> 0` test makes 0 give no
    // running rows at all.
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                 ") INSERT INTO job_logs (job_type, target, status, error_code, finished_at) "
                 "SELECT 'issue', 'old.example', CASE WHEN " + std::to_string(running_every) +
                 " > 0 AND i % " + std::to_string(running_every) +
                 " = 0 THEN 'running' ELSE 'failed' END, 'ERR_VALIDATION_FAILED', 'T0' FROM n");
}

// Returns the number of calls, counting the last short one; a call that removes a full step may
// have left more to trim. If a call fails, it returns the steps made so far.
std::int64_t trim_fully(Database& db)
{
    std::int64_t steps = 0;
    for (;;) {
        auto trimmed = trim_job_logs(db);
        EXPECT_TRUE(trimmed.has_value());
        if (!trimmed)
            return steps;
        EXPECT_LE(*trimmed, k_job_log_trim_step);
        ++steps;
        if (*trimmed < k_job_log_trim_step)
            return steps;
    }
}

// The log keeps the newest jobs: a failure that starts a cool-down stays readable while the
// ended rows beyond the bound go, and a row of a job that has not ended stays however old it is.
TEST_F(StoreTest, TheJobLogKeepsTheNewestAndTheUnendedJobs)
{
    struct Case {
        const char* name;
        std::int64_t rows;
        std::int64_t running_every;
    };
    const Case cases[] = {
        {"within the bound", k_kept_job_logs - 1, 0},
        {"just beyond it", k_kept_job_logs + 10, 0},
        {"many steps, some jobs still running", 10 * k_job_log_trim_step + 7, 97},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(db, "DELETE FROM job_logs");
        fill_job_log(db, c.rows, c.running_every);
        // The insert itself trims nothing: that is the trim's own work, in bounded steps.
        auto failed = insert_job_log(db, "issue", std::string("a.example"));
        ASSERT_TRUE(failed);
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM job_logs"), c.rows + 1);
        ASSERT_TRUE(finish_job_log(db, *failed, JobLogStatus::Failed, std::string("ERR_VALIDATION_FAILED"), std::nullopt));
        const std::int64_t running = query_int(db, "SELECT count(*) FROM job_logs WHERE status='running'");
        // Running rows at or below the id `failed - k_kept_job_logs` lie outside the kept window.
        // They outlive the trim, so they count on top of the window.
        const std::int64_t old_running = query_int(
            db, "SELECT count(*) FROM job_logs WHERE status='running' AND id <= " + std::to_string(*failed - k_kept_job_logs));

        trim_fully(db);
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM job_logs WHERE status='running'"), running);
        // The ids above `failed - k_kept_job_logs` are the newest rows, and none of them may go.
        // There are `rows + 1` of them when the log is within the bound.
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM job_logs WHERE id > " + std::to_string(*failed - k_kept_job_logs)),
                  std::min(c.rows + 1, k_kept_job_logs));
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM job_logs"), std::min(c.rows + 1, k_kept_job_logs) + old_running);
        // The new failed row is inside the kept window, so the cool-down still finds it.
        EXPECT_TRUE(last_failed_job_finished_at(db, "issue", "a.example").value().has_value());
    }
}

// A log left by a release that never trimmed it: a new row is written at once, and the trim goes
// in steps of its bound.
TEST_F(StoreTest, AHugeOldJobLogIsTrimmedInBoundedSteps)
{
    constexpr std::int64_t rows = 300'000;
    fill_job_log(db, rows, 0);
    ASSERT_TRUE(insert_job_log(db, "issue", std::string("a.example")));
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM job_logs"), rows + 1);
    const std::int64_t steps = trim_fully(db);
    // The surplus is `rows + 1 - k_kept_job_logs`. With a surplus of 25 and a step of 10, two full
    // steps run and a third removes 5: 25/10 + 1 = 3. If the surplus were an exact multiple, the
    // extra call would remove 0.
    EXPECT_EQ(steps, (rows + 1 - k_kept_job_logs) / k_job_log_trim_step + 1);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM job_logs"), k_kept_job_logs);
}

TEST_F(StoreTest, ReminderLookupPerLevel)
{
    // A reminder matches only when its kind, certificate id and level all agree.
    EXPECT_FALSE(*notification_exists(db, "expiry", 1, "30"));
    exec(db, "INSERT INTO notifications (kind, cert_id, level) VALUES ('expiry', 1, '30')");
    EXPECT_TRUE(*notification_exists(db, "expiry", 1, "30"));
    EXPECT_FALSE(*notification_exists(db, "expiry", 1, "7"));
    EXPECT_FALSE(*notification_exists(db, "expiry", 2, "30"));
    EXPECT_FALSE(*notification_exists(db, "other", 1, "30"));
}

// The page counts a name's cool-down down itself; its copy of the rule must be the back end's,
// or it would offer a request the back end refuses, or hold back one it would take.
TEST(CoolDownRule, FrontEndCopyIsTheBackEnds)
{
    // The test is skipped without the source tree, since it reads the page's files.
    const char* source = std::getenv("OMBRI_SOURCE_DIR");
    if (!source)
        GTEST_SKIP() << "OMBRI_SOURCE_DIR is not set";
    // The page takes the rule from its contract with the back end, not from a copy of its own.
    const std::string rules = read_file(std::filesystem::path(source) / "frontend/src/coolDownRules.js");
    // These checks require the page's script to take both values from `contract.json` rather than
    // write literals of its own. The `\b` keeps a longer field name from matching.
    EXPECT_TRUE(std::regex_search(rules, std::regex(R"(coolDownMs\s*=\s*contract\.cool_down\.ms\b)")));
    EXPECT_TRUE(std::regex_search(rules, std::regex(R"(exempt\s*=\s*new Set\(contract\.cool_down\.exempt_codes\))")));

    auto contract = json::parse(read_file(std::filesystem::path(source) / "frontend/src/api/contract.json"));
    ASSERT_TRUE(contract) << contract.error();
    const json::Json& cool_down = (*contract)["cool_down"];
    ASSERT_TRUE(cool_down["ms"].is_number_integer());
    // The contract gives the cool-down in milliseconds, so `k_cool_down` is converted to
    // milliseconds before the two are compared.
    EXPECT_EQ(cool_down["ms"].get<std::int64_t>(),
              std::chrono::duration_cast<std::chrono::milliseconds>(k_cool_down).count());

    // Both sides are put into sets, so the order of the codes and any repeats do not matter.
    std::set<std::string> page_codes;
    for (const json::Json& code : cool_down["exempt_codes"])
        page_codes.insert(code.get<std::string>());
    std::set<std::string> back_end_codes;
    for (ErrorCode code : k_cool_down_exempt_codes)
        back_end_codes.insert(std::string(error_code_name(code)));
    EXPECT_EQ(page_codes, back_end_codes);
}

}  // namespace
}  // namespace ombri::test
