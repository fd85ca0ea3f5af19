#include "lib/startup_recovery.hpp"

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

Result<std::shared_ptr<AppState>> open_app_state(const std::filesystem::path& data_dir, std::string platform,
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
    auto state = AppState::create(data_dir, std::move(platform), launched_by_autostart, std::move(*db),
                                  std::move(protection));
    // Nobody else can reach the state yet, so the flag needs no lock.
    state->unfinished_import()->store(import_unfinished);
    return state;
}

}  // namespace ombri
