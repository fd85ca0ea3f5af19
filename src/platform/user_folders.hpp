// The user's own folders, as the desktop names them.
#pragma once

#include <filesystem>
#include <string>

#include "common/expected.hpp"

namespace ombri::platform {

// The Downloads folder: on Linux the XDG user directory DOWNLOAD (user-dirs.dirs), read
// through GLib. The error says why there is none.
Expected<std::filesystem::path, std::string> user_downloads_dir();

}  // namespace ombri::platform
