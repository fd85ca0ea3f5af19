#include "scheduler/scheduler.hpp"

#include <algorithm>

#include "commands/issue.hpp"
#include "commands/renewal.hpp"
#include "logs/logger.hpp"
#include "notify/notifications.hpp"
#include "notify/renewal_notices.hpp"
#include "storage/certificates.hpp"
#include "storage/settings.hpp"

namespace ombri {
namespace {

constexpr std::chrono::seconds k_short_interval{7'200};
constexpr std::chrono::seconds k_medium_interval{21'600};
constexpr std::chrono::seconds k_long_interval{43'200};

// A pass that throws is logged and the chain goes on: nothing else would ever arm the next one.
void run_pass_guarded(const SchedulerContext& context)
{
    try {
        run_scheduled_check(context);
    } catch (const std::exception& e) {
        log_error("scheduler: the renewal pass failed: {}", e.what());
    } catch (...) {
        log_error("scheduler: the renewal pass failed");
    }
}

std::chrono::seconds next_interval_guarded(const SchedulerContext& context)
{
    try {
        return next_check_interval(context);
    } catch (...) {
        return k_long_interval;
    }
}

// Each pass arms the next once it has run, at the wait that the rows then call for.
void arm_periodic_pass(const std::shared_ptr<const SchedulerContext>& context, std::chrono::seconds delay)
{
    context->clock->run_after(delay, [context] {
        run_pass_guarded(*context);
        arm_periodic_pass(context, next_interval_guarded(*context));
    });
}

}  // namespace

std::chrono::seconds check_interval_for(const std::optional<std::string>& earliest, SystemTime now)
{
    if (!earliest)
        return k_long_interval;
    auto expires = parse_rfc3339(*earliest);
    if (!expires)
        return k_long_interval;
    // Whole days, cut toward zero: a past expiry gives zero or less.
    const auto days = std::chrono::duration_cast<std::chrono::seconds>(*expires - now).count() / 86'400;
    if (days < 2)
        return k_short_interval;
    if (days < 8)
        return k_medium_interval;
    return k_long_interval;
}

std::chrono::seconds next_pass_delay(const ScheduleMarks& marks, SystemTime now)
{
    const std::chrono::seconds interval = check_interval_for(marks.earliest_expiry, now);
    if (!marks.next_renewal)
        return interval;
    auto renewal = parse_rfc3339(*marks.next_renewal);
    if (!renewal)
        return interval;
    // A certificate is due only once its date has passed, so the pass comes a second after it.
    const auto until = std::chrono::ceil<std::chrono::seconds>(*renewal - now) + std::chrono::seconds(1);
    return std::clamp(until, k_min_pass_delay, interval);
}

std::chrono::seconds next_check_interval(const SchedulerContext& context)
{
    if (!context.state)
        return k_long_interval;
    const SystemTime now = context.clock->now();
    auto marks = [&] {
        auto db = context.state->db()->lock();
        return read_schedule_marks(*db, now);
    }();
    if (!marks)
        return k_long_interval;
    return next_pass_delay(*marks, now);
}

void run_scheduled_check(const SchedulerContext& context)
{
    if (!context.state || !context.app || !context.runtime)
        return;
    AppState& state = *context.state;
    {
        // Also with automatic renewal off: the pass is the timer of the rows that a failed
        // write left renewing.
        auto db = state.db()->lock();
        settle_put_backs(state, *db);
    }
    send_expiry_reminders(*context.app, state, context.clock->now());
    {
        auto db = state.db()->lock();
        if (!get_setting_switch(*db, "auto_renew"))
            return;
    }
    log_info("scheduler: checking renewals");
    // The refusals of this pass and the failures of the jobs it starts make one desktop notice,
    // once the last of those jobs has ended.
    auto notices = std::make_shared<RenewalPassNotices>(context.app, state.db());
    auto results =
        check_renewals(state, false, IssueServices{*context.app, *context.runtime}, context.clock->now(), notices);
    if (!results) {
        log_error("renewal check failed: {}", results.error().to_text());
        return;
    }
    for (const auto& result : *results) {
        if (result.outcome == RenewalOutcome::failed)
            notices->failed(result.domain, result.message, std::nullopt);
    }
}

void start_scheduler(SchedulerContext context)
{
    auto shared = std::make_shared<const SchedulerContext>(std::move(context));
    // The start-up pass begins the chain: a certificate that lives hours is renewed in its
    // time, not only after a first fixed wait of twelve.
    arm_periodic_pass(shared, k_startup_check_delay);
}

}  // namespace ombri
