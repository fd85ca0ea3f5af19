#include "lib/startup_recovery.hpp"

#include <algorithm>
#include <map>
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
    std::vector<UnreadableProvider> left_out;
    auto rows = list_provider_records(db, &left_out);
    if (!rows) {
        log_error("startup: cannot read the providers to find their secrets: {}", rows.error().text());
        return;
    }
    // A row that cannot be read may name any secret: then none is known to be unowned.
    if (std::any_of(left_out.begin(), left_out.end(), [](const UnreadableProvider& bad) { return !bad.secret_ref; })) {
        log_warn("startup: a provider row cannot be read; no provider secret is removed");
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
    for (const auto& bad : left_out)
        owned.insert(*bad.secret_ref);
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

void merge_case_only_duplicates(Database& db, const std::filesystem::path& certs_dir)
{
    auto twins = has_case_only_twins(db);
    if (!twins) {
        log_error("startup: cannot look for names that differ only in case: {}", twins.error().text());
        return;
    }
    if (!*twins)
        return;
    auto rows = list_certificate_records(db);
    if (!rows) {
        log_error("startup: cannot read the certificates to find names that differ only in case: {}",
                  rows.error().text());
        return;
    }
    auto lower = [](std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    };
    std::map<std::pair<std::string, std::string>, std::vector<const CertificateRecord*>> named;
    for (const auto& row : *rows)
        named[{lower(row.domain), row.directory}].push_back(&row);
    for (const auto& [key, group] : named) {
        if (group.size() < 2)
            continue;
        // A renewal writes into the folder of the name in its normal form: the row of that name
        // keeps it, or else the newest row.
        const CertificateRecord* keeper = group.front();
        for (const CertificateRecord* row : group) {
            if (row->domain == key.first) {
                keeper = row;
                break;
            }
            if (row->id > keeper->id && keeper->domain != key.first)
                keeper = row;
        }
        for (const CertificateRecord* row : group) {
            // Rows of the very same name are no case twins: they were never told apart, and are
            // left as they are.
            if (row == keeper || row->domain == keeper->domain)
                continue;
            if (auto deleted = delete_certificate_record(db, row->id); !deleted) {
                log_error("startup: cannot merge certificate {} into {}: {}", row->id, keeper->id,
                          deleted.error().text());
                continue;
            }
            auto dir = cert_dir_for_domain(certs_dir, row->domain, acme_directory_of(row->directory));
            log_warn("startup: certificate {} ({}) differs from certificate {} ({}) only in case and is merged into "
                     "it; its files stay in {}",
                     row->id, row->domain, keeper->id, keeper->domain, dir ? dir->string() : std::string("no folder"));
        }
    }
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
    merge_case_only_duplicates(*db, data_dir / "certs");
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
