// An export beside a renewal against Pebble, the driver killed at moments spread over the export
// while the export itself starts at moments spread over the renewal and a while after it: after
// the next start the certificate is wholly old or wholly new, and the downloads folder holds no
// backup and nothing half written, or one whole backup that imports into a fresh machine with each
// chain beside its own key and cert.pfx, wholly the certificate before the renewal or wholly the
// renewed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "support/driver_machine.hpp"
#include "support/driver_process.hpp"
#include "support/kill_harness.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::DriverProcess;
using test::KillHarness;
using test::KillOperation;

constexpr std::int64_t k_id = 1;
constexpr const char* k_pass = "correct horse battery";

class ExportBesideRenewalKill : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_port = test::pick_free_port();
        pebble = std::make_unique<test::Pebble>(test::PebbleOptions{m_port, 0});
    }

    std::unique_ptr<DriverProcess> start(const fs::path& root) const
    {
        return test::start_machine_driver(root, {
                                                    "OMBRI_ACME_DIRECTORY_URL=" + pebble->directory_url(),
                                                    "OMBRI_ACME_CA_FILE=" + pebble->https_root_file().string(),
                                                    "OMBRI_DNS_RESOLVERS=" + pebble->dns_address(),
                                                });
    }

    // One certificate issued by Pebble (id 1), its driver ended.
    void prepare()
    {
        const fs::path root = m_prepared.path();
        fs::create_directories(root / "tmp");
        auto driver = start(root);
        auto set = driver->call("set_setting", {{"key", "http01_port"}, {"value", std::to_string(m_port)}});
        ASSERT_TRUE(set.contains("ok")) << json::dump(set);
        const json::Json request = {{"domain", "kill.ombri.test"},  {"alt_names", json::Json::array()},
                                    {"challenge_type", "http01"},    {"provider_id", nullptr},
                                    {"dns_manual", false},           {"directory", "staging"},
                                    {"contact_email", "ops@example.org"}};
        auto answer = driver->call("start_issue", {{"req", request}});
        ASSERT_TRUE(answer.contains("ok")) << json::dump(answer);
        auto finished = driver->wait_event("acme://job-finished");
        ASSERT_EQ(finished["payload"]["ok"], true) << json::dump(finished) << pebble->logs();
        ASSERT_EQ(finished["payload"]["cert_id"], k_id);
        ASSERT_EQ(driver->finish().status, 0);
    }

    static KillOperation renew_now_operation()
    {
        return {"renew_now", [](DriverProcess& d) { d.send("renew_now", {{"id", k_id}}); },
                [](DriverProcess& d) { d.wait_event("acme://job-finished"); }};
    }

    // The renewal, and the export `export_after` later (the export's answer ends it).
    static KillOperation both_operation(std::chrono::microseconds export_after)
    {
        return {fmt::format("renew_now and export {} us later", export_after.count()),
                [export_after](DriverProcess& d) {
                    d.send("renew_now", {{"id", k_id}});
                    std::this_thread::sleep_for(export_after);
                    d.send("export_backup_package", {{"password", k_pass}});
                },
                [](DriverProcess& d) {
                    // The renewal's answer comes first: it only starts the job.
                    for (int answers = 0; answers < 2; ++answers) {
                        auto answer = d.next_answer(std::chrono::seconds(120));
                        if (!answer.contains("ok"))
                            throw std::runtime_error("refused: " + json::dump(answer));
                    }
                }};
    }

    // The backup in the downloads folder imported into a fresh machine, which is started again
    // once: its certificate is whole, as it was before the renewal or renewed.
    std::vector<std::string> backup_faults(const fs::path& root, const fs::path& before, bool& complete,
                                           bool& holds_renewal) const
    {
        std::vector<std::string> faults;
        const auto backups = test::backups_left(root, faults);
        complete = !backups.empty();
        for (const auto& backup : backups) {
            const fs::path fresh = root / "fresh";
            if (auto refused = test::import_into_fresh_machine(backup, k_pass, fresh)) {
                faults.push_back(*refused);
                continue;
            }
            {
                auto restarted = start(fresh);
                if (!restarted->call("list_certificates").contains("ok"))
                    faults.push_back("the imported machine does not list its certificates");
                restarted->finish();
            }
            for (auto& fault : test::certificate_state_faults(fresh / "data", before / "data"))
                faults.push_back("in the imported machine: " + fault);
            holds_renewal = renewed_in(fresh, before);
        }
        return faults;
    }

    // The certificate's chain in `root` is another than in `before`.
    static bool renewed_in(const fs::path& root, const fs::path& before)
    {
        const fs::path chain = fs::path("data") / "certs" / "kill.ombri.test@staging" / "fullchain.pem";
        return test::read_file(root / chain) != test::read_file(before / chain);
    }

    std::uint16_t m_port = 0;
    std::unique_ptr<test::Pebble> pebble;
    test::TempDir m_prepared;
};

TEST_F(ExportBesideRenewalKill, KilledAtSpreadMomentsTheCertificateAndTheBackupAreWhole)
{
    prepare();
    KillHarness harness(m_prepared.path(), [this](const fs::path& root) { return start(root); });
    const auto renewal = harness.time_operation(renew_now_operation());
    std::chrono::microseconds alone{0};
    for (int i = 0; i < 3; ++i)
        alone = std::max(alone, harness.time_operation(both_operation(std::chrono::microseconds(0))));
    const int runs = test::kill_run_count(4);
    int complete = 0;
    int renewed = 0;
    int backed_up_renewed = 0;
    for (int i = 0; i < runs; ++i) {
        // The export starts at moments spread over the renewal and half its time after it (its
        // time varies from one run to the next: so the exports meet its end, where the files are
        // swapped, from both sides); the kills fall at moments spread over the export and half
        // its time after it, in another order than the starts.
        const auto export_after = std::chrono::microseconds(renewal.count() * 3 * i / (2 * runs));
        const double share = std::fmod(0.5 / runs + i * 0.6180339887, 1.0);
        const auto kill_after = std::chrono::microseconds(static_cast<std::int64_t>(alone.count() * 1.5 * share));
        auto check = [&](const fs::path& root, const fs::path& before) {
            auto found = test::certificate_state_faults(root / "data", before / "data");
            bool whole = false;
            bool holds_renewal = false;
            for (auto& fault : backup_faults(root, before, whole, holds_renewal))
                found.push_back(std::move(fault));
            complete += whole ? 1 : 0;
            backed_up_renewed += holds_renewal ? 1 : 0;
            renewed += renewed_in(root, before) ? 1 : 0;
            return found;
        };
        auto faults = harness.run_once(both_operation(export_after), kill_after, check);
        for (const auto& fault : faults)
            ADD_FAILURE() << fault;
    }
    std::printf("%d of %d killed exports beside a renewal had left a whole backup (%d of them with the renewed "
                "certificate), %d renewals had happened (renewal alone %lld us, export beside it %lld us)\n",
                complete, runs, backed_up_renewed, renewed, static_cast<long long>(renewal.count()),
                static_cast<long long>(alone.count()));
}

}  // namespace
}  // namespace ombri
