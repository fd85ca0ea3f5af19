// A first job killed through the headless driver while its account is registered, at moments
// spread over the registration: the account key is stored before the registration goes out, so
// whatever the authority made of it is found again by the next job, which registers no second
// account.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/acme_standin.hpp"
#include "support/driver_process.hpp"
#include "support/kill_harness.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Json issue_args(const std::string& domain)
{
    return {{"req",
             {{"domain", domain},
              {"alt_names", json::Json::array()},
              {"challenge_type", "http01"},
              {"provider_id", nullptr},
              {"dns_manual", false},
              {"directory", "staging"},
              {"contact_email", "ops@kill.account.test"}}}};
}

class AccountKill : public ::testing::Test {
protected:
    void SetUp() override
    {
        StandinAnswers answers;
        // The registration is most of the job, so that the kills fall in and around it: between
        // the authority's making of the account and the moment its answer arrives.
        answers.registration_answer_delay = 400ms;
        m_authority = std::make_unique<AcmeStandin>(answers);
        auto driver = start(m_dirs.path() / "prepared");
        ASSERT_EQ(driver->finish().status, 0);
    }

    std::unique_ptr<DriverProcess> start(const fs::path& root) const
    {
        fs::create_directories(root / "config");
        return std::make_unique<DriverProcess>(
            root / "data", std::vector<std::string>{
                               "OMBRI_ACME_DIRECTORY_URL=" + m_authority->directory_url(),
                               "OMBRI_ACME_CA_FILE=" + m_authority->https_root_file().string(),
                               "XDG_CONFIG_HOME=" + (root / "config").string(),
                               "XDG_DATA_HOME=" + (root / "xdg-data").string(),
                           });
    }

    TempDir m_dirs;
    std::unique_ptr<AcmeStandin> m_authority;
};

TEST_F(AccountKill, KilledDuringTheRegistrationLeavesNoAccountWithoutItsKey)
{
    // The accounts the authority held when the run's job started.
    std::size_t before = 0;
    const KillOperation operation{
        "a first issue",
        [&](DriverProcess& driver) {
            before = m_authority->accounts();
            driver.send("start_issue", issue_args("first.kill.account.test"));
        },
        [](DriverProcess& driver) { driver.wait_event("acme://job-finished"); },
    };
    const StateCheck check = [&](const fs::path& root, const fs::path&) {
        std::vector<std::string> faults;
        auto driver = start(root);
        auto answer = driver->call("start_issue", issue_args("next.kill.account.test"));
        if (!answer.contains("ok"))
            return std::vector<std::string>{"the next job did not start: " + json::dump(answer)};
        auto finished = driver->wait_event("acme://job-finished");
        if (finished["payload"]["ok"] != true)
            faults.push_back("the next job failed: " + json::dump(finished));
        if (driver->finish().status != 0)
            faults.push_back("the driver did not end normally");
        // Made by the killed job's registration, or by the next job's when the killed one never
        // reached the authority: one account either way.
        const std::size_t made = m_authority->accounts() - before;
        if (made != 1)
            faults.push_back("the authority holds " + std::to_string(made) + " new accounts for one key pair");
        return faults;
    };
    KillHarness runs(m_dirs.path() / "prepared", [this](const fs::path& root) { return start(root); });
    for (const auto& fault : runs.run(operation, kill_run_count(6), check))
        ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace ombri::test
