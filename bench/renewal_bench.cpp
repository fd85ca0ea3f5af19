// The certificate list and the renewal check over 10,000 stored certificates: the time of
// list_certificates through the dispatcher (the page's road: the answer encoded and written as
// JSON text, as a shell sends it) and of a renewal check that selects among the rows and finds
// none due; then the cool-down's query for 200 names (a renewal pass over 200 due certificates
// asks it once each) over a job log of 100,000 rows, with the job log's index by target and,
// once, without it. Then the cost of the bound on the renewals a check runs at once: 200
// certificates due together, each renewal a job of 20 ms, renewed by one check (the jobs take
// turns) and by renew_now for each (the jobs start at once, as the user's do): the time until the
// check or the 200 starts have answered, until every job has ended, and the most jobs that ran
// at once.
//
//     build/bench/renewal_bench [runs]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "acme/job_registry.hpp"
#include "acme/runner.hpp"
#include "commands/certificates.hpp"
#include "commands/renewal.hpp"
#include "lib/command_bodies.hpp"
#include "lib/dispatcher.hpp"
#include "lib/startup_recovery.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/logs.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_desktop_shell.hpp"
#include "support/job_end_counter.hpp"
#include "support/recording_autostart.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ombri;
using Clock = std::chrono::steady_clock;

constexpr int k_rows = 10'000;
// The job log is never trimmed: a few jobs a day over years, and failures retried.
constexpr int k_job_log_rows = 100'000;
constexpr int k_job_log_names = 2'000;
constexpr int k_cool_down_names = 200;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> times, double limit_ms)
{
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    // The goal is on the median: the first run also fills SQLite's page cache from the file.
    std::printf("%-44s median %8.2f ms  max %8.2f ms  limit %6.0f ms  %s\n", what, median, times.back(), limit_ms,
                median < limit_ms ? "ok" : "OVER");
}

// The cool-down's query for each of k_cool_down_names names; false when one fails.
bool ask_cool_downs(AppState& state)
{
    auto db = state.db()->lock();
    for (int i = 0; i < k_cool_down_names; ++i) {
        if (!last_failed_job_finished_at(*db, "issue", "job" + std::to_string(i * 7) + ".bench.test"))
            return false;
    }
    return true;
}

int cool_down_pass(AppState& state, int runs)
{
    {
        // Mostly completed jobs; a failure in ten, a third of them of an exempt code.
        auto db = state.db()->lock();
        auto insert = db->prepare(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
            "INSERT INTO job_logs (job_type, target, status, error_code, detail, started_at, finished_at) "
            "SELECT 'issue', 'job' || (i % {}) || '.bench.test', "
            "CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'completed' END, "
            "CASE WHEN i % 30 = 0 THEN 'ERR_DNS_PROPAGATION_TIMEOUT' WHEN i % 10 = 0 THEN 'ERR_ACME' END, "
            "CASE WHEN i % 10 = 0 THEN 'failed' END, ?1, ?1 FROM n",
            k_job_log_rows, k_job_log_names));
        DbResult<void> filled = insert ? insert->bind(1, format_rfc3339_utc(system_now()))
                                       : DbResult<void>(unexpected(insert.error()));
        if (filled)
            filled = insert->run();
        if (!filled) {
            std::fprintf(stderr, "no job log: %s\n", filled.error().text().c_str());
            return 1;
        }
    }
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        if (!ask_cool_downs(state)) {
            std::fprintf(stderr, "the cool-down query failed\n");
            return 1;
        }
        times.push_back(ms_since(start));
    }
    report("cool-down, 200 names, 100,000 job-log rows", times, 40);
    // The same pass once without the index, as the earlier releases' files had it: the measure of
    // what the index saves.
    {
        auto db = state.db()->lock();
        (void)db->execute("DROP INDEX idx_logs_target");
    }
    const auto start = Clock::now();
    if (!ask_cool_downs(state))
        return 1;
    std::printf("%-44s %8.2f ms (no limit)\n", "cool-down, the same without the index", ms_since(start));
    return 0;
}

constexpr int k_due_together = 200;
constexpr auto k_job_time = std::chrono::milliseconds(20);

