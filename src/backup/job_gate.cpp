#include "backup/job_gate.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/errors.hpp"
#include "backup/restore_journal.hpp"
#include "common/try.hpp"
#include "logs/logger.hpp"

namespace ombri {
namespace {

// The page shows the detail beside the code's own text, which speaks of a failed export or
// import: the reason of a refusal goes there too.
BackendError refused(std::string_view reason)
{
    return BackendError(ErrorCode::Backup, std::string(reason)).with_detail(std::string(reason));
}

}  // namespace

BackupHold::~BackupHold()
{
    if (!m_state)
        return;
    auto jobs = m_state->jobs()->lock();
    m_state->backup_running()->store(false);
}

Result<BackupHold> hold_off_jobs(AppState& state, std::string_view refusal, std::string_view then)
{
    OMBRI_TRY(settle_unfinished_import(state, then));
    // The renewals that wait for their turn have touched nothing but their rows' status: they
    // do not hold the import off. Paused, none of them starts while the running ones are read.
    JobTurns& turns = *state.renewal_turns();
    turns.pause();
    std::optional<BackendError> refusal_now;
    {
        const std::vector<std::string> waiting = turns.waiting_ids();
        auto jobs = state.jobs()->lock();
        bool active = state.backup_running()->load() || state.exports_running()->load() > 0 ||
                      state.state_changes()->load() > 0;
        for (const auto& [id, status] : *jobs)
            active = active || (is_active(status.state) &&
                                std::find(waiting.begin(), waiting.end(), id) == waiting.end());
        if (state.unfinished_import()->load())
            refusal_now = unfinished_import_refused_under_lock(then);
        else if (active)
            refusal_now = refused(refusal);
        else
            state.backup_running()->store(true);
    }
    if (refusal_now) {
        turns.resume();
        return unexpected(std::move(*refusal_now));
    }
    // The import replaces their rows: they end now, put back as they were, and the next pass
    // after the import finds what is due then.
    if (const std::size_t ended = turns.withdraw_all(); ended > 0)
        log_info("backup: {} waiting renewal(s) withdrawn before the import", ended);
    turns.resume();
    return BackupHold(state);
}

ExportHold::~ExportHold()
{
    if (!m_state)
        return;
    auto jobs = m_state->jobs()->lock();
    m_state->exports_running()->fetch_sub(1);
}

Result<ExportHold> hold_off_imports(AppState& state)
{
    constexpr std::string_view then = "导出";
    OMBRI_TRY(settle_unfinished_import(state, then));
    auto jobs = state.jobs()->lock();
    if (state.unfinished_import()->load())
        return unexpected(unfinished_import_refused_under_lock(then));
    if (state.backup_running()->load() || state.state_changes()->load() > 0)
        return unexpected(refused("正在导入备份或修改证书、DNS 服务商，请等它结束后再导出"));
    state.exports_running()->fetch_add(1);
    return ExportHold(state);
}

StateChangeHold::~StateChangeHold()
{
    if (!m_state)
        return;
    auto jobs = m_state->jobs()->lock();
    m_state->state_changes()->fetch_sub(1);
}

Result<StateChangeHold> hold_off_backups(AppState& state)
{
    constexpr std::string_view then = "删除或保存";
    OMBRI_TRY(settle_unfinished_import(state, then));
    auto jobs = state.jobs()->lock();
    if (state.unfinished_import()->load())
        return unexpected(unfinished_import_refused_under_lock(then));
    if (state.backup_running()->load() || state.exports_running()->load() > 0)
        return unexpected(refused("正在导出或导入备份，请等它结束后再删除或保存"));
    state.state_changes()->fetch_add(1);
    return StateChangeHold(state);
}

BackendError job_refused_during_backup()
{
    return refused("正在导入备份，请等它结束后再申请或续期");
}

BackendError unfinished_import_refused(std::string_view then, std::string detail)
{
    return backup_error(fmt::format("上一次导入未能完成或撤销，请按详情处理后再{}", then)).with_detail(std::move(detail));
}

BackendError unfinished_import_refused_under_lock(std::string_view then)
{
    return unfinished_import_refused(then, "导入刚刚失败，且未能恢复导入前的状态；再试一次时程序会先接着恢复，并说明原因");
}

Result<void> settle_unfinished_import(AppState& state, std::string_view then)
{
    if (!state.unfinished_import()->load())
        return {};
    // Under the database lock: of two callers only one puts back or finishes, and the other
    // then finds the flag cleared.
    auto db = state.db()->lock();
    {
        auto jobs = state.jobs()->lock();
        if (!state.unfinished_import()->load())
            return {};
    }
    auto recovered = recover_interrupted_import(state.data_dir(), *db, *state.secrets());
    if (!recovered) {
        log_warn("backup: 上一次导入未能完成或撤销，已拒绝{}", then);
        return unexpected(unfinished_import_refused(then, std::move(recovered).error()));
    }
    log_info("backup: 上一次未完成的导入已处理完毕");
    auto jobs = state.jobs()->lock();
    state.unfinished_import()->store(false);
    return {};
}

void note_unfinished_import(AppState& state)
{
    auto jobs = state.jobs()->lock();
    state.unfinished_import()->store(true);
}

}  // namespace ombri
