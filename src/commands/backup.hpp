// The backup commands of the settings page: export the whole state into an encrypted file in
// the Downloads folder, and import such a file.
#pragma once

#include "layer/application.hpp"

#include <string>
#include <vector>

#include "backup/restore.hpp"
#include "error/backend_error.hpp"
#include "platform/event_sink.hpp"
#include "state/app_state.hpp"

namespace ombri {

// The written file's path, and a text for each row that could not be read and is not in it.
struct ExportedBackup {
    std::string path;
    std::vector<std::string> left_out;
};
// {"path":…, "leftOut":[…]}
json::Json to_json(const ExportedBackup& exported);

Result<ExportedBackup> export_backup_package(AppState& state, const std::string& password);

// `data` is the file in standard Base64, given up to the import, which lets go of it once it
// is decoded. Emits certs://changed after a successful import.
Result<ImportResult> import_backup_package(AppState& state, platform::EventSink& app, const std::string& password,
                                           std::string data);

}  // namespace ombri
