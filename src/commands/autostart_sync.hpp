// Keeping the OS login entry in line with the setting `run_at_login`.
#pragma once

#include "layer/application.hpp"

#include "platform/autostart.hpp"

namespace ombri {

class AppState;

enum class AutostartChoice { Disabled, Enabled };

// Creates or removes the login entry and logs the outcome; a failure is logged, not returned.
void apply_autostart(platform::Autostart& autostart, AutostartChoice choice);
// Reads `run_at_login` (true unless it is exactly "false") under the database lock, then
// applies it.
void sync_autostart(AppState& state, platform::Autostart& autostart);

}  // namespace ombri
