// The front half of an import: the file's checks and decryption, the payload's checks, the
// staging of its database snapshot, and the hand-over to the restore.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "backup/restore.hpp"
#include "error/backend_error.hpp"
#include "state/app_state.hpp"

namespace ombri {

// Checks in order: size, magic, container version, iteration count, decryption, payload form,
// format, format version, database version; then refuses while a job is active and keeps jobs
// off until the restore has ended. The snapshot is staged in a private directory under
// `temp_dir`, removed however the restore ends.
Result<ImportResult> import_backup(AppState& state, std::string_view passphrase, std::span<const std::uint8_t> file,
                                   const std::filesystem::path& temp_dir, const RestoreFault& fault = {});
// The same on a file the caller gives up, decrypted in its own buffer: the import then holds
// the file's size once less.
Result<ImportResult> import_backup(AppState& state, std::string_view passphrase, Bytes&& file,
                                   const std::filesystem::path& temp_dir, const RestoreFault& fault = {});

}  // namespace ombri
