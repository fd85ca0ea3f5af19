// The TXT records a DNS-01 job made through a provider (a Cloudflare stand-in) are removed
// however the process ends: killed during the removal after a cancel (the next start removes
// them), ended by SIGTERM as a logout ends it, or quit together with the cancel.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "storage/providers.hpp"
#include "storage/txt_cleanups.hpp"
#include "support/cloudflare_standin.hpp"
#include "support/driver_process.hpp"
#include "support/kill_harness.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

using namespace std::chrono_literals;
using test::DriverProcess;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class TxtCleanupEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stand-in publishes nothing at Pebble's DNS server: every job waits for its record
        // until it is canceled or its process ends.
        pebble = std::make_unique<test::Pebble>(test::PebbleOptions{test::pick_free_port(), 0});
        std::filesystem::create_directories(m_root / "config");
        env = {"OMBRI_ACME_DIRECTORY_URL=" + pebble->directory_url(),
               "OMBRI_ACME_CA_FILE=" + pebble->https_root_file().string(),
               "OMBRI_DNS_RESOLVERS=" + pebble->dns_address(),
               "OMBRI_CLOUDFLARE_API_BASE=" + cloudflare.base_url(),
               "XDG_CONFIG_HOME=" + (m_root / "config").string(),
               "XDG_DATA_HOME=" + (m_root / "xdg-data").string()};
        start_driver();
        provider_id = save_provider();
        ASSERT_NE(provider_id, 0);
    }

    void start_driver() { driver = std::make_unique<DriverProcess>(m_root / "data", env); }

    // A job for `domain` whose record the stand-in holds; gives its id.
    // The job's record is made and the program has stored that the provider answered its create.
    // The record standing at the provider is not enough: a kill before the answer is stored is a
    // create in flight, whose record the next start looks for again until it can no longer land
    // (AKillWhileACreateIsInFlightLeavesNothingAtTheProvider).
    std::string start_job_with_record(const std::string& domain)
    {
        std::string id = start_job(domain);
        EXPECT_TRUE(eventually([&] { return !cloudflare.records().empty() && rows_not_known_made() == 0; }))
            << "no record was made";
        return id;
    }

    std::string start_job(const std::string& domain)
    {
        json::Json req = {{"domain", domain},          {"alt_names", json::Json::array()},
                          {"challenge_type", "dns01"}, {"provider_id", provider_id},
                          {"dns_manual", false},       {"directory", "staging"},
                          {"contact_email", "ops@example.org"}};
        auto answer = driver->call("start_issue", {{"req", req}});
        if (!answer.contains("ok") || !answer["ok"].is_string()) {
            ADD_FAILURE() << "start_issue refused: " << json::dump(answer);
            return {};
        }
        return answer["ok"].get<std::string>();
    }

    std::size_t creates_arrived() const
    {
        std::size_t count = 0;
        for (const auto& request : cloudflare.requests())
            count += request.method == "POST" ? 1 : 0;
        return count;
    }

    // The rows of records still to remove, read from the file; `where` narrows them.
    long long remembered_rows(std::string_view where = "")
    {
        auto db = Database::open(m_root / "data" / "ssl_cert.db", OpenMode::ReadOnly);
        if (!db)
            return -1;
        auto stmt = db->prepare("SELECT COUNT(*) FROM txt_cleanups" + std::string(where));
        if (!stmt)
            return -1;
        auto count = stmt->single_i64();
        return count ? *count : -1;
    }

    // The rows whose create the provider has not answered yet, as far as the store knows.
    long long rows_not_known_made() { return remembered_rows(" WHERE made = 0"); }

    // The removals begun for each row, in the order of the rows.
    std::vector<std::int64_t> remembered_tries()
    {
        std::vector<std::int64_t> tries;
        auto db = Database::open(m_root / "data" / "ssl_cert.db", OpenMode::ReadOnly);
        auto stmt = db ? db->prepare("SELECT tries FROM txt_cleanups ORDER BY id") : DbResult<Statement>(unexpected(db.error()));
        while (stmt) {
            auto more = stmt->step();
            if (!more || !*more)
                break;
            tries.push_back(stmt->column_i64(0).value_or(-1));
        }
        return tries;
    }

    // A record an earlier run made with the provider `id` and left to remove, at the stand-in and
    // in the store (the driver is not running).
    void leave_record(std::int64_t id, const std::string& host)
    {
        auto db = open_database(m_root / "data" / "ssl_cert.db");
        ASSERT_TRUE(db.has_value()) << db.error().message;
        auto owner = get_provider_record(*db, id);
        ASSERT_TRUE(owner && *owner);
        const std::string name = "_acme-challenge." + host + ".ombri.test";
        auto row = insert_txt_cleanup(*db, **owner, host + ".ombri.test", name, "v");
        ASSERT_TRUE(row);
        ASSERT_TRUE(note_txt_cleanup_made(*db, *row));
        ASSERT_TRUE(db->execute("UPDATE txt_cleanups SET created_at = datetime('now', '-1 hour')"));
        cloudflare.add_record({"rec-" + host, "zone-e2e", name, "v", 60});
    }

    // The rows the next start meets after other programs had the file (the driver is not
    // running), each with its record at the stand-in but the unreadable one: one as the release
    // before this one writes it, with the provider's id alone; one made with credentials that are
    // gone from the vault since; one with a value of the wrong type. Gives the unreadable row's id.
    std::int64_t leave_rows_of_other_programs(const std::string& tag)
    {
        auto db = Database::open(m_root / "data" / "ssl_cert.db");
        EXPECT_TRUE(db.has_value());
        if (!db)
            return 0;
        const std::string id = std::to_string(provider_id);
        const std::string unowned = "_acme-challenge.own" + tag + ".ombri.test";
        const std::string gone = "_acme-challenge.gone" + tag + ".ombri.test";
        EXPECT_TRUE(db->execute_script(
            "INSERT INTO txt_cleanups (provider_id, domain, record_name, value, made, created_at) VALUES (" + id +
            ", 'own" + tag + ".ombri.test', '" + unowned + "', 'v', 1, datetime('now', '-1 hour'));"
            "INSERT INTO txt_cleanups (provider_id, provider_kind, provider_label, secret_ref, domain, record_name, "
            "value, made, created_at) VALUES (" + id + ", 'cloudflare', 'cf', 'dns_provider:gone', 'gone" + tag +
            ".ombri.test', '" + gone + "', 'v', 1, datetime('now', '-1 hour'));"
            "INSERT INTO txt_cleanups (provider_id, domain, record_name, value) VALUES ('one', 'bad.ombri.test', "
            "'_acme-challenge.bad.ombri.test', 'v');"));
        cloudflare.add_record({"rec-own" + tag, "zone-e2e", unowned, "v", 60});
        cloudflare.add_record({"rec-gone" + tag, "zone-e2e", gone, "v", 60});
        return db->last_insert_rowid();
    }

    bool log_holds(const std::string& part)
    {
        std::ifstream in(m_root / "data" / "app.log");
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

    // The newest lines of the driver's log, for a failure's message.
    std::string log_tail()
    {
        std::ifstream in(m_root / "data" / "app.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(std::move(line));
        std::string out;
        for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i)
            out += "\n" + lines[i];
        return out;
    }

    std::int64_t save_provider()
    {
        json::Json cfg = {{"kind", "cloudflare"}, {"label", "cf"}, {"config", {{"api_token", "e2e-token"}}}};
        auto saved = driver->call("save_provider", {{"cfg", cfg}});
        EXPECT_TRUE(saved.contains("ok") && saved["ok"].is_number_integer()) << json::dump(saved);
        return saved.contains("ok") && saved["ok"].is_number_integer() ? saved["ok"].get<std::int64_t>() : 0;
    }

    test::CloudflareStandin cloudflare{"e2e-token", {{"ombri.test", "zone-e2e"}}};
    std::unique_ptr<test::Pebble> pebble;
    test::TempDir m_root;
    std::vector<std::string> env;
    std::unique_ptr<DriverProcess> driver;
    std::int64_t provider_id = 0;
};

