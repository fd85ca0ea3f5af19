// The memory a long-lived process keeps after failed jobs: one headless driver runs six issue
// jobs one after another, each against a stand-in authority whose every answer is a problem
// document of 9 MiB, and the driver's VmRSS is read before the first job and after each one.
// Every job reads and frees such a document on a thread of its own; what the allocator keeps of
// it stays in the process for as long as the program runs in the tray.
//
//     OMBRI_BINARY_DIR=build build/bench/failed_job_memory_bench [jobs]
//
// The goal: after six jobs the driver is at most 30 MiB above where it began. Exits 1 when the
// goal is missed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/driver_process.hpp"
#include "support/http_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace ombri;

constexpr std::size_t k_problem_bytes = 9 * 1024 * 1024;
constexpr long k_goal_kib = 30 * 1024;

// VmRSS of a running process in KiB; 0 when unreadable.
long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The root of a chain given leaf first: its last block.
std::string last_pem_block(const std::string& chain)
{
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    return chain.substr(chain.rfind(begin));
}

std::string problem_document()
{
    json::Json problem = json::Json::object();
    problem["type"] = "urn:ietf:params:acme:error:serverInternal";
    problem["detail"] = std::string(k_problem_bytes, 'x');
    return json::dump(problem);
}

int run(int jobs)
{
    const test::TestChain chain = test::make_test_chain(2, test::TestKeyType::ec_p384, "localhost");
    test::TempDir root;
    const std::filesystem::path ca_file = root.path() / "ca.pem";
    std::ofstream(ca_file) << last_pem_block(chain.chain_pem);

    const std::string problem = problem_document();
    test::HttpStandin authority(
        [&problem](const test::StandinRequest&) {
            return test::StandinAnswer{500, problem, "application/problem+json"};
        },
        test::StandinTls{chain.chain_pem, chain.leaf_key_pem, "localhost"});

    std::filesystem::create_directories(root.path() / "config");
    const std::vector<std::string> env = {"OMBRI_ACME_DIRECTORY_URL=" + authority.url("/dir"),
                                          "OMBRI_ACME_CA_FILE=" + ca_file.string(),
                                          "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
                                          "XDG_DATA_HOME=" + (root.path() / "xdg-data").string()};
    test::DriverProcess driver(root.path() / "data", env);
    // The start-up's own work settles before the first reading.
    (void)driver.call("get_settings");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long start = rss_kib(driver.pid());

    std::printf("job  VmRSS(KiB)  above start(KiB)  outcome\n");
    std::printf("  -  %10ld  %16d\n", start, 0);
    long last = start;
    for (int job = 1; job <= jobs; ++job) {
        json::Json req = json::Json::object();
        req["domain"] = "memory" + std::to_string(job) + ".ombri.test";
        req["alt_names"] = json::Json::array();
        req["challenge_type"] = "http01";
        req["dns_manual"] = false;
        req["directory"] = "staging";
        req["contact_email"] = "bench@ombri.test";
        auto answer = driver.call("start_issue", {{"req", req}});
        if (!answer.contains("ok"))
            throw std::runtime_error("start_issue refused: " + json::dump(answer));
        auto finished = driver.wait_event("acme://job-finished", std::chrono::seconds(120));
        const bool failed = finished["payload"]["ok"] == false;
        // The job's thread ends after its last event.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        last = rss_kib(driver.pid());
        std::printf("%3d  %10ld  %16ld  %s\n", job, last, last - start,
                    failed ? "failed, as meant" : "did not fail: the bench is broken");
        std::fflush(stdout);
        if (!failed)
            return 2;
    }
    (void)driver.finish();
    const long growth = last - start;
    std::printf("after %d failed jobs: %+.1f MiB over the start (goal <= +%.0f MiB): %s\n", jobs, growth / 1024.0,
                k_goal_kib / 1024.0, growth <= k_goal_kib ? "met" : "MISSED");
    return growth <= k_goal_kib ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 6;
    try {
        return run(jobs > 0 ? jobs : 6);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed_job_memory_bench: %s\n", e.what());
        return 2;
    }
}
