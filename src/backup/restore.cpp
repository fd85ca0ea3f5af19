#include "backup/restore.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "backup/backup_files.hpp"
#include "backup/errors.hpp"
#include "backup/job_gate.hpp"
#include "backup/restore_journal.hpp"
#include "backup/restore_plan.hpp"
#include "backup/restore_safety.hpp"
#include "backup/restore_settle.hpp"
#include "backup/restore_snapshot.hpp"
#include "backup/restore_staging.hpp"
#include "cert/files.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "storage/database.hpp"
#include "storage/txt_cleanups.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

// A failed import whose put-back failed too: what went wrong, and what the user can do, since
// the next start or import goes on putting back.
BackendError put_back_failed(const BackendError& cause, const BackendError& undo, const fs::path& safety_dir)
{
    return backup_error("导入失败，且未能恢复导入前的全部文件，请按详情处理")
        .with_detail(fmt::format("导入失败：{}；恢复失败：{}", message_with_detail(cause),
                                 unfinished_import_advice(undo, safety_dir)));
}

// From the journal on: the safety copy, the staging, the change and its commit, and what
// follows from the outcome. Every failure is put back before it is returned.
Result<ImportResult> change_state(AppState& state, const fs::path& import_db, const BackupPayload& payload,
                                  const std::vector<PlannedFile>& files, const std::vector<fs::path>& removed,
                                  RestoreJournal& journal, const std::vector<std::string>& dropped_secrets,
                                  HeldCertFolders& held, const RestoreFault& fault)
{
    const fs::path& data_dir = state.data_dir();
    auto undo = [&](BackendError error) -> Result<ImportResult> {
        auto undone = roll_back_restore(data_dir, *state.secrets(), journal, &held);
        if (undone)
            return unexpected(std::move(error));
        log_error("backup: 无法恢复导入前的状态，下次启动时或下一个操作前将再试: {}", undone.error().to_text());
        note_unfinished_import(state);
        return unexpected(put_back_failed(error, undone.error(), data_dir / journal.safety_dir));
    };
    const fs::path safety_dir = data_dir / journal.safety_dir;
    std::error_code ec;
    if (!fs::create_directory(safety_dir, ec)) {
        // Not this import's directory: the clean-up must leave it alone.
        journal.safety_dir.clear();
        return undo(backup_os_error("无法创建备份目录", ec ? ec : std::make_error_code(std::errc::file_exists)));
    }
    Result<void> prepared = make_safety_copy(state, safety_dir);
    if (prepared)
        prepared = reach_restore_step(fault, RestoreStep::safety_copied);
    if (prepared)
        prepared = stage_files(journal, data_dir, files, removed, held);
    if (prepared)
        prepared = reach_restore_step(fault, RestoreStep::files_staged);
    if (prepared) {
        RestoreJournal changing = journal;
        changing.phase = RestoreJournal::Phase::changing;
        prepared = write_restore_journal(data_dir, changing);
        if (prepared)
            journal = std::move(changing);
    }
    if (!prepared)
        return undo(std::move(prepared).error());

    auto db = state.db()->lock();
    DbResult<void> attached;
    {
        // The path is a bound parameter, so no character of it can change the statement.
        auto attach = db->prepare("ATTACH DATABASE ?1 AS bak");
        attached = attach ? attach->bind(1, import_db.native()) : DbResult<void>(unexpected(attach.error()));
        if (attached)
            attached = attach->run();
    }
    if (!attached)
        return undo(backup_error("无法读取备份包内的数据库").with_detail(attached.error().text()));
    auto replaced = replace_state(state, *db, payload, files, removed, journal, dropped_secrets, held, fault);
    // The transaction has ended (committed or rolled back) when replace_state returns.
    (void)db->execute("DETACH DATABASE bak");
    // Put back under the lock, so that no one reads the old rows beside new files.
    if (!replaced)
        return undo(std::move(replaced).error());

    for (const auto& warning : replaced->warnings)
        log_warn("{}", warning);
    for (const auto& path : removed)
        log_info("backup: {} 不属于导入后该目录的证书，已移入 {}", path_text(path), path_text(safety_dir));
    // The import counts from the commit on: what follows only tidies up, and a start finishes it.
    (void)reach_restore_step(fault, RestoreStep::committed);
    if (auto finished = finish_restore(data_dir, state.certs_dir(), *db, journal, &held); !finished) {
        log_error("backup: 导入已完成，但清理未完成，下次启动时或下一个操作前将再试: {}", finished.error().to_text());
        note_unfinished_import(state);
    }
    ImportResult result;
    result.cert_count = replaced->cert_count;
    result.provider_count = replaced->provider_count;
    result.secret_count = payload.secrets.size();
    result.missing_files = replaced->missing_files;
    result.created_at = payload.created_at;
    result.source_host = payload.source_host;
    result.safety_dir = path_text(safety_dir);
    return result;
}


}  // namespace

