// The export of the whole state into one encrypted backup file.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_files.hpp"
#include "error/backend_error.hpp"
#include "state/app_state.hpp"

namespace ombri {

// Gathers the snapshot, the certificate directories and the secrets, seals them under the
// pass phrase and writes the file into `destination` under a name no other file has. Jobs run
// on meanwhile: the rows, the snapshot and every certificate folder are read under one hold of
// the database lock, so a folder renewed meanwhile is in the backup wholly old or wholly new,
// as its row is. Refused while an import runs or a certificate or provider is being changed.
// Gives the file's path. A certificate or provider row that cannot be read is left out of the
// backup (and its folder or secret with it), and said in `left_out`, one text a row, when the
// caller asks; a setting that cannot be read goes in as the value it reads as.
// The database snapshot is staged in a private directory under `temp_dir`.
Result<std::filesystem::path> export_backup(AppState& state, std::string_view passphrase,
                                            const std::filesystem::path& destination,
                                            const std::filesystem::path& temp_dir,
                                            std::vector<std::string>* left_out = nullptr);

// The moments of an export where tests end the process: the backup's bytes are synced under
// its temporary name, and the file has its final name but the export has not answered yet.
enum class ExportStep { temp_written, moved };
using ExportStepHook = std::function<void(ExportStep)>;
// Returns the hook it replaces; an empty hook does nothing.
ExportStepHook set_export_step_hook(ExportStepHook hook);

// The machine's host name when it is valid UTF-8, else empty.
std::string source_host_name();

}  // namespace ombri
