// The driver against the stand-in authority, whose certificate URL answers busy for a while after
// the order is valid: a quit while the certificate is read again, or a kill at moments spread
// over the issue and at each step of keeping the order, never costs the certificate the authority
// signed. The next start downloads it from the kept order and stores it; the authority is asked
// for one order and one certificate only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "storage/database.hpp"
#include "support/acme_standin.hpp"
#include "support/driver_process.hpp"
#include "support/kill_harness.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DriverProcess;

constexpr const char* k_domain = "kept.ombri.test";

class KeptOrderEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::StandinAnswers answers;
        answers.reply = [this](const std::string& request, std::size_t) -> std::optional<test::StandinReply> {
            if (request != "POST /cert" || m_busy_reads <= 0)
                return std::nullopt;
            --m_busy_reads;
            return test::StandinReply::problem(503, "serverInternal", "The service is busy", "1");
        };
        authority = std::make_unique<test::AcmeStandin>(answers);
    }

    std::unique_ptr<DriverProcess> start(const fs::path& root, const std::string& kill_at = {}) const
    {
        std::vector<std::string> env{
            "OMBRI_ACME_DIRECTORY_URL=" + authority->directory_url(),
            "OMBRI_ACME_CA_FILE=" + authority->https_root_file().string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_DATA_HOME=" + (root / "xdg-data").string(),
        };
        if (!kill_at.empty())
            env.push_back("OMBRI_DRIVER_KILL_AT=" + kill_at);
        fs::create_directories(root / "config");
        return std::make_unique<DriverProcess>(root / "data", env);
    }

    static json::Json issue_request()
    {
        return {{"domain", k_domain},         {"alt_names", json::Json::array()},
                {"challenge_type", "http01"}, {"provider_id", nullptr},
                {"dns_manual", false},        {"directory", "staging"},
                {"contact_email", "ops@example.org"}};
    }

    long count(std::string_view request) const
    {
        const auto requests = authority->requests();
        return std::count(requests.begin(), requests.end(), request);
    }

    static std::int64_t kept_rows(const fs::path& root)
    {
        auto db = Database::open(root / "data" / "ssl_cert.db", OpenMode::ReadOnly);
        if (!db)
            return -1;
        auto stmt = db->prepare("SELECT COUNT(*) FROM kept_orders");
        auto rows = stmt ? stmt->single_i64() : DbResult<std::int64_t>(unexpected(stmt.error()));
        return rows ? *rows : -1;
    }

    static std::size_t kept_keys(const fs::path& root)
    {
        std::error_code ec;
        if (!fs::exists(root / "data" / "secrets.bin", ec))
            return 0;
        auto vault = json::parse(test::read_file(root / "data" / "secrets.bin"));
        std::size_t keys = 0;
        if (vault && vault->is_object())
            for (const auto& [name, value] : vault->items())
                keys += name.starts_with("kept_order_key:") ? 1 : 0;
        return keys;
    }

    static std::size_t certificates(DriverProcess& driver)
    {
        auto listed = driver.call("list_certificates");
        return listed.contains("ok") ? listed["ok"].size() : 0;
    }

    // A start on `root` that finishes what is kept there: the start's own job, when there is a
    // kept order, ends before the driver does.
    void restart_and_finish(const fs::path& root, std::vector<std::string>& faults)
    {
        const bool kept = kept_rows(root) > 0;
        auto driver = start(root);
        if (kept) {
            auto finished = driver->wait_event("acme://job-finished", 60s);
            if (finished["payload"]["ok"] != true)
                faults.push_back("the job of the kept order failed: " + json::dump(finished));
        }
        if (driver->finish().status != 0)
            faults.push_back("the driver did not end normally");
        if (kept_rows(root) != 0)
            faults.push_back("a kept order is left after it was finished");
        if (kept_keys(root) != 0)
            faults.push_back("a kept key is left in the vault");
    }

    std::atomic<int> m_busy_reads{0};
    std::unique_ptr<test::AcmeStandin> authority;
    test::TempDir m_root;
};

