#include "commands/backup.hpp"

#include <fmt/format.h>

#include "backup/container.hpp"
#include "backup/errors.hpp"
#include "backup/export.hpp"
#include "backup/import.hpp"
#include "common/base64.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "platform/event_sink.hpp"
#include "platform/user_folders.hpp"

namespace ombri {

json::Json to_json(const ExportedBackup& exported)
{
    json::Json out = json::Json::object();
    out["path"] = exported.path;
    out["leftOut"] = exported.left_out;
    return out;
}

Result<ExportedBackup> export_backup_package(AppState& state, const std::string& password)
{
    auto downloads = platform::user_downloads_dir();
    if (!downloads)
        return unexpected(BackendError(ErrorCode::Backup, "无法定位系统下载目录").with_detail(downloads.error()));
    ExportedBackup exported;
    auto written = OMBRI_TRY(export_backup(state, password, *downloads, platform::temp_folder(), &exported.left_out));
    exported.path = path_text(written);
    return exported;
}

namespace {

Result<ImportResult> import_package(AppState& state, platform::EventSink& app, const std::string& password,
                                    std::string data)
{
    // The text's length alone tells a file too large for the import: refused before any of it
    // is decoded.
    if (data.size() > k_max_backup_text_size)
        return unexpected(backup_error("备份文件过大，无法导入")
                              .with_detail(fmt::format("{} Base64 characters, at most {}", data.size(),
                                                       k_max_backup_text_size)));
    auto file = base64_decode(data);
    if (!file)
        return unexpected(BackendError(ErrorCode::Backup, "无法读取备份文件内容")
                              .with_detail("invalid standard Base64 (padded, no white space)"));
    // The decoded bytes are all that is read from here on.
    std::string().swap(data);
    auto imported = import_backup(state, password, std::move(*file), platform::temp_folder());
    if (!imported)
        return imported;
    app.emit(k_certs_changed_event, json::Json());
    return imported;
}

}  // namespace

Result<ImportResult> import_backup_package(AppState& state, platform::EventSink& app, const std::string& password,
                                           std::string data)
{
    auto imported = import_package(state, app, password, std::move(data));
    // The page shows the reason only until it is closed; the log keeps it.
    if (!imported)
        log_warn("backup: 导入失败: {}", imported.error().to_text_with_detail());
    return imported;
}

}  // namespace ombri
