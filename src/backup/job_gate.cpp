#include "backup/job_gate.hpp"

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

Result<BackupHold> hold_off_jobs(AppState& state, std::string_view refusal)
{
    auto jobs = state.jobs()->lock();
    bool active = state.backup_running()->load() || state.state_changes()->load() > 0;
    for (const auto& [id, status] : *jobs)
        active = active || is_active(status.state);
    if (active)
        return unexpected(refused(refusal));
    state.backup_running()->store(true);
    return BackupHold(state);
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
    auto jobs = state.jobs()->lock();
    if (state.backup_running()->load())
        return unexpected(refused("正在导出或导入备份，请等它结束后再删除或保存"));
    state.state_changes()->fetch_add(1);
    return StateChangeHold(state);
}

BackendError job_refused_during_backup()
{
    return refused("正在导出或导入备份，请等它结束后再申请或续期");
}

}  // namespace ombri
