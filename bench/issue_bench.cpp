// One-name HTTP-01 issuance through the headless driver against a local Pebble, repeated, with
// an account that the authority already knows (a first job, not measured, registers it). For
// each job: the time from start_issue to acme://job-finished, the requests Pebble received and
// the driver's peak memory, then per mode the median time and requests, the jobs that succeeded
// out of those started, and the peak memory. Pebble reuses no authorization
// (PEBBLE_AUTHZREUSE=0), so that every job validates its name and the request counts stay
// comparable; an authority that hands a renewal the name's earlier validation saves the
// challenge and its poll.
//
//     OMBRI_BINARY_DIR=build build/bench/issue_bench [runs] [--mode=process|long|both]
//                                                    [--nonce-reject=PERCENT] [--trust-test-root-only]
//                                                    [--key=rsa|ecc]
//
// `process` starts a driver for every job (each job is the first of its process); `long` runs
// every job in one driver (a long-lived process); `both` (the default) runs the two in turn.
// --nonce-reject has Pebble reject that share of valid nonces (PEBBLE_WFE_NONCEREJECT);
// --trust-test-root-only has the driver trust Pebble's root alone (OMBRI_ACME_CA_ONLY=1), not the
// system's roots as well; --key sets the certificates' key type (cert_key_type: RSA-2048 or P-384).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/driver_process.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ombri;

struct Options {
    int runs = 5;
    bool process_mode = true;
    bool long_mode = true;
    int nonce_reject = 0;
    bool test_root_only = false;
    std::string key_type = "rsa";
};

// Every job validates its name: the requests of a challenge and its poll are part of each count.
constexpr int k_authz_reuse_percent = 0;

struct JobResult {
    bool ok = false;
    long long ms = 0;
    std::size_t requests = 0;
    std::string error;
};

class Bench {
public:
    explicit Bench(const Options& options)
        : m_http_port(test::pick_free_port()),
          m_pebble(test::PebbleOptions{m_http_port, options.nonce_reject, k_authz_reuse_percent}),
          m_key_type(options.key_type)
    {
        std::filesystem::create_directories(m_root / "config");
        m_env = {"OMBRI_ACME_DIRECTORY_URL=" + m_pebble.directory_url(),
                 "OMBRI_ACME_CA_FILE=" + m_pebble.https_root_file().string(),
                 "OMBRI_DNS_RESOLVERS=" + m_pebble.dns_address(),
                 "XDG_CONFIG_HOME=" + (m_root / "config").string(),
                 "XDG_DATA_HOME=" + (m_root / "xdg-data").string()};
        if (options.test_root_only)
            m_env.push_back("OMBRI_ACME_CA_ONLY=1");
    }

    // A driver on the bench's one data directory, its responder on Pebble's HTTP-01 port.
    std::unique_ptr<test::DriverProcess> start_driver()
    {
        auto driver = std::make_unique<test::DriverProcess>(m_root / "data", m_env);
        const std::pair<std::string, std::string> settings[] = {{"http01_port", std::to_string(m_http_port)},
                                                                 {"cert_key_type", m_key_type}};
        for (const auto& [key, value] : settings) {
            auto set = driver->call("set_setting", {{"key", key}, {"value", value}});
            if (!set.contains("ok"))
                throw std::runtime_error("set_setting refused: " + json::dump(set));
        }
        return driver;
    }

    JobResult issue(test::DriverProcess& driver)
    {
        json::Json req = json::Json::object();
        req["domain"] = "bench" + std::to_string(++m_names) + ".ombri.test";
        req["alt_names"] = json::Json::array();
        req["challenge_type"] = "http01";
        req["dns_manual"] = false;
        req["directory"] = "staging";
        req["contact_email"] = "bench@ombri.test";
        const std::size_t before = m_pebble.request_count();
        const auto started = std::chrono::steady_clock::now();
        auto answer = driver.call("start_issue", {{"req", req}});
        if (!answer.contains("ok"))
            throw std::runtime_error("start_issue refused: " + json::dump(answer));
        auto finished = driver.wait_event("acme://job-finished", std::chrono::seconds(300));
        JobResult result;
        result.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                        .count();
        result.requests = m_pebble.request_count() - before;
        result.ok = finished["payload"]["ok"] == true;
        if (!result.ok)
            result.error = finished["payload"].value("error_code", json::Json(nullptr)).is_string()
                               ? finished["payload"]["error_code"].get<std::string>()
                               : json::dump(finished["payload"]);
        return result;
    }

private:
    std::uint16_t m_http_port;
    test::Pebble m_pebble;
    test::TempDir m_root;
    std::vector<std::string> m_env;
    std::string m_key_type;
    int m_names = 0;
};