// Killed at spread moments after the cancel (before the removal, after each of its requests
// to the provider has arrived, a few milliseconds later, and right after the record went but
// before the store forgot it), the next start removes the record and forgets it.
TEST_F(TxtCleanupEndToEnd, AKillDuringTheRemovalLeavesItToTheNextStart)
{
    // The removal asks for the zone, lists the name's records and deletes the one found.
    constexpr int k_removal_requests = 3;
    // At least one kill after each request and one after the delete.
    const int kills = std::max(test::kill_run_count(9), k_removal_requests + 2);
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const std::string job_id = start_job_with_record("k" + std::to_string(kill) + ".ombri.test");
        ASSERT_FALSE(job_id.empty());
        EXPECT_EQ(remembered_rows(), 1);
        const pid_t pid = driver->pid();
        const bool after_delete = kill == kills - 1;
        if (after_delete)
            cloudflare.on_deleted([pid](const test::CloudflareRecord&) { ::kill(pid, SIGKILL); });
        const std::size_t before = cloudflare.requests().size();
        auto canceled = driver->call("cancel_issue", {{"jobId", job_id}});
        ASSERT_TRUE(canceled.contains("ok")) << json::dump(canceled);
        if (!after_delete) {
            const std::size_t arrived = static_cast<std::size_t>(kill % (k_removal_requests + 1));
            EXPECT_TRUE(eventually([&] { return cloudflare.requests().size() >= before + arrived; }, 10s));
            std::this_thread::sleep_for(std::chrono::milliseconds(kill / (k_removal_requests + 1) * 3));
            ::kill(pid, SIGKILL);
        }
        (void)driver->finish();
        cloudflare.on_deleted(nullptr);

        start_driver();
        EXPECT_TRUE(eventually([&] { return cloudflare.records().empty() && remembered_rows() == 0; }))
            << cloudflare.records().size() << " record(s) left, " << remembered_rows() << " row(s)";
    }
    EXPECT_TRUE(cloudflare.faults().empty());
}

