// The renewal scheduler: one pass ten seconds after start-up, and a periodic pass, first twelve
// hours after start-up and then every 2, 6 or 12 hours as the nearest expiry of an issued
// certificate is under 2 days, under 8 days or farther. Each pass sends the expiry reminders
// and then, when automatic renewal is on, runs the renewal check and reports its failures. The
// tasks live until the process ends.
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

namespace ombri {

inline constexpr std::chrono::seconds k_startup_check_delay{10};
inline constexpr std::chrono::seconds k_first_periodic_check_delay{43'200};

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

// The wait before the next periodic pass for the nearest issued expiry `earliest` (stored text;
// none when no certificate is issued): 7,200 s under 2 whole days (also when past), 21,600 s
// under 8, else 43,200 s; 43,200 s as well when the text is not an RFC 3339 time.
std::chrono::seconds check_interval_for(const std::optional<std::string>& earliest, SystemTime now);
// The same from the stored certificates; 43,200 s when they cannot be read.
std::chrono::seconds next_check_interval(const SchedulerContext& context);

// One scheduled pass: the owed put-backs of renewals (settle_put_backs), reminders, then (unless
// `auto_renew` is off) the check, whose failures become failure notices; busy certificates cause
// none; they and the failures of the jobs it started make one desktop notice. Never fails.
void run_scheduled_check(const SchedulerContext& context);

// Arms the start-up pass and the periodic pass on the context's clock and returns at once.
void start_scheduler(SchedulerContext context);

}  // namespace ombri
