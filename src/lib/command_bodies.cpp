#include "lib/command_bodies.hpp"

#include "commands/issue.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"

namespace ombri {

CommandRegistry command_bodies()
{
    CommandRegistry registry;
    registry.add<CommandId::get_logs>([](const args::Limit& a, const CommandContext&) {
        return get_logs(static_cast<std::size_t>(a.limit.value_or(k_default_log_limit)));
    });
    registry.add<CommandId::clear_logs>([](const args::None&, const CommandContext&) { clear_logs(); });
    registry.add<CommandId::start_issue>([](const args::Issue& a, const CommandContext& c) {
        return start_issue(*c.state, IssueServices{*c.app, *c.runtime}, a.req);
    });
    registry.add<CommandId::check_duplicate>([](const args::Duplicate& a, const CommandContext& c) {
        return check_duplicate(*c.state, a.domain, a.directory);
    });
    registry.add<CommandId::get_job_status>(
        [](const args::JobId& a, const CommandContext& c) { return get_job_status(*c.state, a.job_id); });
    registry.add<CommandId::cancel_issue>(
        [](const args::JobId& a, const CommandContext& c) { return cancel_issue(*c.state, a.job_id); });
    registry.add<CommandId::confirm_txt>(
        [](const args::JobId& a, const CommandContext& c) { return confirm_txt(*c.state, a.job_id); });
    return registry;
}

}  // namespace ombri
