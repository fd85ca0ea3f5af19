#include "scheduler/scheduler.hpp"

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

void arm_periodic_pass(const std::shared_ptr<const SchedulerContext>& context, std::chrono::seconds delay)
{
    context->clock->run_after(delay, [context] {
        run_pass_guarded(*context);
        // Computed after the pass, so certificates it has just sent to renewal no longer count.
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

std::chrono::seconds next_check_interval(const SchedulerContext& context)
{
    if (!context.state)
        return k_long_interval;
    auto earliest = [&] {
        auto db = context.state->db()->lock();
        return earliest_issued_expiry(*db);
    }();
    if (!earliest)
        return k_long_interval;
    return check_interval_for(*earliest, context.clock->now());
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
    shared->clock->run_after(k_startup_check_delay, [shared] { run_pass_guarded(*shared); });
    arm_periodic_pass(shared, k_first_periodic_check_delay);
}

}  // namespace ombri
