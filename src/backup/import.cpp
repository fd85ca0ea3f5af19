#include "backup/import.hpp"

#include <fmt/format.h>

#include "backup/backup_files.hpp"
#include "backup/container.hpp"
#include "backup/errors.hpp"
#include "backup/job_gate.hpp"
#include "backup/payload.hpp"
#include "cert/files.hpp"
#include "common/base64.hpp"
#include "common/try.hpp"
#include "common/uuid.hpp"
#include "logs/logger.hpp"
#include "platform/durable_file.hpp"
#include "storage/migrations.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t k_max_iterations = 5'000'000;
// The import of `file`; with `owned` (the buffer `file` views, given up by the caller) the file
// is decrypted in its own buffer, and `file` is not looked at after that.
Result<ImportResult> import_file(AppState& state, std::string_view passphrase, std::span<const std::uint8_t> file,
                                 Bytes* owned, const fs::path& temp_dir, const RestoreFault& fault)
{
    if (file.size() > k_max_backup_file_size)
        return unexpected(backup_error("备份文件过大，无法导入"));
    if (file.size() < k_backup_header_size || !std::equal(k_backup_magic.begin(), k_backup_magic.end(), file.begin()))
        return unexpected(backup_error("不是有效的 Ombri 备份文件"));
    const BackupHeader header = read_backup_header(file);
    if (header.version >= 2)
        return unexpected(backup_error("备份文件由更高版本的应用生成，请先升级本应用"));
    // No release writes version 0: such a file is none of ours, whatever its tag would say.
    if (header.version == 0)
        return unexpected(backup_error("不是有效的 Ombri 备份文件"));
    if (header.iterations == 0 || header.iterations > k_max_iterations)
        return unexpected(backup_error("备份文件的加密参数异常"));

    auto key = OMBRI_TRY(derive_backup_key(passphrase, header.salt, header.iterations));
    const std::size_t file_size = file.size();
    auto plain = owned ? open_backup(std::move(*owned), key, k_backup_payload_start)
                       : open_backup(file, key, k_backup_payload_start);
    if (!plain) {
        // Content that deciphers to the start every payload has, under a tag that fails, was
        // sealed under this pass phrase and changed since. A wrong pass phrase and a file changed
        // at its very start look alike and keep the text of both causes.
        if (plain.error() == BackupRefusal::damaged_file)
            return unexpected(backup_error("备份文件不完整或已损坏")
                                  .with_detail(fmt::format("口令正确，但文件内容未通过校验，"
                                                           "文件被截断或改动过；文件长 {} 字节",
                                                           file_size)));
        return unexpected(BackendError(ErrorCode::BackupPassword, "备份口令错误，或备份文件已损坏"));
    }

    auto payload = deserialize_backup_payload(plain->view());
    // The record holds all of it now; the plain text goes before the snapshot is decoded.
    { const SecretBytes dropped = std::move(*plain); }
    if (!payload)
        return unexpected(backup_error("备份文件内容无法解析").with_detail(std::move(payload).error()));
    if (payload->format != k_backup_format)
        return unexpected(backup_error("不是有效的 Ombri 备份文件"));
    if (payload->format_version >= 2)
        return unexpected(backup_error("备份文件由更高版本的应用生成，请先升级本应用"));
    if (payload->format_version == 0)
        return unexpected(backup_error("不是有效的 Ombri 备份文件"));
    // Every release that writes backups writes the current schema: an older one has columns the
    // restore needs missing, a later one has what this program cannot read. The one exception is
    // the release that numbered its TXT table as a schema step of its own: its backups say 4, and
    // their snapshot reads as today's.
    if (payload->db_version > k_schema_version && payload->db_version != k_txt_table_schema_version)
        return unexpected(backup_error("备份包的数据库版本比当前应用更新，请先升级本应用再导入"));
    if (payload->db_version < k_schema_version)
        return unexpected(backup_error("无法识别备份包的数据库版本")
                              .with_detail(fmt::format("dbVersion {}", payload->db_version)));

    // Held until the restore has ended, so that no job starts while the state is replaced.
    auto hold = OMBRI_TRY(hold_off_jobs(state, "有正在进行的申请或续期任务，请等它结束后再导入", "导入"));
    {
        // A folder change that an earlier run left unfinished would later be finished or undone
        // over the imported files.
        auto db = state.db()->lock();
        OMBRI_TRY(settle_certificate_folders(*db, state.certs_dir()));
    }

    log_info("backup: 导入包由应用 {} 于 {} 导出（来源 {}）", payload->app_version, payload->created_at,
             payload->source_host);

    auto snapshot = base64_decode(payload->db);
    if (!snapshot)
        return unexpected(backup_error("备份包内的数据库快照已损坏").with_detail("invalid Base64 in db"));
    // Only the decoded snapshot is used from here on; the restore reads the staged file.
    std::string().swap(payload->db);

    auto staging = OMBRI_TRY(PrivateTempDir::create(temp_dir, "ombri-import-"));
    const fs::path import_db = staging.path() / ("ombri-import-" + uuid_v4() + ".db");
    auto snapshot_bytes = std::string_view(reinterpret_cast<const char*>(snapshot->data()), snapshot->size());
    if (auto written = platform::write_file_unsynced(import_db, snapshot_bytes, platform::FileAccess::owner_only);
        !written)
        return unexpected(backup_error("无法写入临时文件").with_detail(written.error().message()));
    snapshot.reset();

    return restore_backup(state, import_db, *payload, fault);
}

}  // namespace

Result<ImportResult> import_backup(AppState& state, std::string_view passphrase, std::span<const std::uint8_t> file,
                                   const fs::path& temp_dir, const RestoreFault& fault)
{
    return import_file(state, passphrase, file, nullptr, temp_dir, fault);
}

Result<ImportResult> import_backup(AppState& state, std::string_view passphrase, Bytes&& file,
                                   const fs::path& temp_dir, const RestoreFault& fault)
{
    return import_file(state, passphrase, file, &file, temp_dir, fault);
}

}  // namespace ombri
