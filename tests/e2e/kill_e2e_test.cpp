// The driver killed during a delete, a renew_now, a first issue and a scheduled renewal pass
// against Pebble: at moments spread over each operation (OMBRI_KILL_RUNS runs each) and at each
// step between the changes of the certificate's row and folder. After the next start every certificate is wholly
// as it was or wholly new, and nothing is left renewing, running or set aside. The same holds
// when the disk fails (every write and sync from a moment on, as a full or failing disk) from the
// database's sync of the row's save on, the driver then ending as it does at the end of its input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "cert/folder_names.hpp"
#include <fmt/format.h>

#include "common/json.hpp"
#include "common/time_format.hpp"
#include "storage/database.hpp"
#include "support/driver_process.hpp"
#include "support/kill_harness.hpp"
#include "support/long_names.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::DriverProcess;
using test::KillHarness;
using test::KillOperation;

constexpr std::int64_t k_id = 1;

class KillEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_port = test::pick_free_port();
        pebble = std::make_unique<test::Pebble>(test::PebbleOptions{m_port, 0});
    }

    // The driver on the state folder `root`, with `more` variables besides those of the peers
    // and folders.
    std::unique_ptr<DriverProcess> start_with(const fs::path& root, std::vector<std::string> more) const
    {
        std::vector<std::string> env{
            "OMBRI_ACME_DIRECTORY_URL=" + pebble->directory_url(),
            "OMBRI_ACME_CA_FILE=" + pebble->https_root_file().string(),
            "OMBRI_DNS_RESOLVERS=" + pebble->dns_address(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_DATA_HOME=" + (root / "xdg-data").string(),
        };
        env.insert(env.end(), more.begin(), more.end());
        fs::create_directories(root / "config");
        return std::make_unique<DriverProcess>(root / "data", env);
    }

    std::unique_ptr<DriverProcess> start(const fs::path& root, const std::string& kill_at = {}) const
    {
        if (kill_at.empty())
            return start_with(root, {});
        return start_with(root, {"OMBRI_DRIVER_KILL_AT=" + kill_at});
    }

    static json::Json issue_request(const std::string& domain, const std::string& directory = "staging")
    {
        return {{"domain", domain},        {"alt_names", json::Json::array()},
                {"challenge_type", "http01"}, {"provider_id", nullptr},
                {"dns_manual", false},        {"directory", directory},
                {"contact_email", "ops@example.org"}};
    }

    // One issued certificate (id 1), its driver ended; `due` moves its stored expiry into the
    // renewal window, and its issue long before, so that the start-up pass renews it.
    void prepare(bool due, const std::string& domain = "kill.ombri.test", const std::string& directory = "staging")
    {
        const fs::path root = m_prepared.path();
        {
            auto driver = start(root);
            auto set = driver->call("set_setting", {{"key", "http01_port"}, {"value", std::to_string(m_port)}});
            ASSERT_TRUE(set.contains("ok")) << json::dump(set);
            auto answer = driver->call("start_issue", {{"req", issue_request(domain, directory)}});
            ASSERT_TRUE(answer.contains("ok")) << json::dump(answer);
            auto finished = driver->wait_event("acme://job-finished");
            ASSERT_EQ(finished["payload"]["ok"], true) << json::dump(finished) << pebble->logs();
            ASSERT_EQ(finished["payload"]["cert_id"], k_id);
            ASSERT_EQ(driver->finish().status, 0);
        }
        if (due) {
            auto db = Database::open(root / "data" / "ssl_cert.db", OpenMode::ReadWriteCreate);
            ASSERT_TRUE(db) << db.error().text();
            auto ran = db->execute("UPDATE certificates SET expires_at='" +
                                   format_rfc3339_utc(system_now() + std::chrono::hours(24 * 5)) +
                                   "', issued_at='2000-01-01T00:00:00+00:00'");
            ASSERT_TRUE(ran) << ran.error().text();
        }
    }

    // The certificates directory moved to another disk, a link standing for it (relative, so
    // that each copy of the prepared state has its own).
    void move_certs_behind_a_link()
    {
        const fs::path root = m_prepared.path();
        fs::create_directories(root / "disk");
        fs::rename(root / "data" / "certs", root / "disk" / "certs");
        fs::create_directory_symlink(fs::path("..") / "disk" / "certs", root / "data" / "certs");
    }

    // fullchain.pem, privkey.pem and cert.pfx of the prepared certificate made links of the
    // user's to a web server's folder (relative, so that each copy of the prepared state has its
    // own), which a renewal writes through.
    void link_the_set_files()
    {
        const fs::path server = m_prepared.path() / "srv";
        fs::create_directories(server);
        for (const char* name : k_linked) {
            fs::rename(prepared_folder(m_prepared.path()) / name, server / name);
            fs::create_symlink(fs::path("..") / ".." / ".." / "srv" / name, prepared_folder(m_prepared.path()) / name);
        }
    }

    static fs::path prepared_folder(const fs::path& root)
    {
        return root / "data" / "certs" / "kill.ombri.test@staging";
    }

    // The checks of `check`, and the links still the user's, leading to a file, with nothing of
    // the program's left beside the files they lead to.
    static std::vector<std::string> check_linked(const fs::path& root, const fs::path& before)
    {
        std::vector<std::string> faults = check(root, before);
        for (const char* name : k_linked) {
            const fs::path link = prepared_folder(root) / name;
            if (!fs::is_symlink(link))
                faults.push_back(std::string(name) + " is no longer a link");
            else if (!fs::is_regular_file(link))
                faults.push_back(std::string(name) + " leads nowhere");
        }
        for (const auto& entry : fs::directory_iterator(root / "srv")) {
            if (entry.path().extension() == ".tmp")
                faults.push_back(entry.path().filename().string() + " is left beside the linked files");
        }
        return faults;
    }

    static constexpr const char* k_linked[] = {"fullchain.pem", "privkey.pem", "cert.pfx"};

    KillHarness harness()
    {
        return KillHarness(m_prepared.path(), [this](const fs::path& root) { return start(root); });
    }

    static std::vector<std::string> check(const fs::path& root, const fs::path& before)
    {
        return test::certificate_state_faults(root / "data", before / "data");
    }

    static KillOperation delete_operation()
    {
        return {"delete_certificate",
                [](DriverProcess& d) { d.send("delete_certificate", {{"id", k_id}}); },
                [](DriverProcess& d) { d.call("list_certificates"); }};
    }

    static KillOperation renew_now_operation()
    {
        return {"renew_now", [](DriverProcess& d) { d.send("renew_now", {{"id", k_id}}); },
                [](DriverProcess& d) { d.wait_event("acme://job-finished"); }};
    }

    // A second certificate, issued for the first time.
    static KillOperation first_issue_operation()
    {
        return {"first issue",
                [](DriverProcess& d) { d.send("start_issue", {{"req", issue_request("first.ombri.test")}}); },
                [](DriverProcess& d) { d.wait_event("acme://job-finished"); }};
    }

    static KillOperation scheduled_pass_operation()
    {
        return {"scheduled pass",
                [](DriverProcess& d) {
                    d.write_line(json::Json{{"driver", "advance_clock"}, {"seconds", 10}});
                },
                [](DriverProcess& d) { d.wait_event("acme://job-finished"); }};
    }

    // Every step the operation passes, each ending the driver there.
    void expect_whole_at_steps(const KillOperation& operation, const std::vector<std::string>& steps,
                               const test::StateCheck& checks = check)
    {
        auto runs = harness();
        for (const auto& step : steps) {
            SCOPED_TRACE(operation.name + " at " + step);
            auto faults = runs.run_self_ending(operation, step,
                                               [&](const fs::path& root) { return start(root, step); }, checks);
            for (const auto& fault : faults)
                ADD_FAILURE() << fault;
        }
    }

    void expect_whole_at_spread_moments(const KillOperation& operation, const test::StateCheck& checks = check)
    {
        auto runs = harness();
        for (const auto& fault : runs.run(operation, test::kill_run_count(3), checks))
            ADD_FAILURE() << fault;
    }

    // A certificate of a `bytes`-byte name issued into its folder, its delete killed at each step
    // and at spread moments.
    void expect_long_named_delete_whole(std::size_t bytes, const std::string& directory)
    {
        const std::string domain = test::name_of_length(bytes);
        pebble.reset();
        pebble = std::make_unique<test::Pebble>(test::PebbleOptions{.http_port = m_port, .always_valid = true});
        prepare(false, domain, directory);
        const fs::path folder =
            *cert_dir_for_domain(m_prepared.path() / "data" / "certs", domain, acme_directory_of(directory));
        ASSERT_TRUE(fs::is_regular_file(folder / "privkey.pem")) << folder;
        ASSERT_GT(folder.filename().string().size() + std::string_view("@deleting").size(), 255u);
        expect_whole_at_steps(delete_operation(), {"set_aside", "row_deleted"});
        expect_whole_at_spread_moments(delete_operation());
    }

    // A driver whose disk fails from the `from`-th write or sync counted once the change reaches
    // `step` (the first being the database's sync of the row's save), with `code`; `from` 0
    // fails nothing and only counts, into `report`.
    std::unique_ptr<DriverProcess> start_failing(const fs::path& root, const std::string& step, long from,
                                                 const char* code, const fs::path& report) const
    {
        const char* binary_dir = std::getenv("OMBRI_BINARY_DIR");
        const fs::path library = fs::path(binary_dir ? binary_dir : ".") / "tests" / "libombri_io_faults.so";
        return start_with(root, {"LD_PRELOAD=" + library.string(), "OMBRI_DRIVER_IO_FAULT_AT=" + step,
                                 "OMBRI_IO_FAULT_FROM=" + std::to_string(from),
                                 std::string("OMBRI_IO_FAULT_ERRNO=") + code,
                                 "OMBRI_IO_FAULT_REPORT=" + report.string()});
    }

    // The operation run on copies of the prepared state, the disk failing from the database's
    // sync of the row's save on (armed at `step`), at the first writes and syncs after it and at
    // moments spread over the rest of the run; the driver then ends, and its next start (on a
    // sound disk) must leave each certificate wholly old or wholly new. `saved_outcome` checks
    // what the operation answered when the save's own sync failed.
    void expect_whole_after_disk_failures(const KillOperation& operation, const std::string& step,
                                          const std::function<void(DriverProcess&)>& failed_save_outcome)
    {
        test::TempDir runs;
        long counted = 0;
        {
            const fs::path root = runs / "counted";
            test::copy_state(m_prepared.path(), root);
            auto driver = start_failing(root, step, 0, "EIO", runs / "counted.txt");
            operation.begin(*driver);
            operation.wait_end(*driver);
            ASSERT_EQ(driver->finish().status, 0);
            counted = std::stol(test::read_file(runs / "counted.txt"));
            ASSERT_GT(counted, 0) << "the change never reached " << step << " and a sync after it";
        }
        std::set<long> moments{1, 2, 3};
        const int spread = test::kill_run_count(3);
        for (int i = 0; i < spread; ++i)
            moments.insert(1 + static_cast<long>((static_cast<double>(i) + 0.5) / spread * counted));
        for (const long from : moments) {
            const char* code = from % 2 == 0 ? "ENOSPC" : "EIO";
            SCOPED_TRACE(fmt::format("{}: the disk fails from call {} of {} on ({})", operation.name, from, counted,
                                     code));
            const fs::path root = runs / std::to_string(from);
            test::copy_state(m_prepared.path(), root);
            {
                auto driver = start_failing(root, step, from, code, runs / "report.txt");
                operation.begin(*driver);
                if (from == 1)
                    failed_save_outcome(*driver);
                else
                    operation.wait_end(*driver);
                EXPECT_EQ(driver->finish().status, 0);
            }
            {
                auto driver = start(root);
                auto listed = driver->call("list_certificates");
                EXPECT_TRUE(listed.contains("ok")) << json::dump(listed);
                EXPECT_EQ(driver->finish().status, 0);
            }
            for (const auto& fault : check(root, m_prepared.path()))
                ADD_FAILURE() << fault;
        }
    }

    // A job whose row's save failed: it failed with ERR_DB.
    static void expect_job_failed_on_the_database(DriverProcess& driver)
    {
        auto finished = driver.wait_event("acme://job-finished");
        EXPECT_EQ(finished["payload"]["ok"], false) << json::dump(finished);
        EXPECT_EQ(finished["payload"]["error_code"], "ERR_DB") << json::dump(finished);
    }

    std::uint16_t m_port = 0;
    std::unique_ptr<test::Pebble> pebble;
    test::TempDir m_prepared;
};

