#include "state/app_state.hpp"

#include <set>

#include "backup/restore_journal.hpp"
#include "cert/files.hpp"
#include "logs/logger.hpp"
#include "storage/logs.hpp"
#include "storage/migrations.hpp"
#include "storage/providers.hpp"

namespace ombri {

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
    std::set<std::string> owned;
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
    {
        // Before the sweep below, which would take the staged files for a cut off write of its own.
        SecretStore vault(data_dir / "secrets.bin", protection);
        recover_interrupted_import(data_dir, *db, vault);
        remove_unowned_provider_secrets(data_dir, *db, vault);
    }
    recover_certificate_folders(*db, data_dir / "certs");
    sweep_temporary_files(data_dir);
    return std::shared_ptr<AppState>(
        new AppState(data_dir, std::move(platform), launched_by_autostart, std::move(*db), std::move(protection)));
}

}  // namespace ombri
