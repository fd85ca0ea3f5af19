#include "backup/restore_transaction.hpp"

#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "acme/domain.hpp"
#include "backup/backup_files.hpp"
#include "backup/bundle_names.hpp"
#include "backup/errors.hpp"
#include "backup/restore_snapshot.hpp"
#include "backup/restore_staging.hpp"
#include "cert/files.hpp"
#include "common/json.hpp"
#include "common/time_format.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "storage/certificate_columns.hpp"
#include "storage/settings.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

// The first two columns of a row, both texts.
DbResult<std::pair<std::string, std::string>> read_text_pair(const Statement& row)
{
    auto first = OMBRI_TRY(row.column_text(0));
    auto second = OMBRI_TRY(row.column_text(1));
    return std::pair(std::move(first), std::move(second));
}

// All secrets in one rewrite of the vault, the orphaned ones removed: later entries of one
// name win, as in order.
Result<void> write_secrets(SecretStore& vault, const BackupPayload& payload, const std::vector<std::string>& dropped)
{
    std::vector<SecretStore::SecretChange> changes;
    for (const auto& name : dropped)
        changes.emplace_back(name, std::nullopt);
    for (const auto& entry : payload.secrets)
        changes.emplace_back(entry.key, entry.value);
    return apply_secret_changes(vault, changes);
}

struct SnapshotFacts {
    std::int64_t cert_count = 0;
    std::int64_t provider_count = 0;
    std::vector<std::pair<std::string, std::string>> settings;
};

DbResult<SnapshotFacts> read_snapshot_facts(Database& db)
{
    SnapshotFacts facts;
    for (auto [sql, out] : {std::pair{"SELECT COUNT(*) FROM bak.certificates", &facts.cert_count},
                            std::pair{"SELECT COUNT(*) FROM bak.dns_providers", &facts.provider_count}}) {
        auto stmt = OMBRI_TRY(db.prepare(sql));
        auto count = OMBRI_TRY(stmt.single_i64());
        *out = count;
    }
    auto stmt = OMBRI_TRY(db.prepare("SELECT key, value FROM bak.settings"));
    auto pairs = OMBRI_TRY(read_all_rows(stmt, read_text_pair));
    facts.settings = std::move(pairs);
    return facts;
}

constexpr std::string_view k_copy_statements[] = {
    "DELETE FROM certificates",
    "DELETE FROM dns_providers",
    "DELETE FROM notifications",
    "INSERT INTO dns_providers (id, kind, label, config_json, secret_ref, enabled, created_at, updated_at) "
    "SELECT id, kind, label, config_json, secret_ref, enabled, created_at, updated_at FROM bak.dns_providers",
    "INSERT INTO certificates (id, domain, alt_names, challenge_type, provider_id, directory, status, "
    "cert_chain_path, private_key_path, issuer, issued_at, expires_at, renew_after, last_renewal_at, last_error, "
    "order_url, created_at, updated_at, fail_streak, contact_email) "
    "SELECT id, domain, alt_names, challenge_type, provider_id, directory, status, cert_chain_path, "
    "private_key_path, issuer, issued_at, expires_at, renew_after, last_renewal_at, last_error, order_url, "
    "created_at, updated_at, fail_streak, contact_email FROM bak.certificates",
};

// Every restored row holds its names in their normal form, as a request's are (the main name was
// held to it by the snapshot's check), and points at its files under this machine's certificates
// directory.
Result<void> rewrite_cert_rows(Database& db, const fs::path& certs_dir)
{
    auto select = db.prepare("SELECT id, domain, directory, alt_names FROM certificates");
    if (!select)
        return unexpected(BackendError::from_db(select.error().text()));
    struct Row {
        std::int64_t id;
        std::string domain;
        std::string directory;
        std::string alt_names;
    };
    auto rows = read_all_rows(*select, [](const Statement& row) -> DbResult<Row> {
        auto id = OMBRI_TRY(row.column_i64(0));
        Row out{id, {}, {}, {}};
        for (auto [field, column] :
             {std::pair{&out.domain, 1}, std::pair{&out.directory, 2}, std::pair{&out.alt_names, 3}}) {
            auto text = OMBRI_TRY(row.column_text(column));
            *field = std::move(text);
        }
        return out;
    });
    if (!rows)
        return unexpected(BackendError::from_db(rows.error().text()));
    for (auto& row : *rows) {
        auto dir = OMBRI_TRY(imported_cert_dir(certs_dir, row.domain, row.directory));
        auto domain = OMBRI_TRY(imported_name(row.domain));
        // The further names name no folder: one the rules refuse is kept as it stands, for a
        // renewal to refuse with the rule's reason, and so is a text that is no list of names.
        if (auto names = certificate_columns::read_alt_names(row.alt_names)) {
            for (auto& name : *names)
                name = validate_domain(name).value_or(name);
            row.alt_names = json::Json(*names).dump();
        }
        auto update = db.prepare(
            "UPDATE certificates SET domain=?1, alt_names=?2, cert_chain_path=?3, private_key_path=?4 WHERE id=?5");
        if (!update)
            return unexpected(BackendError::from_db(update.error().text()));
        DbResult<void> done = update->bind(1, domain);
        if (done)
            done = update->bind(2, row.alt_names);
        if (done)
            done = update->bind(3, path_text(dir / k_fullchain_file));
        if (done)
            done = update->bind(4, path_text(dir / k_privkey_file));
        if (done)
            done = update->bind(5, row.id);
        if (done)
            done = update->run();
        if (!done)
            return unexpected(BackendError::from_db(done.error().text()));
    }
    return {};
}