TEST_F(KillEndToEnd, DeleteKilledAtEachStepLeavesTheCertificateWholeOrGone)
{
    prepare(false);
    expect_whole_at_steps(delete_operation(), {"writing", "set_aside", "row_deleted"});
}

// "writing:N": after the folder's check, before the N-th temporary of the set.
TEST_F(KillEndToEnd, RenewNowKilledAtEachStepLeavesTheCertificateWholeOldOrNew)
{
    prepare(false);
    expect_whole_at_steps(renew_now_operation(),
                          {"renewal_marked", "writing:1", "writing:2", "writing:3", "writing:4", "staged",
                           "journaled", "half_swapped", "swapped", "committed"});
}

TEST_F(KillEndToEnd, ScheduledPassKilledAtEachStepLeavesTheCertificateWholeOldOrNew)
{
    prepare(true);
    expect_whole_at_steps(scheduled_pass_operation(), {"staged", "journaled", "half_swapped", "swapped", "committed"});
}

TEST_F(KillEndToEnd, FirstIssueKilledAtEachStepLeavesNoRowWithoutFiles)
{
    prepare(false);
    expect_whole_at_steps(first_issue_operation(), {"writing:1", "writing:2", "writing:3", "writing:4", "staged",
                                                    "journaled", "half_swapped", "swapped", "committed"});
}

