// The user's folders: the base directories of the program's configuration and data, the
// Downloads folder that files are handed out in, and the system's temporary directory.
#pragma once

#include "layer/foundation.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "common/expected.hpp"

namespace ombri::platform {

// The current user's Downloads folder (it need not exist yet): on Linux the XDG user directory
// DOWNLOAD (user-dirs.dirs) read through GLib, else "Downloads" in the home folder. The error
// says why there is none.
Expected<std::filesystem::path, std::string> user_downloads_dir();

// The base directories of the user's configuration and data: $XDG_CONFIG_HOME or $XDG_DATA_HOME
// when it is an absolute path, else ~/.config or ~/.local/share under an absolute $HOME. A relative
// value is ignored, as the base-directory rules say. None when neither resolves: what stands in
// then is the caller's to say.
std::optional<std::filesystem::path> user_config_dir();
std::optional<std::filesystem::path> user_data_dir();

// The system's temporary directory.
std::filesystem::path temp_folder();

}  // namespace ombri::platform
