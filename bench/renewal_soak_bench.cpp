// Failing renewals over a long run: many due certificates, a check after each other, every
// renewal job failed by the authority's 503 at its new order (a failure that starts no cool-down,
// so that each check renews every certificate again). The authority runs in a child process, so
// that only the back end's memory is read: after each check has seen all its jobs end, the heap
// in use (mallinfo2) and the process's resident memory (/proc/self/statm). Ended jobs are kept
// for the window given (20 minutes in the program), and the job log keeps its newest rows
// (k_kept_job_logs), which the database's page cache holds; once both windows are full, both
// must stay flat. The heap in use alone misses what the allocator holds from the system for
// blocks freed among younger ones, which the resident memory shows.
//
//     build/bench/renewal_soak_bench [certificates] [checks] [window seconds] [period seconds]
//
// Checks run back to back, or each `period` after the one before when given: the jobs kept in
// a window, and so the memory they take, follow the pace, which a machine whose load changes
// during a long soak changes too. With a period longer than a check takes, the window holds the
// same number of jobs all along. Each row also gives what the process holds beyond the heap in
// use (resident - heap), which the pace does not change.
//
// The goal: from the first check that starts with both windows full (and one window more of
// warm-up for the resident memory, which the allocator's arenas and the page cache reach later),
// the heap in use grows by less than 16 bytes a job and the resident memory by less than 24.
// Exits 1 when a goal is missed.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "acme/job_registry.hpp"
#include "acme/runner.hpp"
#include "commands/renewal.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "lib/startup_recovery.hpp"
#include "platform/event_sink.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/logs.hpp"
#include "support/fake_data_protection.hpp"
#include "support/http_standin.hpp"
#include "support/job_end_counter.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace ombri;
using Clock = std::chrono::steady_clock;

constexpr double k_goal_bytes_per_job = 16;
constexpr double k_resident_goal_bytes_per_job = 24;

// Resident bytes: the second number of /proc/self/statm, in pages.
std::size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

// A busy authority: it gives its directory, nonces and the account, and refuses every order.
test::StandinAnswer authority_answer(const test::StandinRequest& request, const std::string& base)
{
    const std::string path = request.path();
    const std::vector<std::pair<std::string, std::string>> nonce = {{"Replay-Nonce", uuid_v4()}};
    if (path == "/dir") {
        json::Json dir = {{"newNonce", base + "/nonce"}, {"newAccount", base + "/account"},
                          {"newOrder", base + "/order"}, {"revokeCert", base + "/revoke"},
                          {"keyChange", base + "/key-change"}};
        return test::StandinAnswer{200, json::dump(dir), "application/json"};
    }
    if (path == "/nonce")
        return test::StandinAnswer{200, "", "", nonce};
    if (path == "/account") {
        auto headers = nonce;
        headers.emplace_back("Location", base + "/account/1");
        return test::StandinAnswer{200, R"({"status":"valid","contact":[]})", "application/json", headers};
    }
    json::Json problem = {{"type", "urn:ietf:params:acme:error:serverInternal"}, {"detail", "Service busy"}};
    return test::StandinAnswer{503, json::dump(problem), "application/problem+json", nonce};
}