json::Json to_json(const ImportResult& result)
{
    json::Json out = json::Json::object();
    out["certCount"] = result.cert_count;
    out["providerCount"] = result.provider_count;
    out["secretCount"] = result.secret_count;
    out["missingFiles"] = result.missing_files;
    out["createdAt"] = result.created_at;
    out["sourceHost"] = result.source_host;
    out["safetyDir"] = result.safety_dir;
    return out;
}

Result<ImportResult> restore_backup(AppState& state, const fs::path& import_db, const BackupPayload& payload,
                                    const RestoreFault& fault)
{
    // Checks: nothing changes before all of them have passed.
    auto snapshot = OMBRI_TRY(check_snapshot(import_db, state.certs_dir()));
    auto plan = OMBRI_TRY(plan_files(state.certs_dir(), payload));
    std::vector<PlannedFile>& planned = plan.files;
    // The credentials that made TXT records still to remove stay, whoever has the provider's id
    // after the import: the records are removed with them.
    DbResult<std::vector<std::string>> live_refs = [&]() -> DbResult<std::vector<std::string>> {
        auto db = state.db()->lock();
        auto providers = provider_secret_refs(*db);
        auto needed = providers ? txt_cleanup_secret_refs(*db) : providers;
        if (!needed)
            return needed;
        std::erase_if(*providers, [&](const std::string& ref) {
            return std::find(needed->begin(), needed->end(), ref) != needed->end();
        });
        return providers;
    }();
    if (!live_refs)
        return unexpected(BackendError::from_db(live_refs.error().text()));
    const auto dropped = orphaned_secrets(*live_refs, snapshot.secret_refs, payload);

    // The journal of an import that the start could not finish or put back must not be
    // overwritten: it is the only record of what to do. What a disk refused then may work now.
    if (is_here(restore_journal_path(state.data_dir()))) {
        Expected<void, std::string> recovered;
        {
            auto db = state.db()->lock();
            recovered = recover_interrupted_import(state.data_dir(), *db, *state.secrets());
        }
        if (!recovered) {
            note_unfinished_import(state);
            return unexpected(unfinished_import_refused("导入", std::move(recovered).error()));
        }
    }
    // Read after the recovery, which may have put back files of the folders. Each folder the
    // import writes into or takes files from is checked once and held from then on.
    HeldCertFolders held;
    OMBRI_TRY(locate_files(planned, held));
    const std::vector<fs::path> removed = settle_folders(planned, snapshot.rows);
    for (const auto& path : removed) {
        OMBRI_TRY(held.hold(path.parent_path()));
    }
    OMBRI_TRY(check_removed_places(removed));
    OMBRI_TRY(check_restored_keys(planned, removed));
    RestoreJournal journal =
        describe_restore(state.data_dir(), state.certs_dir(), planned, removed, payload, dropped);
    OMBRI_TRY(write_restore_journal(state.data_dir(), journal));
    auto result = change_state(state, import_db, payload, planned, removed, journal, dropped, held, fault);
    if (result) {
        for (const auto& name : plan.left_out)
            log_warn("backup: 备份中的文件名 {} 在本版本中不能使用，未导入该文件", name);
        log_info("backup: 导入完成，{} 张证书、{} 个 DNS 服务商、{} 条密钥", result->cert_count,
                 result->provider_count, result->secret_count);
    }
    return result;
}

}  // namespace ombri
