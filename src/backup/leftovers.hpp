// What a killed export or import leaves outside the data directory: the private directories of
// their decrypted database snapshots in the temporary directory, and a half-written backup
// file in the Downloads folder. Removed at the next start.
#pragma once

#include "layer/domain.hpp"

#include <cstddef>
#include <filesystem>

namespace ombri {

// Removes the user's "ombri-backup-*" and "ombri-import-*" directories in `temp_dir` that no
// running export or import holds (each holds its own locked while it lives), and the
// "*.ombribak.tmp" files in `downloads_dir` (skipped when empty). Gives the number of entries
// removed; failures are only logged.
std::size_t sweep_backup_leftovers(const std::filesystem::path& temp_dir, const std::filesystem::path& downloads_dir);

}  // namespace ombri
