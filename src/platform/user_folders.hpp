// The user's folders that files are handed out in or staged through: the Downloads folder
// and the system's temporary directory.
#pragma once

#include <filesystem>
#include <string>

#include "common/expected.hpp"

namespace ombri::platform {

// The current user's Downloads folder; it need not exist yet. The error is the platform's text.
Expected<std::filesystem::path, std::string> downloads_folder();

// The system's temporary directory.
std::filesystem::path temp_folder();

}  // namespace ombri::platform
