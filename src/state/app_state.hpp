// The one record of shared back-end state: directories, the database connection behind its
// mutex, the secret vault, the job registry and the per-job flags.
#pragma once

#include "layer/domain.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "error/backend_error.hpp"
#include "platform/data_protection.hpp"
#include "secret/keyring.hpp"
#include "state/guarded.hpp"
#include "state/job_status.hpp"
#include "state/job_turns.hpp"
#include "state/renewal_put_back.hpp"
#include "storage/certificates.hpp"
#include "storage/database.hpp"
#include "storage/logs.hpp"

namespace ombri {

using SharedDatabase = Guarded<Database>;
using Flag = std::atomic<bool>;
using JobRegistry = Guarded<std::unordered_map<std::string, JobStatus>>;
using FlagMap = Guarded<std::unordered_map<std::string, std::shared_ptr<Flag>>>;

class AppState {
public:
    // The state over `db`, the open and migrated ssl_cert.db of `data_dir`, with the vault at
    // its path there (the vault file is not touched). The start-up opens it this way once it has
    // repaired what an earlier run cut off (open_app_state).
    static std::shared_ptr<AppState> create(std::filesystem::path data_dir, std::string platform,
                                            bool launched_by_autostart, Database db,
                                            std::shared_ptr<platform::DataProtection> protection);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path& data_dir() const { return m_data_dir; }
    // Only computed here; the writers of certificate files create it.
    const std::filesystem::path& certs_dir() const { return m_certs_dir; }
    const std::string& platform() const { return m_platform; }
    bool launched_by_autostart() const { return m_launched_by_autostart; }

    // Every storage access holds this lock for the whole of one operation:
    //     auto db = state.db()->lock();
    //     get_setting_value(*db, "http01_port");
    // Tasks that outlive a command keep their own copy of the handle.
    const std::shared_ptr<SharedDatabase>& db() const { return m_db; }
    const std::shared_ptr<SecretStore>& secrets() const { return m_secrets; }

    // One mutex each; no code holds two of them at once. A job's start takes them one after
    // the other: cancel flags, confirmation flags, then the registry.
    const std::shared_ptr<JobRegistry>& jobs() const { return m_jobs; }
    const std::shared_ptr<FlagMap>& cancel_flags() const { return m_cancel_flags; }
    const std::shared_ptr<FlagMap>& confirm_flags() const { return m_confirm_flags; }
    // Set to cancel the running update download; read and written without a lock.
    const std::shared_ptr<Flag>& update_cancel() const { return m_update_cancel; }
    // True while a backup is imported. Set and read only under the jobs lock, so that no job
    // starts while the state is replaced.
    const std::shared_ptr<Flag>& backup_running() const { return m_backup_running; }
    // How many exports are under way. An export holds no job off (it reads each folder with the
    // rows under the database lock, under which a job puts its files in place); imports and
    // changes of certificates and providers wait for it. Counted and read only under the jobs lock.
    const std::shared_ptr<std::atomic<int>>& exports_running() const { return m_exports_running; }
    // How many deletions or saves of certificates and providers are under way. Counted and read
    // only under the jobs lock, so that a backup and such a change never overlap.
    const std::shared_ptr<std::atomic<int>>& state_changes() const { return m_state_changes; }
    // True while an import that a kill, a crash or a failing disk cut off is neither finished
    // nor put back (its journal remains): the rows, files and secrets may then be partly the
    // backup's, so no job, backup or change of them may run until a retry completes it (see
    // settle_unfinished_import). Set and read under the jobs lock; cleared under the database
    // lock too, by the recovery that succeeded.
    const std::shared_ptr<Flag>& unfinished_import() const { return m_unfinished_import; }
    // The put-backs of ended renewals that are still owed to their rows (see settle_put_backs).
    const std::shared_ptr<OwedPutBacks>& owed_put_backs() const { return m_owed_put_backs; }
    // The turns of the renewal jobs that the renewal checks start (job_turns.hpp).
    const std::shared_ptr<JobTurns>& renewal_turns() const { return m_renewal_turns; }
    // The requests for a trim of the job log not yet answered (job_log_trim.hpp).
    const std::shared_ptr<std::atomic<int>>& job_log_trims() const { return m_job_log_trims; }

private:
    AppState(std::filesystem::path data_dir, std::string platform, bool launched_by_autostart, Database db,
             std::shared_ptr<platform::DataProtection> protection);

    std::filesystem::path m_data_dir;
    std::filesystem::path m_certs_dir;
    std::string m_platform;
    std::shared_ptr<SharedDatabase> m_db;
    std::shared_ptr<SecretStore> m_secrets;
    std::shared_ptr<JobRegistry> m_jobs = std::make_shared<JobRegistry>();
    std::shared_ptr<FlagMap> m_cancel_flags = std::make_shared<FlagMap>();
    std::shared_ptr<FlagMap> m_confirm_flags = std::make_shared<FlagMap>();
    std::shared_ptr<Flag> m_update_cancel = std::make_shared<Flag>(false);
    std::shared_ptr<Flag> m_backup_running = std::make_shared<Flag>(false);
    std::shared_ptr<std::atomic<int>> m_exports_running = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> m_state_changes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Flag> m_unfinished_import = std::make_shared<Flag>(false);
    std::shared_ptr<OwedPutBacks> m_owed_put_backs = std::make_shared<OwedPutBacks>();
    std::shared_ptr<JobTurns> m_renewal_turns = std::make_shared<JobTurns>();
    std::shared_ptr<std::atomic<int>> m_job_log_trims = std::make_shared<std::atomic<int>>(0);
    bool m_launched_by_autostart;
};

}  // namespace ombri