// The authority in a child process; gives its URL, and ends when the bench does.
std::string start_authority(const test::TestChain& chain, int& keep_alive)
{
    int port_pipe[2];
    int alive_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(alive_pipe) != 0)
        throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork");
    if (child == 0) {
        close(port_pipe[0]);
        close(alive_pipe[1]);
        std::string base;
        std::mutex base_mutex;
        test::HttpStandin authority(
            [&](const test::StandinRequest& request) {
                std::lock_guard lock(base_mutex);
                return authority_answer(request, base);
            },
            test::StandinTls{chain.chain_pem, chain.leaf_key_pem, "localhost"});
        {
            std::lock_guard lock(base_mutex);
            base = authority.url();
        }
        const std::string url = authority.url("/dir");
        if (write(port_pipe[1], url.data(), url.size()) < 0)
            _exit(2);
        close(port_pipe[1]);
        char byte;
        while (read(alive_pipe[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(port_pipe[1]);
    close(alive_pipe[0]);
    keep_alive = alive_pipe[1];
    char buffer[512];
    const ssize_t n = read(port_pipe[0], buffer, sizeof buffer);
    close(port_pipe[0]);
    if (n <= 0)
        throw std::runtime_error("the authority did not start");
    return std::string(buffer, static_cast<std::size_t>(n));
}

int run(int certificates, int checks, int window_seconds, int period_seconds)
{
    const test::TestChain chain = test::make_test_chain(2, test::TestKeyType::ec_p384, "localhost");
    test::TempDir root;
    const std::filesystem::path ca_file = root.path() / "ca.pem";
    std::ofstream(ca_file) << chain.chain_pem.substr(chain.chain_pem.rfind("-----BEGIN CERTIFICATE-----"));
    int keep_alive = -1;
    const std::string directory = start_authority(chain, keep_alive);
    setenv("OMBRI_ACME_DIRECTORY_URL", directory.c_str(), 1);
    setenv("OMBRI_ACME_CA_FILE", ca_file.c_str(), 1);

    auto state = open_app_state(root.path() / "data", "linux", false, std::make_shared<test::FakeDataProtection>());
    if (!state) {
        std::fprintf(stderr, "no state: %s\n", state.error().to_text().c_str());
        return 2;
    }
    const auto now = system_now();
    {
        auto db = (*state)->db()->lock();
        for (int i = 0; i < certificates; ++i) {
            CertificateRecord r;
            r.domain = "soak" + std::to_string(i) + ".ombri.test";
            r.challenge_type = "http01";
            r.directory = "staging";
            r.cert_chain_path = (root.path() / r.domain / "fullchain.pem").string();
            r.private_key_path = (root.path() / r.domain / "privkey.pem").string();
            r.issued_at = format_rfc3339_utc(now - std::chrono::hours(24 * 80));
            r.expires_at = format_rfc3339_utc(now + std::chrono::hours(24 * 5) + std::chrono::seconds(i));
            r.contact_email = "soak@ombri.test";
            if (!insert_certificate_record(*db, r)) {
                std::fprintf(stderr, "insert failed\n");
                return 2;
            }
        }
    }
    install_issue_job_runner();
    test::JobEndCounter ended;
    Runtime runtime(2);
    const std::chrono::seconds window(window_seconds);
    const IssueServices services{ended, runtime, issue_job_runner(), window};

    std::printf("check   jobs  kept   heap in use(KiB)  resident(KiB)  beyond heap(KiB)  check(ms)  jobs ended(ms)\n");
    const auto first = Clock::now();
    std::size_t base_heap = 0;
    std::size_t base_jobs = 0;
    std::size_t base_resident = 0;
    std::size_t resident_base_jobs = 0;
    double base_beyond_heap = 0;
    std::size_t heap = 0;
    std::size_t resident = 0;
    std::size_t jobs = 0;
    for (int check = 1; check <= checks; ++check) {
        if (period_seconds > 0 && check > 1)
            std::this_thread::sleep_until(first + (check - 1) * std::chrono::seconds(period_seconds));
        const auto started = Clock::now();
        auto results = check_renewals(**state, true, services);
        const double check_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (!results)
            throw std::runtime_error("the check failed: " + results.error().to_text());
        jobs += results->size();
        if (!ended.wait_for(jobs))
            throw std::runtime_error("the jobs did not end");
        const double ended_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        // The jobs' threads end after their last event.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        heap = heap_in_use();
        resident = resident_bytes();
        const std::size_t kept = (*state)->jobs()->lock()->size();
        std::printf("%5d  %5zu  %4zu  %16.1f  %13.1f  %16.1f  %9.1f  %14.1f\n", check, jobs, kept, heap / 1024.0,
                    resident / 1024.0, (static_cast<double>(resident) - static_cast<double>(heap)) / 1024.0,
                    check_ms, ended_ms);
        std::fflush(stdout);
        // Both windows full: the ended jobs' and the job log's (k_kept_job_logs rows).
        if (base_jobs == 0 && started - first >= window && jobs >= static_cast<std::size_t>(k_kept_job_logs)) {
            base_heap = heap;
            base_jobs = jobs;
        }
        // The warm-up of the resident memory: one window more, in which the first kept jobs
        // have been freed and their room taken again.
        if (resident_base_jobs == 0 && started - first >= 2 * window && base_jobs != 0) {
            base_resident = resident;
            base_beyond_heap = static_cast<double>(resident) - static_cast<double>(heap);
            resident_base_jobs = jobs;
        }
    }
    close(keep_alive);
    if (ended.failed() != jobs) {
        std::fprintf(stderr, "%zu of %zu jobs did not fail: the bench is broken\n", jobs - ended.failed(), jobs);
        return 2;
    }
    if (base_jobs == 0 || jobs == base_jobs || resident_base_jobs == 0 || jobs == resident_base_jobs) {
        std::printf("the kept jobs' window was never full and warmed up: give more checks or a shorter window\n");
        return 2;
    }
    const double per_job = (static_cast<double>(heap) - static_cast<double>(base_heap)) /
                           static_cast<double>(jobs - base_jobs);
    std::printf("heap in use over %zu failed jobs once the window was full: %+.1f bytes a job (goal < %.0f): %s\n",
                jobs - base_jobs, per_job, k_goal_bytes_per_job, per_job < k_goal_bytes_per_job ? "flat" : "GROWS");
    const double resident_per_job = (static_cast<double>(resident) - static_cast<double>(base_resident)) /
                                    static_cast<double>(jobs - resident_base_jobs);
    std::printf("resident memory over %zu failed jobs after the warm-up: %+.1f bytes a job (goal < %.0f): %s\n",
                jobs - resident_base_jobs, resident_per_job, k_resident_goal_bytes_per_job,
                resident_per_job < k_resident_goal_bytes_per_job ? "flat" : "GROWS");
    const double beyond_heap_per_job =
        (static_cast<double>(resident) - static_cast<double>(heap) - base_beyond_heap) /
        static_cast<double>(jobs - resident_base_jobs);
    std::printf("held beyond the heap in use over the same jobs: %+.1f bytes a job\n", beyond_heap_per_job);
    return per_job < k_goal_bytes_per_job && resident_per_job < k_resident_goal_bytes_per_job ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const int certificates = argc > 1 ? std::atoi(argv[1]) : 200;
    const int checks = argc > 2 ? std::atoi(argv[2]) : 40;
    const int window = argc > 3 ? std::atoi(argv[3]) : 10;
    const int period = argc > 4 ? std::atoi(argv[4]) : 0;
    try {
        return run(certificates > 0 ? certificates : 200, checks > 0 ? checks : 40, window > 0 ? window : 10,
                   period > 0 ? period : 0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "renewal_soak_bench: %s\n", e.what());
        return 2;
    }
}