// SIGTERM, as a logout sends it, ends the program as its quit does: the records of its jobs are
// removed before it exits.
TEST_F(TxtCleanupEndToEnd, SigtermRemovesTheRecordsBeforeTheProcessEnds)
{
    ASSERT_FALSE(start_job_with_record("term.ombri.test").empty());
    ::kill(driver->pid(), SIGTERM);
    auto exit = driver->finish(60s);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(cloudflare.records().empty());
    EXPECT_EQ(remembered_rows(), 0);
}

// A quit that comes with the cancel, before the job has taken the cancel up, still removes the
// job's record.
TEST_F(TxtCleanupEndToEnd, ACancelAndAQuitTogetherRemoveTheRecord)
{
    const std::string job_id = start_job_with_record("quit.ombri.test");
    ASSERT_FALSE(job_id.empty());
    driver->write_line(json::Json{{"cmd", "cancel_issue"}, {"args", {{"jobId", job_id}}}});
    driver->write_line(json::Json{{"tray", "quit"}});
    auto exit = driver->finish(60s);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(cloudflare.records().empty());
    EXPECT_EQ(remembered_rows(), 0);
}

// Killed while a create request is in flight (the provider answers it 0.4 s late) and started
// again at once: the start finds nothing under the name, the record lands afterwards, and a later
// look of the start removes it; the row goes once no create sent before can land any more.
TEST_F(TxtCleanupEndToEnd, AKillWhileACreateIsInFlightLeavesNothingAtTheProvider)
{
    constexpr auto k_late = 400ms;
    cloudflare.answer_creates_late(k_late);
    const int kills = test::kill_run_count(4);
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const std::size_t before = creates_arrived();
        ASSERT_FALSE(start_job("c" + std::to_string(kill) + ".ombri.test").empty());
        ASSERT_TRUE(eventually([&] { return creates_arrived() > before; })) << "no create was sent";
        // Spread over the time the provider takes to answer.
        std::this_thread::sleep_for(k_late * (2 * kill + 1) / (2 * kills));
        ::kill(driver->pid(), SIGKILL);
        (void)driver->finish();
        start_driver();
        EXPECT_TRUE(eventually([&] { return cloudflare.records().empty(); }))
            << cloudflare.records().size() << " record(s) left";
    }
    EXPECT_TRUE(eventually([&] { return remembered_rows() == 0; }, 60s)) << remembered_rows() << " row(s) left";
    EXPECT_TRUE(cloudflare.records().empty());
    EXPECT_TRUE(cloudflare.faults().empty());
}

// A quit while the start's removal of three records hangs at the provider ends within one bound
// of 60 s, which a second signal does not move; each record was tried once, and all stay listed
// for the next start.
TEST_F(TxtCleanupEndToEnd, AQuitWithAHangingProviderEndsWithinOneBound)
{
    (void)driver->finish();
    for (const std::string host : {"h1", "h2", "h3"})
        leave_record(provider_id, host);
    cloudflare.hold_answers();
    start_driver();
    ASSERT_TRUE(eventually([&] { return !cloudflare.requests().empty(); })) << "the start removed nothing";
    const auto quit = std::chrono::steady_clock::now();
    driver->write_line(json::Json{{"tray", "quit"}});
    std::this_thread::sleep_for(2s);
    ::kill(driver->pid(), SIGTERM);
    auto exit = driver->finish(150s);
    const auto took = std::chrono::steady_clock::now() - quit;
    EXPECT_EQ(exit.status, 0);
    EXPECT_LT(took, 64s);
    EXPECT_GT(took, 50s) << "the removal did not wait for the provider";
    cloudflare.release_answers();
    EXPECT_EQ(remembered_tries(), (std::vector<std::int64_t>{1, 1, 1}));
}

