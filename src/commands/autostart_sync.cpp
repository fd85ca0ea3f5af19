/*
 * Brings the login entry in line with `run_at_login`: sync_autostart reads the setting under the
 * database lock, then apply_autostart enables or disables the entry and logs the outcome.
 */
#include "commands/autostart_sync.hpp"

#include "logs/logger.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"

namespace ombri {

void apply_autostart(platform::Autostart& autostart, AutostartChoice choice)
{
    const bool enable = choice == AutostartChoice::Enabled;
    auto done = enable ? autostart.enable() : autostart.disable();
    if (done)
        log_info("autostart: {}", enable ? "enabled" : "disabled");
    else
        log_warn("autostart: {} failed: {}", enable ? "enable" : "disable", done.error());
}

void sync_autostart(AppState& state, platform::Autostart& autostart)
{
    bool enabled = true;
    {
        // The block ends the lock before the login entry is changed.
        auto db = state.db()->lock();
        enabled = get_setting_switch(*db, "run_at_login");
    }
    apply_autostart(autostart, enabled ? AutostartChoice::Enabled : AutostartChoice::Disabled);
}

}  // namespace ombri
