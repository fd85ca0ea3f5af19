// The user's temporary directory as the platform reports it.
#pragma once

#include <filesystem>

namespace ombri::platform {

// On Linux GLib's choice: $TMPDIR, else the system's (/tmp).
std::filesystem::path user_temp_dir();

}  // namespace ombri::platform