// The certificate is read again (busy, Retry-After 1) when the user quits: the job ends with the
// process, the next start downloads the certificate of the kept order and stores it.
TEST_F(KeptOrderEndToEnd, AQuitDuringTheReReadsKeepsTheCertificateForTheNextStart)
{
    m_busy_reads = 1000;
    {
        auto driver = start(m_root.path());
        auto set = driver->call("set_setting", {{"key", "http01_port"}, {"value", std::to_string(test::pick_free_port())}});
        ASSERT_TRUE(set.contains("ok")) << json::dump(set);
        auto started = driver->call("start_issue", {{"req", issue_request()}});
        ASSERT_TRUE(started.contains("ok")) << json::dump(started);
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (count("POST /cert") < 2 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(20ms);
        ASSERT_GE(count("POST /cert"), 2);
        driver->write_line(json::Json{{"tray", "quit"}});
        EXPECT_EQ(driver->finish().status, 0);
    }
    EXPECT_EQ(kept_rows(m_root.path()), 1);
    EXPECT_EQ(kept_keys(m_root.path()), 1u);
    m_busy_reads = 1;
    {
        auto driver = start(m_root.path());
        auto finished = driver->wait_event("acme://job-finished", 60s);
        EXPECT_EQ(finished["payload"]["ok"], true) << json::dump(finished);
        EXPECT_EQ(certificates(*driver), 1u);
        EXPECT_EQ(driver->finish().status, 0);
    }
    EXPECT_EQ(count("POST /order"), 1);
    EXPECT_EQ(count("POST /finalize"), 1);
    EXPECT_EQ(kept_rows(m_root.path()), 0);
    EXPECT_EQ(kept_keys(m_root.path()), 0u);
    for (const auto& fault : test::certificate_state_faults(m_root.path() / "data", m_root.path() / "data"))
        ADD_FAILURE() << fault;
}

// Killed at moments spread over a first issue whose certificate answers busy three times, and at
// each step of keeping its order: after the next start (and the job it starts for a kept order)
// the certificate is stored whole, or nothing is when the authority signed nothing, and the
// authority signed at most one certificate for each run.
TEST_F(KeptOrderEndToEnd, KilledThroughTheKeptStepTheSignedCertificateIsStoredOnce)
{
    {
        auto driver = start(m_root.path());
        auto set = driver->call("set_setting", {{"key", "http01_port"}, {"value", std::to_string(test::pick_free_port())}});
        ASSERT_TRUE(set.contains("ok")) << json::dump(set);
        ASSERT_EQ(driver->finish().status, 0);
    }
    test::KillHarness harness(m_root.path(), [this](const fs::path& root) { return start(root); });
    std::vector<std::string> faults;
    long finalized_before = 0;
    const test::KillOperation issue{
        "first issue",
        [this, &finalized_before](DriverProcess& d) {
            m_busy_reads = 3;
            finalized_before = count("POST /finalize");
            d.send("start_issue", {{"req", issue_request()}});
        },
        [](DriverProcess& d) { d.wait_event("acme://job-finished", 60s); }};
    const auto check = [&](const fs::path& root, const fs::path& before) {
        std::vector<std::string> found;
        restart_and_finish(root, found);
        for (auto& fault : test::certificate_state_faults(root / "data", before / "data"))
            found.push_back(std::move(fault));
        const long signed_now = count("POST /finalize") - finalized_before;
        if (signed_now > 1)
            found.push_back(std::to_string(signed_now) + " certificates were signed");
        auto driver = start(root);
        const std::size_t stored = certificates(*driver);
        driver->finish();
        if (signed_now == 1 && stored != 1)
            found.push_back("the signed certificate was not stored");
        return found;
    };
    for (const char* step : {"key_sealed", "order_kept", "staged", "committed"}) {
        for (auto& fault : harness.run_self_ending(issue, step, [&](const fs::path& root) { return start(root, step); },
                                                   check))
            faults.push_back(std::move(fault));
    }
    for (auto& fault : harness.run(issue, test::kill_run_count(4), check))
        faults.push_back(std::move(fault));
    for (const auto& fault : faults)
        ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace ombri
