#include "commands/backup.hpp"

#include "backup/export.hpp"
#include "backup/import.hpp"
#include "common/base64.hpp"
#include "platform/user_folders.hpp"

namespace ombri {

Result<std::string> export_backup_package(AppState& state, const std::string& password)
{
    auto downloads = platform::user_downloads_dir();
    if (!downloads)
        return unexpected(BackendError(ErrorCode::Backup, "无法定位系统下载目录").with_detail(downloads.error()));
    auto written = export_backup(state, password, *downloads, platform::temp_folder());
    if (!written)
        return unexpected(std::move(written).error());
    return path_text(*written);
}

Result<ImportResult> import_backup_package(AppState& state, platform::EventSink& app, const std::string& password,
                                           const std::string& data)
{
    auto file = base64_decode(data);
    if (!file)
        return unexpected(BackendError(ErrorCode::Backup, "无法读取备份文件内容")
                              .with_detail("invalid standard Base64 (padded, no white space)"));
    auto imported = import_backup(state, password, *file, platform::temp_folder());
    if (!imported)
        return imported;
    app.emit("certs://changed", json::Json());
    return imported;
}

}  // namespace ombri
