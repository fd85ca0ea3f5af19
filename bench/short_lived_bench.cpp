// Certificates that live twelve hours (a private authority's default) renewed by the scheduler
// over several days of a clock that moves only when told: each pass runs when the scheduler
// arms it, and a renewal job issues the next certificate at the clock's time, from a third into
// the old one's life as the renewal date says. Reported: the passes, the renewals, how long
// before its end each certificate was replaced (least and median), and any renewal that came
// after the end of the certificate it replaced, which fails the run.
//
//     build/bench/short_lived_bench [certificates] [days]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "acme/job_registry.hpp"
#include "acme/runner.hpp"
#include "lib/startup_recovery.hpp"
#include "platform/event_sink.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/scheduler.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/logs.hpp"
#include "storage/renewal_policy.hpp"
#include "storage/settings.hpp"
#include "support/fake_data_protection.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ombri;
constexpr auto k_life = std::chrono::hours(12);

class QuietSink final : public platform::EventSink {
public:
    void emit(std::string_view, const json::Json&) override {}
};

struct Renewals {
    std::mutex mutex;
    std::vector<double> margins_h;  // hours left on the replaced certificate
    std::vector<std::string> late;
};

int run(int certificates, int days)
{
    test::TempDir dir;
    auto state = open_app_state(dir.path(), "linux", false, std::make_shared<test::FakeDataProtection>());
    if (!state) {
        std::fprintf(stderr, "no state: %s\n", state.error().message().c_str());
        return 1;
    }
    const SystemTime start = system_now();
    auto clock = std::make_shared<test::ManualClock>(start);
    {
        auto db = (*state)->db()->lock();
        (void)put_setting_value(*db, "notify_expiring", "false");
        for (int i = 0; i < certificates; ++i) {
            // Issued at spread moments of the last third of their life, none due yet.
            const SystemTime issued = start - k_life / 3 * i / certificates;
            CertificateRecord r;
            r.domain = "short" + std::to_string(i) + ".bench.test";
            r.challenge_type = "http01";
            r.directory = "production";
            r.cert_chain_path = "/c/" + r.domain;
            r.private_key_path = "/k/" + r.domain;
            r.issued_at = format_rfc3339_utc(issued);
            r.expires_at = format_rfc3339_utc(issued + k_life);
            r.renew_after = format_rfc3339_utc(renewal_date(issued, issued + k_life));
            r.contact_email = "ops@bench.test";
            if (!insert_certificate_record(*db, r)) {
                std::fprintf(stderr, "no row\n");
                return 1;
            }
        }
    }

    Renewals renewals;
    auto saved = set_issue_job_runner([&](IssueJob job) {
        const SystemTime at = clock->now();
        {
            auto db = job.db->lock();
            auto found = get_certificate_record(*db, *job.cert_id);
            if (found && *found) {
                const auto end = parse_rfc3339((*found)->expires_at);
                std::lock_guard lock(renewals.mutex);
                if (end) {
                    renewals.margins_h.push_back(std::chrono::duration<double, std::ratio<3600>>(*end - at).count());
                    if (*end <= at)
                        renewals.late.push_back((*found)->domain + " at " + format_rfc3339_utc(at));
                }
                RenewedCertificate next{(*found)->cert_chain_path,
                                        (*found)->private_key_path,
                                        "Short Bench CA",
                                        format_rfc3339_utc(at),
                                        format_rfc3339_utc(at + k_life),
                                        format_rfc3339_utc(renewal_date(at, at + k_life)),
                                        std::nullopt};
                (void)mark_certificate_issued(*db, *job.cert_id, next);
            }
            (void)finish_job_log(*db, job.job_log_id, JobLogStatus::Completed, std::nullopt, std::nullopt);
        }
        finish_job(job_end_of(job), JobState::Completed, std::nullopt, job.cert_id);
    });

    QuietSink sink;
    Runtime runtime(2);
    start_scheduler(SchedulerContext{*state, &sink, &runtime, clock});
    const SystemTime end = start + std::chrono::hours(24) * days;
    std::size_t passes = 0;
    while (clock->now() < end) {
        const auto pending = clock->pending();
        if (pending.empty()) {
            std::fprintf(stderr, "the scheduler armed no pass\n");
            return 1;
        }
        passes += clock->advance(pending.front());
        runtime.wait_idle();
    }
    clock->reset();
    runtime.wait_idle();
    set_issue_job_runner(std::move(saved));

    std::size_t expired_at_end = 0;
    {
        auto db = (*state)->db()->lock();
        auto rows = list_certificate_records(*db);
        if (rows)
            for (const auto& r : *rows)
                expired_at_end += parse_rfc3339(r.expires_at).value_or(end) <= clock->now();
    }
    std::lock_guard lock(renewals.mutex);
    std::sort(renewals.margins_h.begin(), renewals.margins_h.end());
    const double least = renewals.margins_h.empty() ? 0 : renewals.margins_h.front();
    const double median = renewals.margins_h.empty() ? 0 : renewals.margins_h[renewals.margins_h.size() / 2];
    // A twelve-hour certificate renewed from its fourth hour: a new one every four hours, six a
    // day each.
    const std::size_t expected = static_cast<std::size_t>(certificates) * days * 6;
    std::printf("%d certificates of 12 h over %d days: %zu passes, %zu renewals (about %zu expected)\n", certificates,
                days, passes, renewals.margins_h.size(), expected);
    std::printf("hours left on a replaced certificate: least %.2f, median %.2f; late renewals %zu; expired at the "
                "end %zu: %s\n",
                least, median, renewals.late.size(), expired_at_end,
                renewals.late.empty() && expired_at_end == 0 && renewals.margins_h.size() + certificates >= expected
                    ? "ok"
                    : "FAILED");
    for (const auto& line : renewals.late)
        std::printf("  late: %s\n", line.c_str());
    return renewals.late.empty() && expired_at_end == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const int certificates = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    const int days = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    return run(certificates, days);
}