TEST_F(KillEndToEnd, WithALinkedCertificatesDirectoryKilledAtEachStepTheCertificateIsWhole)
{
    prepare(false);
    move_certs_behind_a_link();
    expect_whole_at_steps(renew_now_operation(),
                          {"renewal_marked", "staged", "journaled", "half_swapped", "swapped", "committed"});
    expect_whole_at_steps(first_issue_operation(), {"writing:1", "writing:2", "writing:3", "writing:4", "staged",
                                                    "journaled", "half_swapped", "swapped", "committed"});
    expect_whole_at_steps(delete_operation(), {"set_aside", "row_deleted"});
}

TEST_F(KillEndToEnd, WithALinkedCertificatesDirectoryKilledAtSpreadMoments)
{
    prepare(false);
    move_certs_behind_a_link();
    expect_whole_at_spread_moments(renew_now_operation());
    expect_whole_at_spread_moments(delete_operation());
}

TEST_F(KillEndToEnd, WithLinkedSetFilesKilledAtEachStepTheCertificateIsWholeBehindTheLinks)
{
    prepare(false);
    link_the_set_files();
    expect_whole_at_steps(renew_now_operation(),
                          {"renewal_marked", "staged", "journaled", "half_swapped", "swapped", "committed"},
                          check_linked);
}

