// The bodies of the commands whose subsystems exist, registered by command. The window and the
// headless driver serve the same set.
#pragma once

#include "lib/dispatcher.hpp"

namespace ombri {

// Answered when no limit is given.
inline constexpr std::uint64_t k_default_log_limit = 300;

CommandRegistry command_bodies();

}  // namespace ombri
