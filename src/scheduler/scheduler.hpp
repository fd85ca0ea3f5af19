// The renewal scheduler: one pass ten seconds after start-up, and from it a chain of passes,
// each arming the next once it has run: every 2, 6 or 12 hours as the nearest expiry of an issued
// or renewing certificate is under 2 days, under 8 days or farther, and sooner when the next
// renewal date of one of them comes first (never sooner than a minute). Each pass sends the
// expiry reminders and then, when automatic renewal is on, runs the renewal check and reports
// its failures. The tasks live until the process ends.
#pragma once

#include "layer/application.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/event_sink.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/clock.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"

namespace ombri {

inline constexpr std::chrono::seconds k_startup_check_delay{10};
// The shortest wait between passes, so that a certificate whose renewal date the pass cannot
// act on (it fails, or its job waits) does not make the passes spin.
inline constexpr std::chrono::seconds k_min_pass_delay{60};

// What the passes use; each task keeps its own copy.
struct SchedulerContext {
    // None: a pass does nothing (the state is not registered).
    std::shared_ptr<AppState> state;
    // Where events go; lives as long as the process.
    platform::EventSink* app = nullptr;
    // Where renewal jobs run.
    Runtime* runtime = nullptr;
    std::shared_ptr<SchedulerClock> clock;
};

// The wait before the next periodic pass for the nearest expiry `earliest` of an issued or
// renewing certificate (stored text; none when there is no such certificate): 7,200 s under 2
// whole days (also when past), 21,600 s under 8, else 43,200 s; 43,200 s as well when the text
// is not an RFC 3339 time.
std::chrono::seconds check_interval_for(const std::optional<std::string>& earliest, SystemTime now);
// The wait before the next pass for `marks` at `now`: check_interval_for their earliest expiry,
// shortened to a second past their next renewal date, but never under k_min_pass_delay.
std::chrono::seconds next_pass_delay(const ScheduleMarks& marks, SystemTime now);
// The same from the stored certificates; 43,200 s when they cannot be read.
std::chrono::seconds next_check_interval(const SchedulerContext& context);

// One scheduled pass: the owed put-backs of renewals (settle_put_backs), reminders, then (unless
// `auto_renew` is off) the check, whose failures become failure notices; busy certificates cause
// none; they and the failures of the jobs it started make one desktop notice. Never fails.
void run_scheduled_check(const SchedulerContext& context);

// Arms the start-up pass and the periodic pass on the context's clock and returns at once.
void start_scheduler(SchedulerContext context);

}  // namespace ombri
