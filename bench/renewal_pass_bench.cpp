// One renewal pass over many due certificates against a local Pebble, through the headless
// driver: the certificates are issued by HTTP-01 first, made due in the database, and renewed by
// one forced check (the jobs take turns, k_max_running_renewals at once). Printed: the time
// from the check until its last job ended and the jobs that succeeded; then the time of one
// issuance that the user starts while the pass runs against the same issuance alone, after it.
//
//     OMBRI_BINARY_DIR=build build/bench/renewal_pass_bench [certificates] [authorization reuse %] [rsa|ecc]
//
// The third sets the certificates' key type (cert_key_type: RSA-2048, the default, or P-384): a
// new RSA key's primes are most of what a job costs the processor.
//
// The second argument is the share of orders for which Pebble hands back the account's valid
// authorizations (PEBBLE_AUTHZREUSE; 0 by default, so every renewal proves its name again; real
// authorities reuse them for weeks).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/time_format.hpp"
#include "storage/database.hpp"
#include "support/driver_process.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ombri;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

json::Json issue_request(const std::string& domain)
{
    return {{"domain", domain},       {"alt_names", json::Json::array()}, {"challenge_type", "http01"},
            {"provider_id", nullptr}, {"dns_manual", false},              {"directory", "staging"},
            {"contact_email", "ops@example.org"}};
}

// Starts the issuance of `domain`; its job id.
std::string start_issue(test::DriverProcess& driver, const std::string& domain)
{
    auto answer = driver.call("start_issue", {{"req", issue_request(domain)}});
    if (!answer.contains("ok"))
        throw std::runtime_error("start_issue: " + json::dump(answer));
    return answer["ok"].get<std::string>();
}

struct Ended {
    std::size_t jobs = 0;
    std::size_t ok = 0;
};

// Waits until `count` jobs have ended; `on_end` sees the id of each.
template <class OnEnd>
Ended wait_jobs(test::DriverProcess& driver, std::size_t count, OnEnd on_end)
{
    Ended ended;
    while (ended.jobs < count) {
        auto finished = driver.wait_event("acme://job-finished", std::chrono::seconds(300));
        ++ended.jobs;
        if (finished["payload"]["ok"] == true)
            ++ended.ok;
        on_end(finished["payload"]["job_id"].get<std::string>());
    }
    return ended;
}

void nothing(const std::string&) {}

int run(int certificates, int reuse_percent, const std::string& key_type)
{
    const std::uint16_t port = test::pick_free_port();
    test::Pebble pebble(test::PebbleOptions{port, 0, reuse_percent});
    test::TempDir root;
    std::filesystem::create_directories(root.path() / "config");
    test::DriverProcess driver(root.path() / "data",
                               {"OMBRI_ACME_DIRECTORY_URL=" + pebble.directory_url(),
                                "OMBRI_ACME_CA_FILE=" + pebble.https_root_file().string(),
                                "OMBRI_DNS_RESOLVERS=" + pebble.dns_address(),
                                "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
                                "XDG_DATA_HOME=" + (root.path() / "xdg-data").string()});
    const std::pair<std::string, std::string> settings[] = {{"http01_port", std::to_string(port)},
                                                             {"cert_key_type", key_type}};
    for (const auto& [key, value] : settings)
        if (!driver.call("set_setting", {{"key", key}, {"value", value}}).contains("ok"))
            throw std::runtime_error("set_setting refused " + key);

    // Issued in groups, so that Pebble is not asked for all of them at once.
    const auto issuing = Clock::now();
    std::size_t issued = 0;
    for (int first = 0; first < certificates; first += 20) {
        const int last = std::min(certificates, first + 20);
        for (int i = first; i < last; ++i)
            start_issue(driver, "pass" + std::to_string(i) + ".ombri.test");
        issued += wait_jobs(driver, static_cast<std::size_t>(last - first), nothing).ok;
    }
    std::printf("issued %zu of %d in %.1f s\n", issued, certificates, ms_since(issuing) / 1000.0);

    {
        auto db = Database::open(root.path() / "data" / "ssl_cert.db", OpenMode::ReadWriteCreate);
        if (!db || !db->set_busy_timeout(5000) ||
            !db->execute("UPDATE certificates SET expires_at='" +
                         format_rfc3339_utc(system_now() + std::chrono::hours(24 * 5)) +
                         "', issued_at='2000-01-01T00:00:00+00:00'"))
            throw std::runtime_error("cannot make the certificates due");
    }

    const auto checked = Clock::now();
    auto check = driver.call("check_renewals", {{"force", true}}, std::chrono::seconds(120));
    if (!check.contains("ok"))
        throw std::runtime_error("check_renewals: " + json::dump(check));
    const double answered_ms = ms_since(checked);
    std::size_t started = 0;
    for (const auto& result : check["ok"])
        if (result["ok"] == true)
            ++started;
    // The user's own issuance, started while the pass has just begun.
    const auto user_started = Clock::now();
    const std::string user_job = start_issue(driver, "user-during.ombri.test");
    double user_ms = 0;
    const Ended pass = wait_jobs(driver, started + 1, [&](const std::string& id) {
        if (id == user_job)
            user_ms = ms_since(user_started);
    });
    const double pass_ms = ms_since(checked);

    const auto alone_started = Clock::now();
    start_issue(driver, "user-alone.ombri.test");
    const bool alone_ok = wait_jobs(driver, 1, nothing).ok == 1;
    const double alone_ms = ms_since(alone_started);

    std::printf("one pass over %zu due: check answered %.0f ms, all ended %.2f s, %zu of %zu jobs succeeded\n",
                started, answered_ms, pass_ms / 1000.0, pass.ok, pass.jobs);
    std::printf("a user's issuance during the pass %.0f ms, alone %.0f ms: %.2fx\n", user_ms, alone_ms,
                alone_ms > 0 ? user_ms / alone_ms : 0.0);
    return driver.finish().status == 0 && pass.ok == pass.jobs && alone_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const int certificates = argc > 1 ? std::atoi(argv[1]) : 200;
    const int reuse = argc > 2 ? std::atoi(argv[2]) : 0;
    const std::string key_type = argc > 3 && std::string(argv[3]) == "ecc" ? "ecc" : "rsa";
    try {
        return run(certificates > 0 ? certificates : 200, std::clamp(reuse, 0, 100), key_type);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "renewal_pass_bench: %s\n", e.what());
        return 2;
    }
}
