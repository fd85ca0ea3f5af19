// Renewals through the headless driver against Pebble: started by renew_now, started by the
// scheduler's start-up pass, and the repair at the next start after the process was killed
// during a renewal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/time_format.hpp"
#include "state/app_state.hpp"
#include "storage/database.hpp"
#include "support/driver_process.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

using test::DriverProcess;
using test::Pebble;
using test::PebbleOptions;
using test::TempDir;

class RenewalEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_port = test::pick_free_port();
        pebble = std::make_unique<Pebble>(PebbleOptions{m_port, 0});
        std::filesystem::create_directories(m_root.path() / "config");
    }

    void start_driver()
    {
        driver = std::make_unique<DriverProcess>(
            m_root.path() / "data", std::vector<std::string>{
                                        "OMBRI_ACME_DIRECTORY_URL=" + pebble->directory_url(),
                                        "OMBRI_ACME_CA_FILE=" + pebble->https_root_file().string(),
                                        "OMBRI_DNS_RESOLVERS=" + pebble->dns_address(),
                                        "XDG_CONFIG_HOME=" + (m_root.path() / "config").string(),
                                        "XDG_DATA_HOME=" + (m_root.path() / "xdg-data").string(),
                                    });
        auto set = driver->call("set_setting", {{"key", "http01_port"}, {"value", std::to_string(m_port)}});
        ASSERT_TRUE(set.contains("ok")) << json::dump(set);
    }

    // Issues `domain` by HTTP-01 and gives the new certificate's view.
    json::Json issue(const std::string& domain)
    {
        json::Json req = {{"domain", domain},       {"alt_names", json::Json::array()}, {"challenge_type", "http01"},
                          {"provider_id", nullptr}, {"dns_manual", false},              {"directory", "staging"},
                          {"contact_email", "ops@example.org"}};
        auto answer = driver->call("start_issue", {{"req", req}});
        EXPECT_TRUE(answer.contains("ok")) << json::dump(answer);
        auto finished = driver->wait_event("acme://job-finished");
        EXPECT_EQ(finished["payload"]["ok"], true) << json::dump(finished) << pebble->logs();
        return view(finished["payload"]["cert_id"].get<std::int64_t>());
    }

    json::Json view(std::int64_t id)
    {
        auto answer = driver->call("get_certificate", {{"id", id}});
        EXPECT_TRUE(answer.contains("ok")) << json::dump(answer);
        return answer["ok"];
    }

    // Changes the stored row while the driver runs, as time passing would. The driver may still
    // be writing the end of its last job: the change waits for its lock as the driver's own do.
    void sql(const std::string& text)
    {
        auto db = Database::open(m_root.path() / "data" / "ssl_cert.db", OpenMode::ReadWriteCreate);
        ASSERT_TRUE(db) << db.error().text();
        auto waits = db->set_busy_timeout(5000);
        ASSERT_TRUE(waits) << waits.error().text();
        auto ran = db->execute(text);
        ASSERT_TRUE(ran) << ran.error().text();
    }

    // The closing events of a renewal and the row it leaves.
    void expect_renewed(const json::Json& before)
    {
        auto finished = driver->wait_event("acme://job-finished");
        ASSERT_EQ(finished["payload"]["ok"], true) << json::dump(finished) << pebble->logs();
        EXPECT_EQ(finished["payload"]["cert_id"], before["id"]);
        auto renewed = driver->wait_event("renewal://renewed");
        EXPECT_EQ(renewed["payload"]["domain"], before["domain"]);
        auto after = view(before["id"].get<std::int64_t>());
        EXPECT_EQ(after["status"], "issued");
        EXPECT_EQ(renewed["payload"]["expires_at"], after["expires_at"]);
        EXPECT_NE(after["expires_at"], "2000-01-01T00:00:00+00:00");
        EXPECT_FALSE(after["last_renewal_at"].is_null());
        EXPECT_TRUE(after["order_url"].is_string());
        EXPECT_NE(after["issued_at"], before["issued_at"]);
        EXPECT_FALSE(after["issuer"].is_null());
        auto list = driver->call("list_certificates");
        ASSERT_TRUE(list.contains("ok"));
        EXPECT_EQ(list["ok"].size(), 1u);
        EXPECT_TRUE(notified("证书续期成功：" + before["domain"].get<std::string>()));
    }

    // Whether a desktop notice starting with `start` has come. A check's renewals are told in one
    // notice once its last job has let go of it, a moment after that job's own events: the lines
    // are read on until it comes or a bound passes.
    bool notified(const std::string& start)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            for (const auto& e : driver->events())
                if (e.value("shell", "") == "notify" && e.value("body", "").rfind(start, 0) == 0)
                    return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            (void)driver->call("get_app_info");
        }
    }

    TempDir m_root;
    std::uint16_t m_port = 0;
    std::unique_ptr<Pebble> pebble;
    std::unique_ptr<DriverProcess> driver;
};

TEST_F(RenewalEndToEnd, RenewNowRenewsTheCertificate)
{
    start_driver();
    auto before = issue("now.ombri.test");
    sql("UPDATE certificates SET issued_at='2000-01-01T00:00:00+00:00'");
    before = view(before["id"].get<std::int64_t>());
    auto job = driver->call("renew_now", {{"id", before["id"]}});
    ASSERT_TRUE(job.contains("ok")) << json::dump(job);
    expect_renewed(before);
    EXPECT_EQ(driver->finish().status, 0);
}

