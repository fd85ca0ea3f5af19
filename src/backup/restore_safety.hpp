// The safety copy an import makes of the current state before it changes anything.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>

#include "error/backend_error.hpp"
#include "state/app_state.hpp"

namespace ombri {

// The database, the certificates directory and the vault as they are now, into the new safety
// directory. The copy of the vault is what a restore cut off later puts its secrets back from,
// so failing to make it stops the import.
Result<void> make_safety_copy(AppState& state, const std::filesystem::path& dir);

// A recursive copy; a missing source copies nothing. Links to files are copied as the files,
// links to folders in `source` itself followed (certificate folders kept elsewhere), deeper ones
// and links to nothing kept as links.
Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace ombri