// Renews 200 due certificates by one check and by renew_now each; false when a start fails.
bool bench_turns()
{
    test::TempDir dir;
    auto state = open_app_state(dir.path(), "linux", false, std::make_shared<test::FakeDataProtection>());
    if (!state)
        return false;
    const auto now = system_now();
    std::vector<std::int64_t> ids;
    {
        auto db = (*state)->db()->lock();
        for (int i = 0; i < k_due_together; ++i) {
            CertificateRecord r;
            r.domain = "due" + std::to_string(i) + ".bench.test";
            r.challenge_type = "http01";
            r.directory = "staging";
            r.cert_chain_path = "/certs/" + r.domain + "/fullchain.pem";
            r.private_key_path = "/certs/" + r.domain + "/privkey.pem";
            r.issued_at = format_rfc3339_utc(now - std::chrono::hours(24 * 80));
            r.expires_at = format_rfc3339_utc(now + std::chrono::hours(24 * 5));
            r.contact_email = "bench@bench.test";
            auto id = insert_certificate_record(*db, r);
            if (!id)
                return false;
            ids.push_back(*id);
        }
    }
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    // A job of 20 ms that puts its certificate back as it was, for the next round.
    auto runner = [&](IssueJob job) {
        const int now_running = ++running;
        for (int seen = most.load(); now_running > seen && !most.compare_exchange_weak(seen, now_running);) {
        }
        std::this_thread::sleep_for(k_job_time);
        --running;
        finish_canceled_job(job);
    };
    test::JobEndCounter ended;
    Runtime runtime(2);
    const IssueServices services{ended, runtime, runner};
    std::size_t ended_so_far = 0;
    auto round = [&](const char* what, const std::function<bool()>& start) {
        most = 0;
        const auto started = Clock::now();
        if (!start())
            return false;
        const double answered = ms_since(started);
        ended_so_far += k_due_together;
        ended.wait_for(ended_so_far);
        const double all_ended = ms_since(started);
        runtime.wait_idle();
        std::printf("%-44s answered %8.2f ms  all ended %8.1f ms  at once %3d\n", what, answered, all_ended,
                    most.load());
        return true;
    };
    const bool checked = round("200 due, one check (in turns)", [&] {
        auto results = check_renewals(**state, true, services);
        return results && results->size() == static_cast<std::size_t>(k_due_together);
    });
    const bool renewed = round("200 due, renew_now each (at once)", [&] {
        for (std::int64_t id : ids)
            if (!renew_now(**state, services, id))
                return false;
        return true;
    });
    return checked && renewed;
}

int bench_main(int runs)
{
    test::TempDir dir;
    auto state = open_app_state(dir.path(), "linux", false, std::make_shared<test::FakeDataProtection>());
    if (!state) {
        std::fprintf(stderr, "no state: %s\n", state.error().to_text().c_str());
        return 1;
    }
    const auto now = system_now();
    {
        auto db = (*state)->db()->lock();
        auto transaction = Transaction::begin(*db);
        for (int i = 0; i < k_rows; ++i) {
            CertificateRecord r;
            r.domain = "host" + std::to_string(i) + ".bench.test";
            r.alt_names = {"www." + r.domain};
            r.challenge_type = "http01";
            r.directory = i % 2 ? "production" : "staging";
            r.cert_chain_path = "/certs/" + r.domain + "/fullchain.pem";
            r.private_key_path = "/certs/" + r.domain + "/privkey.pem";
            r.issuer = "Bench CA";
            r.issued_at = format_rfc3339_utc(now);
            r.expires_at = format_rfc3339_utc(now + std::chrono::hours(24 * (40 + i % 50)));
            if (!insert_certificate_record(*db, r)) {
                std::fprintf(stderr, "insert failed\n");
                return 1;
            }
        }
        (void)transaction->commit();
    }

    test::FakeDesktopShell shell;
    Runtime runtime(2);
    Dispatcher dispatcher(command_bodies(std::make_shared<test::RecordingAutostart>()), shell, runtime);
    dispatcher.set_state(*state);

    // The reply does what a shell does with an answer: it keeps a copy of its JSON text (the
    // window puts it into a script, the driver into its output line). The rows are
    // counted from that text after the clock has stopped.
    std::vector<double> list_times;
    for (int run = 0; run < runs; ++run) {
        int answers = 0;
        bool resolved = false;
        std::string text;
        platform::CommandCall call{"list_certificates", json::Json::object(),
                                   platform::CommandReply([&](platform::CommandReply::Outcome outcome,
                                                              std::string_view json_text) {
                                       ++answers;
                                       resolved = outcome == platform::CommandReply::Outcome::Resolved;
                                       text = json_text;
                                   })};
        const auto start = Clock::now();
        dispatcher.dispatch_command(std::move(call));
        list_times.push_back(ms_since(start));
        auto parsed = json::parse(text);
        const std::size_t rows = parsed && parsed->is_array() ? parsed->size() : 0;
        if (answers != 1 || !resolved || rows != static_cast<std::size_t>(k_rows)) {
            std::fprintf(stderr, "list_certificates did not answer %d rows\n", k_rows);
            return 1;
        }
    }
    report("list_certificates, 10,000 rows, dispatcher", list_times, 20);

    std::vector<double> check_times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        auto results = check_renewals(**state, false, IssueServices{shell, runtime});
        check_times.push_back(ms_since(start));
        if (!results || !results->empty()) {
            std::fprintf(stderr, "the check found due certificates\n");
            return 1;
        }
    }
    report("check_renewals, 10,000 rows, none due", check_times, 1000);
    if (int failed = cool_down_pass(**state, runs))
        return failed;
    if (!bench_turns()) {
        std::fprintf(stderr, "the renewals of 200 due certificates did not start\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return bench_main(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
}