// The records of rows that the release before this one wrote without owner and of rows whose
// credentials are gone from the vault go at the next start, with the credentials of the provider
// with their id and kind, and a row that cannot be read is given up by its id and stops none of
// them; killed at moments spread over that start's removal, the start after it finishes it.
TEST_F(TxtCleanupEndToEnd, RowsOfOtherProgramsGoAtTheNextStartWhateverTheKill)
{
    (void)driver->finish();
    auto all_gone = [&] { return cloudflare.records().empty() && remembered_rows() == 0; };
    // Left alone, timed: from the start until the records and the rows are gone.
    const std::int64_t bad = leave_rows_of_other_programs("timed");
    const auto started = std::chrono::steady_clock::now();
    start_driver();
    ASSERT_TRUE(eventually(all_gone)) << cloudflare.records().size() << " record(s) left, " << remembered_rows()
                                      << " row(s)" << log_tail();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(log_holds("TXT clean-up row " + std::to_string(bad) + " (record _acme-challenge.bad.ombri.test)"))
        << log_tail();
    EXPECT_TRUE(log_holds("are gone from the vault; they are removed with its current credentials")) << log_tail();
    EXPECT_FALSE(log_holds("the credentials that made it are unknown")) << log_tail();
    (void)driver->finish();

    const int kills = test::kill_run_count(4);
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        (void)leave_rows_of_other_programs("k" + std::to_string(kill));
        start_driver();
        std::this_thread::sleep_for(took * (2 * kill + 1) / (2 * kills));
        ::kill(driver->pid(), SIGKILL);
        (void)driver->finish();
        start_driver();
        EXPECT_TRUE(eventually(all_gone)) << cloudflare.records().size() << " record(s) left, " << remembered_rows()
                                          << " row(s)" << log_tail();
        (void)driver->finish();
    }
    EXPECT_TRUE(cloudflare.faults().empty());
}

// The vault is damaged and set aside at a start: the provider's token is gone with it, and the
// record it made stays until the user enters the token again; after that save the next start
// removes it with the provider's new credentials.
TEST_F(TxtCleanupEndToEnd, AfterTheVaultIsSetAsideAndTheProviderSavedAgainTheRecordGoes)
{
    (void)driver->finish();
    leave_record(provider_id, "vault");
    {
        std::ofstream damaged(m_root / "data" / "secrets.bin", std::ios::trunc);
        damaged << "{ not json";
    }
    start_driver();
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(m_root / "data" / "secrets.bin.corrupt"); }));
    EXPECT_TRUE(eventually([&] { return log_holds("TXT record _acme-challenge.vault.ombri.test (DNS provider"); }))
        << log_tail();
    EXPECT_EQ(cloudflare.records().size(), 1u);
    json::Json cfg = {{"id", provider_id},
                      {"kind", "cloudflare"},
                      {"label", "cf"},
                      {"config", {{"api_token", "e2e-token"}}}};
    auto saved = driver->call("save_provider", {{"cfg", cfg}});
    ASSERT_TRUE(saved.contains("ok")) << json::dump(saved);
    (void)driver->finish();
    start_driver();
    EXPECT_TRUE(eventually([&] { return cloudflare.records().empty() && remembered_rows() == 0; }))
        << cloudflare.records().size() << " record(s) left, " << remembered_rows() << " row(s)" << log_tail();
    EXPECT_TRUE(log_holds("are gone from the vault; they are removed with its current credentials")) << log_tail();
}

// A delete of a provider whose record is still to remove, killed at moments spread over it:
// whatever the kill left, the next start removes the record with the credentials that made it,
// and no record of the program's stays at the provider, nor a row.
TEST_F(TxtCleanupEndToEnd, ADeleteOfAProviderKilledAtSpreadMomentsLeavesNoRecord)
{
    auto delete_with_record = [&](const std::string& host) -> std::int64_t {
        const std::int64_t id = save_provider();
        (void)driver->finish();
        leave_record(id, host);
        start_driver();
        EXPECT_TRUE(driver->call("list_certificates").contains("ok"));
        return id;
    };
    // The delete left alone, timed: the record goes first, then the provider.
    const std::int64_t timed = delete_with_record("timed");
    const auto started = std::chrono::steady_clock::now();
    auto deleted = driver->call("delete_provider", {{"id", timed}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(deleted.contains("ok")) << json::dump(deleted);
    EXPECT_TRUE(cloudflare.records().empty()) << log_tail();
    EXPECT_EQ(remembered_rows(), 0);

    const int kills = test::kill_run_count(4);
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const std::int64_t id = delete_with_record("k" + std::to_string(kill));
        driver->write_line(json::Json{{"cmd", "delete_provider"}, {"args", {{"id", id}}}});
        std::this_thread::sleep_for(took * (2 * kill + 1) / (2 * kills));
        ::kill(driver->pid(), SIGKILL);
        (void)driver->finish();
        start_driver();
        EXPECT_TRUE(eventually([&] { return cloudflare.records().empty() && remembered_rows() == 0; }))
            << cloudflare.records().size() << " record(s) left, " << remembered_rows() << " row(s)" << log_tail();
    }
    EXPECT_TRUE(cloudflare.faults().empty());
}

}  // namespace
}  // namespace ombri
