// The bodies of the commands whose subsystems exist, registered by command. The window and the
// headless driver serve the same set.
#pragma once

#include "layer/application.hpp"

#include <memory>

#include "lib/dispatcher.hpp"
#include "platform/autostart.hpp"

namespace ombri {

// Answered when no limit is given.
inline constexpr std::uint64_t k_default_log_limit = 300;

// `autostart` (not null) is the login entry that the settings commands keep in line with
// `run_at_login`. The opener and the clipboard are the installed ones at the time of each call,
// since the desktop shell installs its clipboard only once its toolkit is up.
CommandRegistry command_bodies(std::shared_ptr<platform::Autostart> autostart);

}  // namespace ombri
