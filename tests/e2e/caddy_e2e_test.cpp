// Whole jobs through the headless driver against a second real authority, Caddy's acme_server
// with its local CA, and challtestsrv: HTTP-01 for one and two names, manual DNS-01 for a
// wildcard and its base name, and a renewal; the chains verify against Caddy's root, trusted by
// the driver alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/caddy.hpp"
#include "support/cert_checks.hpp"
#include "support/driver_process.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

using test::Caddy;
using test::DriverProcess;
using test::TempDir;

// Each test gets its own Caddy with a free HTTP port and a driver pointed at Caddy's directory,
// root file and DNS address.
class CaddyEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::uint16_t http_port = test::pick_free_port();
        // The same port is given to Caddy and then, through set_setting, to the driver, so the
        // HTTP-01 answer is served where Caddy looks for it.
        caddy = std::make_unique<Caddy>(test::CaddyOptions{http_port});
        std::filesystem::create_directories(m_root.path() / "config");
        driver = std::make_unique<DriverProcess>(
            m_root.path() / "data", std::vector<std::string>{
                                        "OMBRI_ACME_DIRECTORY_URL=" + caddy->directory_url(),
                                        "OMBRI_ACME_CA_FILE=" + caddy->root_file().string(),
                                        "OMBRI_ACME_CA_ONLY=1",
                                        "OMBRI_DNS_RESOLVERS=" + caddy->dns_address(),
                                        "XDG_CONFIG_HOME=" + (m_root.path() / "config").string(),
                                        "XDG_DATA_HOME=" + (m_root.path() / "xdg-data").string(),
                                    });
        auto set = driver->call("set_setting", {{"key", "http01_port"}, {"value", std::to_string(http_port)}});
        ASSERT_TRUE(set.contains("ok")) << json::dump(set);
    }

    // Returns the job id, or records a failure and returns an empty string on a refusal; callers
    // stop on the empty id.
    std::string start_issue(const std::string& domain, const std::vector<std::string>& alt_names,
                            const std::string& challenge, bool manual)
    {
        json::Json req = {{"domain", domain},       {"alt_names", alt_names}, {"challenge_type", challenge},
                          {"provider_id", nullptr}, {"dns_manual", manual},   {"directory", "staging"},
                          {"contact_email", "ops@example.org"}};
        auto answer = driver->call("start_issue", {{"req", req}});
        if (!answer.contains("ok") || !answer["ok"].is_string()) {
            ADD_FAILURE() << "start_issue refused: " << json::dump(answer);
            return {};
        }
        return answer["ok"].get<std::string>();
    }

    // Runs the job to its end, adding the records of a manual job to Caddy's DNS server.
    json::Json run_job(const std::string& job_id, bool manual)
    {
        // For a manual job the driver first reports the TXT records. Each one is added to Caddy's
        // DNS server before confirming, or validation could not find it.
        if (manual) {
            auto needed = driver->wait_event("acme://txt-needed")["payload"];
            EXPECT_EQ(needed["jobId"], job_id);
            for (const auto& record : needed["records"])
                caddy->set_txt(record["recordName"].get<std::string>(), record["value"].get<std::string>());
            EXPECT_TRUE(driver->call("confirm_txt", {{"jobId", job_id}}).contains("ok"));
        }
        // Waits for the finish event and checks that it belongs to this job, for manual and
        // automatic jobs alike.
        auto finished = driver->wait_event("acme://job-finished")["payload"];
        EXPECT_EQ(finished["job_id"], job_id);
        return finished;
    }

    // The stored chain of the certificate: its key, its names, and its path to Caddy's root.
    // The stored chain of a certificate of `names`: its key, and its path to Caddy's root.
    void expect_chain(std::vector<std::string> names)
    {
        // Both name lists are sorted, so their order does not matter. If several certificate
        // folders hold the same names, the last one in the listing is used.
        std::sort(names.begin(), names.end());
        std::filesystem::path chain_file;
        for (const auto& entry : std::filesystem::directory_iterator(m_root.path() / "data" / "certs")) {
            if (!std::filesystem::exists(entry.path() / "fullchain.pem"))
                continue;
            auto got = test::certificate_dns_names(test::read_file(entry.path() / "fullchain.pem"));
            std::sort(got.begin(), got.end());
            if (got == names)
                chain_file = entry.path() / "fullchain.pem";
        }
        ASSERT_FALSE(chain_file.empty());
        const std::string chain = test::read_file(chain_file);
        EXPECT_TRUE(test::key_matches_certificate(chain, test::read_file(chain_file.parent_path() / "privkey.pem")));
        // An empty refusal text means openssl verified the chain against Caddy's root.
        EXPECT_EQ(test::openssl_verify_refusal(chain_file, caddy->root_file(), m_root.path()), "");
    }

    TempDir m_root;
    std::unique_ptr<Caddy> caddy;
    std::unique_ptr<DriverProcess> driver;
};

struct CaddyJob {
    const char* name;
    std::string domain;
    std::vector<std::string> alt_names;
    std::string challenge;
    bool manual;
};

// Each job issues its certificate, and a renewal of the last one renews it in place.
TEST_F(CaddyEndToEnd, IssuesAndRenews)
{
    const CaddyJob jobs[] = {
        {"http01, one name", "one.caddy.test", {}, "http01", false},
        {"http01, two names", "two.caddy.test", {"www.two.caddy.test"}, "http01", false},
        {"manual dns01, a wildcard and its base name", "*.wild.caddy.test", {"wild.caddy.test"}, "dns01", true},
    };
    // After the loop this holds the cert_id of the manual dns01 wildcard job, the last entry in
    // jobs.
    std::int64_t last = 0;
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.name);
        const std::string id = start_issue(job.domain, job.alt_names, job.challenge, job.manual);
        ASSERT_FALSE(id.empty());
        auto finished = run_job(id, job.manual);
        ASSERT_EQ(finished["ok"], true) << json::dump(finished) << "\n" << caddy->logs();
        last = finished["cert_id"].get<std::int64_t>();
        std::vector<std::string> names{job.domain};
        names.insert(names.end(), job.alt_names.begin(), job.alt_names.end());
        expect_chain(names);
    }

    SCOPED_TRACE("renewal");
    auto before = driver->call("get_certificate", {{"id", last}});
    ASSERT_TRUE(before.contains("ok"));
    auto renewal = driver->call("renew_now", {{"id", last}});
    ASSERT_TRUE(renewal.contains("ok") && renewal["ok"].is_string()) << json::dump(renewal);
    // Run as manual because the renewed certificate was issued with manual DNS-01, so its TXT
    // records must be added again.
    auto renewed = run_job(renewal["ok"].get<std::string>(), true);
    ASSERT_EQ(renewed["ok"], true) << json::dump(renewed) << "\n" << caddy->logs();
    // Same cert_id: the renewal updates the existing certificate instead of adding a new one.
    EXPECT_EQ(renewed["cert_id"], last);
    auto after = driver->call("get_certificate", {{"id", last}});
    ASSERT_TRUE(after.contains("ok"));
    EXPECT_FALSE(after["ok"]["last_renewal_at"].is_null());
    // A text comparison, which follows time order only while both values share one fixed-width
    // format.
    EXPECT_GE(after["ok"]["expires_at"].get<std::string>(), before["ok"]["expires_at"].get<std::string>());
    expect_chain({"*.wild.caddy.test", "wild.caddy.test"});
    EXPECT_EQ(driver->finish().status, 0);
}

}  // namespace
}  // namespace ombri