TEST_F(KillEndToEnd, WithLinkedSetFilesKilledAtSpreadMoments)
{
    prepare(false);
    link_the_set_files();
    expect_whole_at_spread_moments(renew_now_operation(), check_linked);
}

// What the release before this one leaves when a renewal of a certificate whose fullchain.pem and
// privkey.pem are links of the user's (into a folder of the user's alone) is killed, built as
// that release's driver was seen to leave it: the new files beside the folder's names as
// "<name>.tmp", moved over the names (over the link itself) in the set's order, the earlier
// ones kept as "<name>.old.tmp", second names of what the folder held (for a link, the link),
// the row "renewing" until written. This driver's next start leaves the certificate wholly old
// or wholly new behind the links, with the files' modes, and the renewal after it works.
TEST_F(KillEndToEnd, WhatTheEarlierReleaseLeftOfLinkedFilesSettlesAndTheNextRenewalWorks)
{
    prepare(false);
    auto sql = [](const fs::path& root, const std::string& statement) {
        auto db = Database::open(root / "data" / "ssl_cert.db", OpenMode::ReadWriteCreate);
        ASSERT_TRUE(db) << db.error().text();
        auto ran = db->execute(statement);
        ASSERT_TRUE(ran) << ran.error().text();
    };
    // A renewal ends in the same second as the issue here: the row could not tell the sets apart.
    sql(m_prepared.path(), "UPDATE certificates SET expires_at='" +
                               format_rfc3339_utc(system_now() + std::chrono::hours(24 * 1000)) + "'");
    const fs::path server = m_prepared.path() / "srv";
    fs::create_directories(server);
    fs::permissions(server, fs::perms::owner_all, fs::perm_options::replace);
    const char* linked[] = {"fullchain.pem", "privkey.pem"};
    for (const char* name : linked) {
        fs::rename(prepared_folder(m_prepared.path()) / name, server / name);
        fs::create_symlink(fs::path("..") / ".." / ".." / "srv" / name, prepared_folder(m_prepared.path()) / name);
    }
    const auto mode_of = [](const fs::path& path) { return fs::status(path).permissions(); };

    // The new set, as a renewal makes it.
    test::TempDir scratch;
    test::copy_state(m_prepared.path(), scratch.path());
    {
        auto driver = start(scratch.path());
        driver->send("renew_now", {{"id", k_id}});
        auto finished = driver->wait_event("acme://job-finished");
        ASSERT_EQ(finished["payload"]["ok"], true) << json::dump(finished);
        ASSERT_EQ(driver->finish().status, 0);
    }
    const char* order[] = {"fullchain.pem", "privkey.pem", "cert.pfx", "证书说明.txt"};
    std::vector<std::string> fresh;
    for (const char* name : order)
        fresh.push_back(test::read_file(prepared_folder(scratch.path()) / fs::u8path(name)));
    std::string new_expiry;
    {
        auto db = Database::open(scratch.path() / "data" / "ssl_cert.db");
        ASSERT_TRUE(db) << db.error().text();
        auto statement = db->prepare("SELECT expires_at FROM certificates");
        ASSERT_TRUE(statement) << statement.error().text();
        auto text = statement->first_text();
        ASSERT_TRUE(text && *text) << "no row";
        new_expiry = **text;
    }

    const struct {
        const char* step;
        std::size_t swapped;  // the files moved over their names, in the set's order
        bool row_written;
    } cases[] = {{"journaled", 0, false}, {"half_swapped", 1, false}, {"swapped", 4, false}, {"committed", 4, true}};
    test::TempDir runs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const fs::path root = runs / c.step;
        test::copy_state(m_prepared.path(), root);
        const fs::path folder = prepared_folder(root);
        json::Json files = json::Json::array();
        for (std::size_t i = 0; i < std::size(order); ++i) {
            const fs::path here = folder / fs::u8path(order[i]);
            fs::path kept = here;
            kept += ".old.tmp";
            fs::path temp = here;
            temp += ".tmp";
            ASSERT_EQ(::linkat(AT_FDCWD, here.c_str(), AT_FDCWD, kept.c_str(), 0), 0) << order[i];
            test::write_file(temp, fresh[i]);
            if (i < c.swapped)
                fs::rename(temp, here);
            files.push_back({{"name", order[i]}, {"replaced", true}, {"had_old", true}});
        }
        test::write_file(folder / "cert-update.journal.tmp",
                         json::dump(json::Json{{"expires_at", new_expiry}, {"created_dir", false}, {"files", files}}));
        sql(root, c.row_written ? "UPDATE certificates SET expires_at='" + new_expiry + "'"
                                : std::string("UPDATE certificates SET status='renewing'"));

        auto expect_whole = [&](const char* when) {
            SCOPED_TRACE(when);
            for (const auto& fault : check(root, m_prepared.path()))
                ADD_FAILURE() << fault;
            for (const char* name : linked) {
                EXPECT_TRUE(fs::is_symlink(folder / name)) << name;
                EXPECT_EQ(mode_of(root / "srv" / name), mode_of(server / name)) << name;
            }
            for (const auto& entry : fs::directory_iterator(root / "srv"))
                EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        };
        {
            auto driver = start(root);
            auto answer = driver->call("list_certificates");
            EXPECT_TRUE(answer.contains("ok")) << json::dump(answer);
            EXPECT_EQ(driver->finish().status, 0);
        }
        expect_whole("after the start");
        EXPECT_EQ(test::read_file(root / "srv" / "fullchain.pem"),
                  c.row_written ? fresh[0] : test::read_file(server / "fullchain.pem"));
        {
            auto driver = start(root);
            driver->send("renew_now", {{"id", k_id}});
            auto finished = driver->wait_event("acme://job-finished");
            EXPECT_EQ(finished["payload"]["ok"], true) << json::dump(finished);
            EXPECT_EQ(driver->finish().status, 0);
        }
        expect_whole("after the next renewal");
        EXPECT_NE(test::read_file(root / "srv" / "fullchain.pem"), test::read_file(server / "fullchain.pem"));
    }
}