// The snapshot's settings over the local ones, each held to the rules of set_setting: a value
// they refuse gives way to the key's default. Gives the warnings, logged once the import counts.
Result<std::vector<std::string>> take_settings(Database& db, const std::vector<std::pair<std::string, std::string>>& settings)
{
    std::vector<std::string> warnings;
    for (const auto& [key, value] : settings) {
        if (is_local_only_setting(key) || is_ignored_setting(key))
            continue;
        std::string_view stored = value;
        if (auto refused = setting_refusal(key, value)) {
            auto fallback = default_setting_value(key);
            // A key without a default is not taken: the local value, if any, stays.
            warnings.push_back(fallback ? fmt::format("backup: 备份中的设置 {} 无效（{}），已改用默认值 {}", key,
                                                      *refused, *fallback)
                                        : fmt::format("backup: 备份中的设置 {} 无效（{}），未导入该设置", key, *refused));
            if (!fallback)
                continue;
            stored = *fallback;
        }
        if (auto put = put_setting_value(db, key, stored); !put)
            return unexpected(BackendError::from_db(put.error().text()));
    }
    if (auto off = put_setting_value(db, "auto_renew", "false"); !off)
        return unexpected(BackendError::from_db(off.error().text()));
    return warnings;
}

}  // namespace

// The transaction, with the database lock held and `bak` attached. The secrets and the files
// are changed before the commit, and the commit writes the journal's id: until it has, a cut
// off restore is put back, from it on the import counts.
Result<ReplacedState> replace_state(AppState& state, Database& db, const BackupPayload& payload,
                               const std::vector<PlannedFile>& files, const std::vector<fs::path>& removed,
                               const RestoreJournal& journal, const std::vector<std::string>& dropped_secrets,
                               const HeldCertFolders& held, const RestoreFault& fault)
{
    OMBRI_TRY(check_snapshot_version(db, "bak"));
    auto facts = read_snapshot_facts(db);
    if (!facts)
        return unexpected(BackendError::from_db(facts.error().text()));

    auto begun = Transaction::begin(db);
    if (!begun)
        return unexpected(BackendError::from_db(begun.error().text()));
    std::optional<Transaction> txn(std::move(*begun));
    for (std::string_view sql : k_copy_statements) {
        if (auto ran = db.execute(sql); !ran)
            return unexpected(BackendError::from_db(ran.error().text()));
    }
    // A row that was renewing when the backup was made has no job here to end it.
    auto repaired = repair_interrupted_renewals(db);
    if (!repaired)
        return unexpected(BackendError::from_db(repaired.error().text()));
    ReplacedState replaced;
    if (*repaired > 0)
        replaced.warnings.push_back(fmt::format("backup: 已将 {} 张续期中断的证书恢复为 issued", *repaired));
    OMBRI_TRY(rewrite_cert_rows(db, state.certs_dir()));
    auto warnings = OMBRI_TRY(take_settings(db, facts->settings));
    replaced.warnings.insert(replaced.warnings.end(), warnings.begin(), warnings.end());
    if (auto marked = put_setting_value(db, k_import_marker_key, journal.id); !marked)
        return unexpected(BackendError::from_db(marked.error().text()));
    auto records = list_certificate_records(db);
    if (!records)
        return unexpected(BackendError::from_db(records.error().text()));
    // Such a row is kept as the backup has it, but no renewal check will ever find it due.
    for (const auto& record : *records) {
        if (!parse_rfc3339(record.expires_at))
            replaced.warnings.push_back(fmt::format("backup: 证书 {} 的到期时间无法识别，不会自动续期", record.domain));
    }
    OMBRI_TRY(reach_restore_step(fault, RestoreStep::database_replaced));

    OMBRI_TRY(write_secrets(*state.secrets(), payload, dropped_secrets));
    OMBRI_TRY(reach_restore_step(fault, RestoreStep::secrets_written));
    OMBRI_TRY(move_files(journal, state.data_dir(), files, removed, held, fault));
    if (auto committed = txn->commit(); !committed) {
        // A commit that reports a failure may still have reached the disk: once the transaction
        // is surely over, the marker decides.
        txn.reset();
        if (!restore_committed(db, journal))
            return unexpected(BackendError::from_db(committed.error().text()));
    }

    replaced.cert_count = facts->cert_count;
    replaced.provider_count = facts->provider_count;
    replaced.missing_files = count_certs_without_files(*records, payload);
    return replaced;
}

bool is_local_only_setting(std::string_view key)
{
    return key == "auto_renew" || key == "last_check_at" || key == "run_at_login" || key == k_import_marker_key ||
           key.starts_with("updater.");
}

std::uint64_t count_certs_without_files(const std::vector<CertificateRecord>& records, const BackupPayload& payload)
{
    // The rows' names are in their normal form by now; the bundles' are compared in theirs.
    std::set<std::string> carried;
    for (const auto& bundle : payload.certs)
        carried.insert(imported_bundle_name(bundle.domain).value_or(bundle.domain));
    std::uint64_t missing = 0;
    for (const auto& record : records) {
        if (!carried.contains(bundle_name(record.domain, acme_directory_of(record.directory))))
            ++missing;
    }
    return missing;
}


}  // namespace ombri
