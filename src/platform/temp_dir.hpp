// The user's temporary directories as the platform reports them.
#pragma once

#include "layer/foundation.hpp"

#include <filesystem>
#include <vector>

namespace ombri::platform {

// On Linux GLib's choice: $TMPDIR, else the system's (/tmp). It may be shared with other users.
std::filesystem::path user_temp_dir();

// Places for temporary files that only this user can reach, best first: on Linux
// $XDG_RUNTIME_DIR when it is set, then the user's cache directory ($XDG_CACHE_HOME, else
// ~/.cache).
std::vector<std::filesystem::path> user_private_temp_dirs();

}  // namespace ombri::platform