// Names whose folder leaves no room for "@deleting" after it: a 255-byte staging folder and a
// 253-byte production one, both set aside under their shortened set-aside names.
TEST_F(KillEndToEnd, DeleteOfA255ByteStagingFolderKilledAtEachStepAndAtSpreadMoments)
{
    expect_long_named_delete_whole(247, "staging");
}

TEST_F(KillEndToEnd, DeleteOfA253ByteProductionFolderKilledAtEachStepAndAtSpreadMoments)
{
    expect_long_named_delete_whole(253, "production");
}

// A name as long as the rules take, in staging: its files land in its shortened folder, and the
// delete leaves nothing in certs/.
TEST_F(KillEndToEnd, ALongestStagingNameIsIssuedIntoItsShortenedFolderAndDeleted)
{
    const std::string domain = test::name_of_length(253);
    pebble.reset();
    pebble = std::make_unique<test::Pebble>(test::PebbleOptions{.http_port = m_port, .always_valid = true});
    prepare(false, domain, "staging");
    const fs::path certs = m_prepared.path() / "data" / "certs";
    const fs::path folder = *cert_dir_for_domain(certs, domain, AcmeDirectory::staging);
    EXPECT_EQ(folder.filename().string().size(), 246u);
    for (const char* name : {"fullchain.pem", "privkey.pem", "cert.pfx"})
        EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
    auto driver = start(m_prepared.path());
    auto listed = driver->call("list_certificates");
    ASSERT_TRUE(listed.contains("ok")) << json::dump(listed);
    ASSERT_EQ(listed["ok"].size(), 1u);
    EXPECT_EQ(listed["ok"][0]["cert_chain_path"], (folder / "fullchain.pem").string());
    auto deleted = driver->call("delete_certificate", {{"id", k_id}});
    ASSERT_TRUE(deleted.contains("ok")) << json::dump(deleted);
    EXPECT_EQ(driver->finish().status, 0);
    EXPECT_TRUE(fs::is_empty(certs));
}

