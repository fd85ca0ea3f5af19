// Imports and jobs exclude each other: an import is refused while an issue or renewal job is
// pending or running, and no job starts while one runs. An export runs beside jobs; imports and
// changes of certificates and providers exclude it.
#pragma once

#include "layer/domain.hpp"

#include <string_view>

#include "error/backend_error.hpp"
#include "state/app_state.hpp"

namespace ombri {

// Holds jobs off from its creation until it dies.
class BackupHold {
public:
    explicit BackupHold(AppState& state) : m_state(&state) {}
    BackupHold(BackupHold&& other) noexcept : m_state(other.m_state) { other.m_state = nullptr; }
    BackupHold& operator=(BackupHold&&) = delete;
    BackupHold(const BackupHold&) = delete;
    BackupHold& operator=(const BackupHold&) = delete;
    ~BackupHold();

private:
    AppState* m_state;
};

// After settle_unfinished_import(state, then), under one hold of the jobs lock: refuses with
// ERR_BACKUP `refusal` (also as detail, which the page shows) while any job is pending or
// running (or another backup holds jobs off, or a certificate or provider is being changed);
// otherwise holds new jobs off.
Result<BackupHold> hold_off_jobs(AppState& state, std::string_view refusal, std::string_view then);

// Holds imports and changes of certificates and providers off from its creation until it dies.
class ExportHold {
public:
    explicit ExportHold(AppState& state) : m_state(&state) {}
    ExportHold(ExportHold&& other) noexcept : m_state(other.m_state) { other.m_state = nullptr; }
    ExportHold& operator=(ExportHold&&) = delete;
    ExportHold(const ExportHold&) = delete;
    ExportHold& operator=(const ExportHold&) = delete;
    ~ExportHold();

private:
    AppState* m_state;
};

// After settle_unfinished_import(state, "导出"), under one hold of the jobs lock: refuses with
// ERR_BACKUP "正在导入备份或修改证书、DNS 服务商，请等它结束后再导出" (also as detail) while an
// import runs or a certificate or provider is being changed; running jobs do not count.
Result<ExportHold> hold_off_imports(AppState& state);

// Held by a command that deletes or saves a certificate or provider, whose row, files and
// secrets a backup would otherwise copy out or replace half changed.
class StateChangeHold {
public:
    explicit StateChangeHold(AppState& state) : m_state(&state) {}
    StateChangeHold(StateChangeHold&& other) noexcept : m_state(other.m_state) { other.m_state = nullptr; }
    StateChangeHold& operator=(StateChangeHold&&) = delete;
    StateChangeHold(const StateChangeHold&) = delete;
    StateChangeHold& operator=(const StateChangeHold&) = delete;
    ~StateChangeHold();

private:
    AppState* m_state;
};

// After settle_unfinished_import: refuses with ERR_BACKUP while a backup is exported or
// imported; otherwise holds backups off until the hold dies.
Result<StateChangeHold> hold_off_backups(AppState& state);

// The refusal of a job start while a backup holds jobs off. Read under the jobs lock.
BackendError job_refused_during_backup();

// What every job start, backup and change of certificates or providers runs first: while an
// import is left neither finished nor put back (AppState::unfinished_import), it tries again to
// finish or put it back, and while that fails refuses with ERR_BACKUP
// "上一次导入未能完成或撤销，请按详情处理后再<then>", the detail saying what is in the way and
// what to do. The caller holds neither the database lock nor the jobs lock.
Result<void> settle_unfinished_import(AppState& state, std::string_view then);
// The refusal of what an import left unfinished, with what stands in its way; `then` as above.
BackendError unfinished_import_refused(std::string_view then, std::string detail);
// Notes that an import ended with its journal still in place. Called by the import while it
// holds jobs off, so that nothing starts in between.
void note_unfinished_import(AppState& state);
// Under the jobs lock: the refusal of a start that finds an import left unfinished after its
// own settle_unfinished_import passed (an import that failed meanwhile).
BackendError unfinished_import_refused_under_lock(std::string_view then);

}  // namespace ombri
