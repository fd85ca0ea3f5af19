#include "state/app_state.hpp"

#include <set>

#include "backup/restore_journal.hpp"
#include "cert/files.hpp"
#include "logs/logger.hpp"
#include "storage/certificates.hpp"
#include "storage/logs.hpp"
#include "storage/migrations.hpp"
#include "storage/providers.hpp"
#include "storage/txt_cleanups.hpp"

namespace ombri {

namespace fs = std::filesystem;

DbResult<std::int64_t> repair_interrupted_renewals(Database& db)
{
    auto stmt = db.prepare(
        "UPDATE certificates SET status='issued', last_error=?1, updated_at=datetime('now') "
        "WHERE status='renewing'");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    if (auto bound = stmt->bind(1, k_interrupted_renewal_error); !bound)
        return unexpected(std::move(bound).error());
    if (auto ran = stmt->run(); !ran)
        return unexpected(std::move(ran).error());
    return db.changes();
}

DbResult<bool> put_renewal_back(Database& db, OwedPutBacks* owed, std::int64_t cert_id,
                                const std::optional<std::string>& last_error)
{
    auto back = return_certificate_to_issued(db, cert_id, last_error);
    if (!back)
        owe_put_back(owed, cert_id, OwedPutBack{CertificateStatus::Issued, last_error}, back.error());
    return back;
}

void owe_put_back(OwedPutBacks* owed, std::int64_t cert_id, OwedPutBack put_back, const DbError& failure)
{
    if (!owed)
        return;
    log_warn("certificate {} stays renewing until its row can be written: {}", cert_id, failure.text());
    owed->lock()->insert_or_assign(cert_id, std::move(put_back));
}

void settle_put_backs(AppState& state, Database& db)
{
    std::unordered_map<std::int64_t, OwedPutBack> owed;
    {
        auto map = state.owed_put_backs()->lock();
        if (map->empty())
            return;
        owed = *map;
    }
    for (const auto& [id, put_back] : owed) {
        bool job_active = false;
        {
            auto jobs = state.jobs()->lock();
            for (const auto& [job_id, status] : *jobs)
                job_active = job_active || (status.cert_id == id && is_active(status.state));
        }
        // The job that owes it has not ended yet; it is settled at the next turn.
        if (job_active)
            continue;
        auto back = change_certificate_status(db, id, CertificateStatus::Renewing, put_back.status, put_back.last_error);
        if (!back)
            continue;
        if (*back)
            log_info("certificate {} put back to {} after its renewal", id, certificate_status_name(put_back.status));
        // Not renewing any more (deleted, or replaced by an import): nothing is owed.
        state.owed_put_backs()->lock()->erase(id);
    }
}

void recover_interrupted_renewals(Database& db)
{
    auto changed = repair_interrupted_renewals(db);
    if (!changed) {
        log_error("startup: failed to recover interrupted renewals: {}", changed.error().text());
        return;
    }
    if (*changed > 0)
        log_warn("startup: recovered {} interrupted renewal(s)", *changed);
}

void recover_interrupted_jobs(Database& db)
{
    auto closed = close_interrupted_job_logs(db, k_interrupted_job_detail);
    if (!closed) {
        log_error("startup: failed to close interrupted jobs: {}", closed.error().text());
        return;
    }
    if (*closed > 0)
        log_warn("startup: closed {} interrupted job(s)", *closed);
}

void remove_unowned_provider_secrets(const std::filesystem::path& data_dir, Database& db, SecretStore& vault)
{
    if (auto journal = read_restore_journal(data_dir); !journal || *journal)
        return;
    auto rows = list_provider_records(db);
    if (!rows) {
        log_error("startup: cannot read the providers to find their secrets: {}", rows.error().text());
        return;
    }
    auto names = vault.secret_names();
    if (!names) {
        log_error("startup: cannot read the secret names: {}", names.error().to_text());
        return;
    }
    // The credentials of TXT records still to remove are kept until those are gone.
    auto needed = txt_cleanup_secret_refs(db);
    if (!needed) {
        log_error("startup: cannot read the TXT records to find their secrets: {}", needed.error().text());
        return;
    }
    std::set<std::string> owned(needed->begin(), needed->end());
    for (const auto& row : *rows)
        owned.insert(row.secret_ref);
    std::vector<SecretStore::SecretChange> removals;
    for (auto& name : *names) {
        if (name.starts_with(k_provider_secret_prefix) && !owned.contains(name))
            removals.emplace_back(std::move(name), std::nullopt);
    }
    if (removals.empty())
        return;
    if (auto removed = vault.update_secrets(removals); !removed) {
        log_error("startup: cannot remove {} provider secret(s) that no provider names: {}", removals.size(),
                  removed.error().to_text());
        return;
    }
    log_warn("startup: removed {} provider secret(s) that no provider names", removals.size());
}

AppState::AppState(std::filesystem::path data_dir, std::string platform, bool launched_by_autostart, Database db,
                   std::shared_ptr<platform::DataProtection> protection)
    : m_data_dir(std::move(data_dir)),
      m_certs_dir(m_data_dir / "certs"),
      m_platform(std::move(platform)),
      m_db(std::make_shared<SharedDatabase>(std::move(db))),
      m_secrets(std::make_shared<SecretStore>(m_data_dir / "secrets.bin", std::move(protection))),
      m_launched_by_autostart(launched_by_autostart)
{
}

Result<std::shared_ptr<AppState>> AppState::create(const std::filesystem::path& data_dir, std::string platform,
                                                   bool launched_by_autostart,
                                                   std::shared_ptr<platform::DataProtection> protection)
{
    auto db = open_database(data_dir / "ssl_cert.db");
    if (!db)
        return unexpected(BackendError::from_db(db.error().text()));
    // Nobody else can reach the connection yet, so the repair needs no lock.
    recover_interrupted_renewals(*db);
    recover_interrupted_jobs(*db);
    bool import_unfinished = false;
    {
        // Before the sweep below, which would take the staged files for a cut off write of its own.
        // What cannot be finished now is logged, and tried again before the next job, backup or
        // change of the state, each refused until it succeeds.
        SecretStore vault(data_dir / "secrets.bin", protection);
        import_unfinished = !recover_interrupted_import(data_dir, *db, vault);
        remove_unowned_provider_secrets(data_dir, *db, vault);
    }
    recover_certificate_folders(*db, data_dir / "certs");
    // The program's own temporaries at the top of the data folder: the vault's and the import
    // journal's, cut off before they replaced their files.
    fs::path journal_temporary = restore_journal_path(data_dir);
    journal_temporary += ".tmp";
    sweep_temporary_files(data_dir / "certs", {data_dir / "secrets.tmp", journal_temporary});
    std::shared_ptr<AppState> state(
        new AppState(data_dir, std::move(platform), launched_by_autostart, std::move(*db), std::move(protection)));
    // Nobody else can reach the state yet, so the flag needs no lock.
    state->unfinished_import()->store(import_unfinished);
    return state;
}

}  // namespace ombri