TEST_F(KillEndToEnd, ARenewalWhoseSaveFailsOnTheDiskLeavesTheCertificateWholeAfterTheNextStart)
{
    prepare(false);
    expect_whole_after_disk_failures(renew_now_operation(), "swapped", expect_job_failed_on_the_database);
}

TEST_F(KillEndToEnd, AFirstIssueWhoseSaveFailsOnTheDiskLeavesNoRowWithoutFilesAfterTheNextStart)
{
    prepare(false);
    expect_whole_after_disk_failures(first_issue_operation(), "swapped", expect_job_failed_on_the_database);
}

TEST_F(KillEndToEnd, ADeleteWhoseRowFailsOnTheDiskLeavesTheCertificateWholeOrGoneAfterTheNextStart)
{
    prepare(false);
    expect_whole_after_disk_failures(delete_operation(), "set_aside", [](DriverProcess& driver) {
        auto answer = driver.next_answer();
        ASSERT_TRUE(answer.contains("err")) << json::dump(answer);
        EXPECT_EQ(answer["err"]["code"], "ERR_DB") << json::dump(answer);
    });
}

TEST_F(KillEndToEnd, DeleteKilledAtSpreadMoments)
{
    prepare(false);
    expect_whole_at_spread_moments(delete_operation());
}

TEST_F(KillEndToEnd, RenewNowKilledAtSpreadMoments)
{
    prepare(false);
    expect_whole_at_spread_moments(renew_now_operation());
}

TEST_F(KillEndToEnd, ScheduledPassKilledAtSpreadMoments)
{
    prepare(true);
    expect_whole_at_spread_moments(scheduled_pass_operation());
}

}  // namespace
}  // namespace ombri
