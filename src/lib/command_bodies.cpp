#include "lib/command_bodies.hpp"

#include "logs/logger.hpp"

namespace ombri {

CommandRegistry command_bodies()
{
    CommandRegistry registry;
    registry.add<CommandId::get_logs>([](const args::Limit& a, const CommandContext&) {
        return get_logs(static_cast<std::size_t>(a.limit.value_or(k_default_log_limit)));
    });
    registry.add<CommandId::clear_logs>([](const args::None&, const CommandContext&) { clear_logs(); });
    return registry;
}

}  // namespace ombri
