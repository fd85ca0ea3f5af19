// The certificate list and the renewal check over 10,000 stored certificates: the time of
// list_certificates through the dispatcher (the page's road: the answer encoded and written as
// JSON text, as a shell sends it) and of a renewal check that selects among the rows and finds
// none due.
//
//     build/bench/renewal_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/renewal.hpp"
#include "lib/command_bodies.hpp"
#include "lib/dispatcher.hpp"
#include "lib/startup_recovery.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_desktop_shell.hpp"
#include "support/recording_autostart.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ombri;
using Clock = std::chrono::steady_clock;

constexpr int k_rows = 10'000;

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
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return bench_main(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
}
