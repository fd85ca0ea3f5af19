// The one record of shared back-end state: directories, the database connection behind its
// mutex, the secret vault, the job registry and the per-job flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "acme/job_status.hpp"
#include "error/backend_error.hpp"
#include "platform/data_protection.hpp"
#include "secret/keyring.hpp"
#include "storage/certificates.hpp"
#include "storage/logs.hpp"
#include "storage/database.hpp"

namespace ombri {

// A value that is reached only under its own mutex. lock() gives a guard through which the
// value is used; the mutex is released when the guard dies.
template <class T>
class Guarded {
public:
    class Locked {
    public:
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        friend class Guarded;
        Locked(std::mutex& mutex, T& value) : m_lock(mutex), m_value(&value) {}
        std::unique_lock<std::mutex> m_lock;
        T* m_value;
    };

    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded() = default;
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Locked lock() { return Locked(m_mutex, m_value); }

private:
    std::mutex m_mutex;
    T m_value;
};

using SharedDatabase = Guarded<Database>;
using Flag = std::atomic<bool>;
using JobRegistry = Guarded<std::unordered_map<std::string, JobStatus>>;
using FlagMap = Guarded<std::unordered_map<std::string, std::shared_ptr<Flag>>>;
// What a renewal that ended (or never started) meant to write back into its row.
struct OwedPutBack {
    CertificateStatus status = CertificateStatus::Issued;
    std::optional<std::string> last_error;
};
// Certificates whose row could not be written back from `renewing` (a full disk, say) when
// their renewal ended or could not start, by id. Locked only while the database lock is held,
// so that the writer that adds an entry and the command that settles it take turns.
using OwedPutBacks = Guarded<std::unordered_map<std::int64_t, OwedPutBack>>;

inline constexpr std::string_view k_interrupted_renewal_error = "续期任务中断（应用曾退出），将在下次检查时自动重试";
// The detail of a job-log row that an earlier run left "running": the process ended during
// the job (quit, killed or crashed).

class AppState {
public:
    // Opens and migrates ssl_cert.db in `data_dir`, repairs renewals cut off by an earlier
    // exit and fixes the vault's path (the vault file is not touched). Fails with ERR_DB.
    static Result<std::shared_ptr<AppState>> create(const std::filesystem::path& data_dir, std::string platform,
                                                    bool launched_by_autostart,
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
    bool m_launched_by_autostart;
};

// Ends a renewal that produced no new certificate: the row back to issued with `last_error`
// (return_certificate_to_issued). When that write fails, the put-back is owed in `owed` (if
// any) and made by the next settle_put_backs, so that the row does not stay `renewing` until
// the next start. The caller holds the lock of `db`.
DbResult<bool> put_renewal_back(Database& db, OwedPutBacks* owed, std::int64_t cert_id,
                                const std::optional<std::string>& last_error);
// Notes a put-back that failed, for settle_put_backs; does nothing without `owed`. The caller
// holds the database lock.
void owe_put_back(OwedPutBacks* owed, std::int64_t cert_id, OwedPutBack put_back, const DbError& failure);
// Makes the owed put-backs whose rows can be written again, each only while its row is still
// `renewing` and no job for it is pending or running; one that still fails stays owed. Run by
// the certificate commands and the scheduled pass before they read a status. The caller holds
// the database lock; the jobs lock is taken inside it.
void settle_put_backs(AppState& state, Database& db);

// Resets certificates left `renewing` by an interrupted run to `issued` with an explanatory
// error; logs what it did. Part of AppState::create, on the new connection.
void recover_interrupted_renewals(Database& db);
// The statement of that repair alone, for callers inside a transaction of their own; gives the
// number of rows it changed.
DbResult<std::int64_t> repair_interrupted_renewals(Database& db);
// Removes the provider secrets (vault names beginning "dns_provider:") that no provider row
// names: what a save or a delete cut off by a kill left. Not while an import's journal remains,
// since the rows and the vault may then belong to two states; failures are only logged. Part of
// AppState::create, after the recovery of an import.
void remove_unowned_provider_secrets(const std::filesystem::path& data_dir, Database& db, SecretStore& vault);
// Closes the job-log rows left "running" by an earlier run as failed with
// k_interrupted_job_detail; logs what it did. Part of AppState::create.
void recover_interrupted_jobs(Database& db);

}  // namespace ombri
