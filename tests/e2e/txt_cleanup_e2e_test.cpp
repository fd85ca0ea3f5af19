// The TXT records a DNS-01 job made through a provider (a Cloudflare stand-in) are removed
// however the process ends: killed during the removal after a cancel (the next start removes
// them), ended by SIGTERM as a logout ends it, or quit together with the cancel.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "storage/database.hpp"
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
        json::Json cfg = {{"kind", "cloudflare"}, {"label", "cf"}, {"config", {{"api_token", "e2e-token"}}}};
        auto saved = driver->call("save_provider", {{"cfg", cfg}});
        ASSERT_TRUE(saved.contains("ok") && saved["ok"].is_number_integer()) << json::dump(saved);
        provider_id = saved["ok"].get<std::int64_t>();
    }

    void start_driver() { driver = std::make_unique<DriverProcess>(m_root / "data", env); }

    // A job for `domain` whose record the stand-in holds; gives its id.
    std::string start_job_with_record(const std::string& domain)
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
        EXPECT_TRUE(eventually([&] { return !cloudflare.records().empty(); })) << "no record was made";
        return answer["ok"].get<std::string>();
    }

    // The rows of records still to remove, read from the file.
    long long remembered_rows()
    {
        auto db = Database::open(m_root / "data" / "ssl_cert.db", OpenMode::ReadOnly);
        if (!db)
            return -1;
        auto stmt = db->prepare("SELECT COUNT(*) FROM txt_cleanups");
        if (!stmt)
            return -1;
        auto count = stmt->single_i64();
        return count ? *count : -1;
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

}  // namespace
}  // namespace ombri