TEST_F(RenewalEndToEnd, TheStartupPassRenewsADueCertificate)
{
    start_driver();
    auto before = issue("scheduled.ombri.test");
    EXPECT_EQ(driver->finish().status, 0);

    // Due in five days; the next start's first pass renews it.
    sql("UPDATE certificates SET expires_at='" +
        format_rfc3339_utc(system_now() + std::chrono::hours(24 * 5)) +
        "', issued_at='2000-01-01T00:00:00+00:00'");
    start_driver();
    before = view(before["id"].get<std::int64_t>());
    auto ran = driver->advance_clock(std::chrono::seconds(9));
    EXPECT_EQ(ran["ok"], 0);
    ran = driver->advance_clock(std::chrono::seconds(1));
    EXPECT_EQ(ran["ok"], 1);
    expect_renewed(before);
    EXPECT_EQ(driver->finish().status, 0);
}

TEST_F(RenewalEndToEnd, AKillDuringARenewalIsRepairedAtTheNextStart)
{
    start_driver();
    auto before = issue("killed.ombri.test");
    // Validated by hand from now on: the renewal then waits for the user's TXT records. Under
    // another contact, so under another account: the authority may hand an account's later order
    // the name's earlier validation (Pebble does so now and then even with its reuse set to 0),
    // and such a renewal would ask for no record at all.
    sql("UPDATE certificates SET challenge_type='dns01', provider_id=NULL, contact_email='renewal@example.org'");
    auto job = driver->call("renew_now", {{"id", before["id"]}});
    ASSERT_TRUE(job.contains("ok")) << json::dump(job);
    auto needed = driver->wait_event("acme://txt-needed");
    EXPECT_EQ(needed["payload"]["jobId"], job["ok"]);
    EXPECT_EQ(view(before["id"].get<std::int64_t>())["status"], "renewing");
    ::kill(driver->pid(), SIGKILL);
    driver.reset();

    start_driver();
    auto after = view(before["id"].get<std::int64_t>());
    EXPECT_EQ(after["status"], "issued");
    EXPECT_EQ(after["last_error"], k_interrupted_renewal_error);
    EXPECT_EQ(after["expires_at"], before["expires_at"]);
    // It can be renewed again at once.
    auto again = driver->call("renew_now", {{"id", before["id"]}});
    EXPECT_TRUE(again.contains("ok")) << json::dump(again);
    auto canceled = driver->call("cancel_issue", {{"jobId", again["ok"]}});
    EXPECT_TRUE(canceled.contains("ok"));
    driver->wait_event("acme://job-finished");
    EXPECT_EQ(driver->finish().status, 0);
}

// The orders Pebble has been asked for since it started.
std::size_t order_count(const Pebble& pebble)
{
    const std::string log = pebble.pebble_log();
    const std::string_view marker = "/order-plz -> calling handler()";
    std::size_t count = 0;
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + marker.size()))
        ++count;
    return count;
}

// A renewal whose certificate folder links its chain and key to where the new set may not be
// written (into another certificate's folder, or a folder others may write) is refused at its
// start: the authority is asked for no order, and both certificates keep their files and rows.
TEST_F(RenewalEndToEnd, ALinkTheRenewalMayNotWriteThroughCostsNoOrder)
{
    start_driver();
    auto renewed = issue("linked.ombri.test");
    auto other = issue("other.ombri.test");
    const std::filesystem::path certs = m_root.path() / "data" / "certs";
    const std::filesystem::path folder = certs / "linked.ombri.test@staging";
    const std::filesystem::path other_folder = certs / "other.ombri.test@staging";
    const std::filesystem::path shared = m_root.path() / "shared";
    std::filesystem::create_directories(shared);
    std::filesystem::copy_file(folder / "fullchain.pem", shared / "fullchain.pem");
    std::filesystem::copy_file(folder / "privkey.pem", shared / "privkey.pem");
    std::filesystem::permissions(shared, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
    struct Case {
        const char* what;
        std::filesystem::path target_folder;
    };
    const Case cases[] = {
        {"into another certificate's folder", other_folder},
        {"into a folder its group may write", shared},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"fullchain.pem", "privkey.pem"}) {
            std::filesystem::remove(folder / name);
            std::filesystem::create_symlink(c.target_folder / name, folder / name);
        }
        // The earlier case's failure would hold the next renewal off for its cool-down.
        sql("DELETE FROM job_logs WHERE status='failed'");
        const std::string other_chain = test::read_file(other_folder / "fullchain.pem");
        const std::size_t orders = order_count(*pebble);
        ASSERT_GT(orders, 0u) << pebble->pebble_log();
        auto job = driver->call("renew_now", {{"id", renewed["id"]}});
        ASSERT_TRUE(job.contains("ok")) << json::dump(job);
        auto finished = driver->wait_event("acme://job-finished");
        EXPECT_EQ(finished["payload"]["ok"], false);
        EXPECT_EQ(finished["payload"]["error_code"], "ERR_CERT_WRITE");
        EXPECT_NE(finished["payload"]["error_detail"].get<std::string>().find((folder / "fullchain.pem").string()),
                  std::string::npos)
            << json::dump(finished);
        EXPECT_EQ(order_count(*pebble), orders);
        EXPECT_EQ(test::read_file(other_folder / "fullchain.pem"), other_chain);
        EXPECT_EQ(view(renewed["id"].get<std::int64_t>())["expires_at"], renewed["expires_at"]);
        auto other_now = view(other["id"].get<std::int64_t>());
        EXPECT_EQ(other_now["status"], "issued");
        EXPECT_EQ(other_now["expires_at"], other["expires_at"]);
    }
    EXPECT_EQ(driver->finish().status, 0);
}

}  // namespace
}  // namespace ombri
