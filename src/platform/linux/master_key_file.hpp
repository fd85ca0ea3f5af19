// The master key in a file that only the user can read, for when no Secret Service takes it.
#pragma once

#include "layer/foundation.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"

namespace ombri::platform {

// Creates the directory (with its parents) when missing and holds it to the user alone (0700);
// refused when it is not a directory of this user.
Expected<void, std::string> ensure_private_directory(const std::filesystem::path& dir);

// Reads an existing key file; std::nullopt when there is none. Refused unless it is a regular
// file of this user holding exactly one key; its access is narrowed to the user when wider.
Expected<std::optional<SecretBytes>, std::string> read_key_file(const std::filesystem::path& path);

// Writes `made` as the key file unless one exists; gives the key the file holds afterwards.
Expected<SecretBytes, std::string> load_or_create_key_file(const std::filesystem::path& path, const SecretBytes& made);

}  // namespace ombri::platform
