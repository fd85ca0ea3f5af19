// The user's folders that files are handed out in or staged through: the Downloads folder
// and the system's temporary directory.
#pragma once

#include <filesystem>
#include <string>

#include "common/expected.hpp"

namespace ombri::platform {

// The current user's Downloads folder (it need not exist yet): on Linux the XDG user directory
// DOWNLOAD (user-dirs.dirs) read through GLib, else "Downloads" in the home folder. The error
// says why there is none.
Expected<std::filesystem::path, std::string> user_downloads_dir();

// The system's temporary directory.
std::filesystem::path temp_folder();

}  // namespace ombri::platform
