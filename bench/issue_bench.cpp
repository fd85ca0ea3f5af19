// One-name HTTP-01 issuance through the headless driver against a local Pebble, repeated:
// for each run the time from start_issue to acme://job-finished, the number of requests the
// authority received and the driver's peak memory.
//
//     OMBRI_BINARY_DIR=build build/bench/issue_bench [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/driver_process.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ombri;

// Pebble logs one line per request it routes.
std::size_t request_count(const std::string& log)
{
    std::size_t count = 0;
    for (std::size_t at = log.find("-> calling handler()"); at != std::string::npos;
         at = log.find("-> calling handler()", at + 1))
        ++count;
    return count;
}

int bench_main(int runs)
{
    const std::uint16_t http_port = test::pick_free_port();
    test::Pebble pebble(test::PebbleOptions{http_port, 0});
    std::printf("run  time(ms)  requests  peak VmHWM(KiB)  peak ru_maxrss(KiB)\n");
    for (int run = 1; run <= runs; ++run) {
        test::TempDir root;
        std::filesystem::create_directories(root / "config");
        test::DriverProcess driver(root / "data", {"OMBRI_ACME_DIRECTORY_URL=" + pebble.directory_url(),
                                                   "OMBRI_ACME_CA_FILE=" + pebble.https_root_file().string(),
                                                   "OMBRI_DNS_RESOLVERS=" + pebble.dns_address(),
                                                   "XDG_CONFIG_HOME=" + (root / "config").string(),
                                                   "XDG_DATA_HOME=" + (root / "xdg-data").string()});
        auto set = driver.call("set_setting", {{"key", "http01_port"}, {"value", std::to_string(http_port)}});
        if (!set.contains("ok"))
            throw std::runtime_error("set_setting refused: " + json::dump(set));

        json::Json req = json::Json::object();
        req["domain"] = "bench" + std::to_string(run) + ".ombri.test";
        req["alt_names"] = json::Json::array();
        req["challenge_type"] = "http01";
        req["dns_manual"] = false;
        req["directory"] = "staging";
        req["contact_email"] = "";
        const std::size_t requests_before = request_count(pebble.pebble_log());
        const auto started = std::chrono::steady_clock::now();
        auto answer = driver.call("start_issue", {{"req", req}});
        if (!answer.contains("ok"))
            throw std::runtime_error("start_issue refused: " + json::dump(answer));
        auto finished = driver.wait_event("acme://job-finished");
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (finished["payload"]["ok"] != true)
            throw std::runtime_error("job failed: " + json::dump(finished["payload"]));
        const long hwm = driver.peak_rss_kib_now();
        const std::size_t requests = request_count(pebble.pebble_log()) - requests_before;
        auto exit = driver.finish();
        std::printf("%3d  %8lld  %8zu  %15ld  %19ld\n", run,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                    requests, hwm, exit.peak_rss_kib);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (runs < 1)
        runs = 5;
    try {
        return bench_main(runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "issue_bench: %s\n", e.what());
        return 1;
    }
}