template <class T>
T median(std::vector<T> values)
{
    if (values.empty())
        return T{};
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print_job(int run, const JobResult& job, long hwm_kib)
{
    std::printf("%3d  %8lld  %8zu  %15ld  %s\n", run, job.ms, job.requests, hwm_kib,
                job.ok ? "ok" : ("failed: " + job.error).c_str());
    std::fflush(stdout);
}

struct Summary {
    std::vector<long long> ms;
    std::vector<std::size_t> requests;
    int succeeded = 0;
    int runs = 0;
    long peak_kib = 0;

    void add(const JobResult& job)
    {
        ++runs;
        if (!job.ok)
            return;
        ++succeeded;
        ms.push_back(job.ms);
        requests.push_back(job.requests);
    }

    void print(const char* mode) const
    {
        std::printf("%s: %d of %d succeeded, median %lld ms, median %zu requests (first %zu, later %zu), "
                    "peak VmHWM %ld KiB\n\n",
                    mode, succeeded, runs, median(ms), median(requests), requests.empty() ? 0 : requests.front(),
                    requests.size() > 1 ? median(std::vector<std::size_t>(requests.begin() + 1, requests.end())) : 0,
                    peak_kib);
        std::fflush(stdout);
    }
};

const char* k_header = "run  time(ms)  requests  peak VmHWM(KiB)  outcome\n";

Summary run_process_mode(Bench& bench, int runs)
{
    std::printf("process per job\n%s", k_header);
    Summary summary;
    for (int run = 1; run <= runs; ++run) {
        auto driver = bench.start_driver();
        JobResult job = bench.issue(*driver);
        const long hwm = driver->peak_rss_kib_now();
        auto exit = driver->finish();
        summary.add(job);
        summary.peak_kib = std::max({summary.peak_kib, hwm, exit.peak_rss_kib});
        print_job(run, job, std::max(hwm, exit.peak_rss_kib));
    }
    return summary;
}

Summary run_long_mode(Bench& bench, int runs)
{
    std::printf("one long-lived driver\n%s", k_header);
    Summary summary;
    auto driver = bench.start_driver();
    for (int run = 1; run <= runs; ++run) {
        JobResult job = bench.issue(*driver);
        const long hwm = driver->peak_rss_kib_now();
        summary.add(job);
        summary.peak_kib = std::max(summary.peak_kib, hwm);
        print_job(run, job, hwm);
    }
    auto exit = driver->finish();
    summary.peak_kib = std::max(summary.peak_kib, exit.peak_rss_kib);
    return summary;
}

int bench_main(const Options& options)
{
    Bench bench(options);
    std::printf("Pebble rejects %d %% of nonces and reuses %d %% of valid authorizations (every job validates its "
                "name); the driver trusts %s; certificate keys: %s\n",
                options.nonce_reject, k_authz_reuse_percent,
                options.test_root_only ? "the test root alone" : "the system's roots and the test root",
                options.key_type == "ecc" ? "P-384" : "RSA-2048");
    // Registers the bench's account, so that every measured job finds it known.
    {
        auto driver = bench.start_driver();
        JobResult setup;
        for (int attempt = 0; attempt < 5 && !setup.ok; ++attempt)
            setup = bench.issue(*driver);
        driver->finish();
        if (!setup.ok)
            throw std::runtime_error("the account could not be registered: " + setup.error);
    }
    if (options.process_mode)
        run_process_mode(bench, options.runs).print("process per job");
    if (options.long_mode)
        run_long_mode(bench, options.runs).print("long-lived driver");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mode=process") {
            options.long_mode = false;
        } else if (arg == "--mode=long") {
            options.process_mode = false;
        } else if (arg == "--mode=both") {
        } else if (arg.starts_with("--nonce-reject=")) {
            options.nonce_reject = std::clamp(std::atoi(arg.c_str() + std::strlen("--nonce-reject=")), 0, 100);
        } else if (arg == "--trust-test-root-only") {
            options.test_root_only = true;
        } else if (arg == "--key=rsa" || arg == "--key=ecc") {
            options.key_type = arg.substr(std::strlen("--key="));
        } else if (std::atoi(arg.c_str()) > 0) {
            options.runs = std::atoi(arg.c_str());
        } else {
            std::fprintf(stderr, "usage: issue_bench [runs] [--mode=process|long|both] [--nonce-reject=PERCENT] "
                                 "[--trust-test-root-only] [--key=rsa|ecc]\n");
            return 2;
        }
    }
    try {
        return bench_main(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "issue_bench: %s\n", e.what());
        return 1;
    }
}
