#include "backup/export.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "backup/bundle_names.hpp"
#include "backup/container.hpp"
#include "backup/errors.hpp"
#include "backup/job_gate.hpp"
#include "backup/payload.hpp"
#include "common/base64.hpp"
#include "common/time_format.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "logs/logger.hpp"
#include "platform/host_name.hpp"
#include "runtime/step_hook.hpp"
#include "storage/certificates.hpp"
#include "storage/providers.hpp"
#include "storage/settings.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

StepHook<ExportStep> g_step_hook;

void sort_unique(std::vector<std::string>& names)
{
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

struct ExportRows {
    std::vector<std::string> bundle_names;
    std::vector<std::string> secret_names;
    std::int64_t db_version = 0;
    // The rows that cannot be read, which the snapshot leaves out, and what is said of them.
    std::vector<std::int64_t> left_out_certificates;
    std::vector<std::int64_t> left_out_providers;
    std::vector<std::string> left_out;
};

// The certificate directories and the secrets that go into the backup, read from the rows under
// the database lock the caller holds.
Result<ExportRows> read_export_rows(Database& db)
{
    std::vector<UnreadableCertificate> bad_certs;
    auto certs = list_certificate_records(db, &bad_certs);
    if (!certs)
        return unexpected(BackendError::from_db(certs.error().text()));
    std::vector<UnreadableProvider> bad_providers;
    auto providers = list_provider_records(db, &bad_providers);
    if (!providers)
        return unexpected(BackendError::from_db(providers.error().text()));
    std::string contact_email = get_setting_text(db, "contact_email");
    auto version = db.prepare("PRAGMA user_version");
    if (!version)
        return unexpected(BackendError::from_db(version.error().text()));
    auto user_version = version->single_i64();
    if (!user_version)
        return unexpected(BackendError::from_db(user_version.error().text()));

    ExportRows rows;
    rows.db_version = *user_version;
    for (const auto& bad : bad_certs) {
        rows.left_out_certificates.push_back(bad.id);
        rows.left_out.push_back(bad.domain ? fmt::format("证书记录 {}（{}）无法读取，未放入备份", bad.id,
                                                         utf8::to_lossy(*bad.domain))
                                           : fmt::format("证书记录 {} 无法读取，未放入备份", bad.id));
    }
    for (const auto& bad : bad_providers) {
        rows.left_out_providers.push_back(bad.id);
        rows.left_out.push_back(fmt::format("DNS 服务商记录 {} 无法读取，未放入备份", bad.id));
    }
    for (const auto& provider : *providers)
        rows.secret_names.push_back(provider.secret_ref);
    for (const auto& cert : *certs) {
        rows.bundle_names.push_back(bundle_name(cert.domain, acme_directory_of(cert.directory)));
        const std::string& email =
            cert.contact_email && !cert.contact_email->empty() ? *cert.contact_email : contact_email;
        if (email.empty())
            continue;
        const std::string trimmed = utf8::is_valid(email) ? std::string(utf8::trim_white_space(email)) : email;
        rows.secret_names.push_back("acme_account:" + cert.directory + ":" + trimmed);
    }
    sort_unique(rows.bundle_names);
    sort_unique(rows.secret_names);
    return rows;
}

// The regular files of one certificate directory (not its sub-directories, not the
// files of writes in progress, not one whose name the import refuses), sorted by name. None
// when the directory is missing.
Result<std::optional<CertBundle>> read_bundle(const fs::path& certs_dir, const std::string& name)
{
    auto dir = OMBRI_TRY(cert_dir_for_bundle(certs_dir, name));
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        log_warn("backup: 证书目录不存在，跳过 {}", name);
        return std::optional<CertBundle>();
    }
    CertBundle bundle{name, {}};
    fs::directory_iterator it(dir, ec);
    if (ec)
        return unexpected(backup_os_error("读取证书目录失败", ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return unexpected(backup_os_error("读取证书目录失败", ec));
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec))
            continue;
        // A name that is not UTF-8 has no exact form in the backup's text: its lossy form would
        // come back as another file beside the original, and two such names would be one.
        if (!utf8::is_valid(it->path().filename().native())) {
            log_warn("backup: 文件名不是 UTF-8，无法原样放入备份，跳过 {}", path_text(it->path()));
            continue;
        }
        std::string file_name = it->path().filename().native();
        if (is_write_in_progress_name(file_name))
            continue;
        // A name the import refuses (":", "\" or ".." in it, which file names here may hold)
        // would make the whole backup one that cannot be brought back: that file stays out.
        if (!is_bundle_file_name(file_name)) {
            log_warn("backup: 文件名无法放入备份，跳过 {}", path_text(it->path()));
            continue;
        }
        auto bytes = platform::read_whole_file(it->path());
        if (!bytes)
            return unexpected(backup_os_error("读取证书文件失败", bytes.error()));
        bundle.files.push_back(CertFile{std::move(file_name), base64_encode(*bytes)});
    }
    if (ec)
        return unexpected(backup_os_error("读取证书目录失败", ec));
    std::stable_sort(bundle.files.begin(), bundle.files.end(),
                     [](const CertFile& a, const CertFile& b) { return a.name < b.name; });
    return std::optional<CertBundle>(std::move(bundle));
}

// The file holds every key of the program, guarded only by its pass phrase: no one else on the
// machine may read it, nor its temporary file while it is written. It is moved to a name that is
// still free at that moment: a file that took the picked name meanwhile is never replaced, the
// next free name is taken instead.
Result<fs::path> write_new_backup_file(const fs::path& destination, const std::string& stem, std::string_view bytes)
{
    const std::string extension = "." + std::string(k_backup_extension);
    fs::path target = unused_path(destination, stem, extension);
    fs::path temp = target;
    temp += ".tmp";
    std::error_code ec;
    if (auto written = platform::write_file_synced(temp, bytes, platform::FileAccess::owner_only); !written) {
        fs::remove(temp, ec);
        return unexpected(backup_os_error("写入文件失败", written.error()));
    }
    g_step_hook.reach(ExportStep::temp_written);
    for (;;) {
        auto moved = platform::move_file_no_replace(temp, target);
        if (moved) {
            g_step_hook.reach(ExportStep::moved);
            return target;
        }
        if (moved.error() != std::errc::file_exists) {
            fs::remove(temp, ec);
            return unexpected(backup_os_error("保存文件失败", moved.error()));
        }
        target = unused_path(destination, stem, extension);
    }
}

DbResult<void> delete_rows(Database& copy, std::string_view table, const std::vector<std::int64_t>& ids)
{
    for (std::int64_t id : ids) {
        auto stmt = OMBRI_TRY(copy.prepare("DELETE FROM " + std::string(table) + " WHERE id=?1"));
        if (auto bound = stmt.bind(1, id); !bound)
            return bound;
        if (auto ran = stmt.run(); !ran)
            return ran;
    }
    return {};
}

// Every release's import reads each setting as text: one that is not (a BLOB, text that is not
// UTF-8) would make the backup one that restores nowhere. It goes in as what it reads as here,
// its key's default; a row without a default or whose key cannot be read stays out.
DbResult<void> write_settings_as_read(Database& copy)
{
    auto stmt = OMBRI_TRY(copy.prepare("SELECT rowid, key, value FROM settings"));
    struct Unreadable {
        std::int64_t rowid = 0;
        std::optional<std::string> fallback;
    };
    std::vector<Unreadable> unreadable;
    for (;;) {
        auto row = OMBRI_TRY(stmt.step());
        if (!row)
            break;
        auto key = stmt.column_text(1);
        if (key && stmt.column_text_view(2))
            continue;
        Unreadable bad{stmt.column_i64(0).value_or(0), std::nullopt};
        if (key) {
            if (auto fallback = default_setting_value(*key))
                bad.fallback = std::string(*fallback);
        }
        log_warn("backup: 设置 {} 无法读取，{}", key ? *key : std::string("（名称无法读取）"),
                 bad.fallback ? "以其默认值放入备份" : "未放入备份");
        unreadable.push_back(std::move(bad));
    }
    for (const auto& bad : unreadable) {
        auto change = OMBRI_TRY(copy.prepare(bad.fallback ? "UPDATE settings SET value=?2 WHERE rowid=?1"
                                                          : "DELETE FROM settings WHERE rowid=?1"));
        if (auto bound = change.bind(1, bad.rowid); !bound)
            return bound;
        if (bad.fallback) {
            if (auto bound = change.bind(2, *bad.fallback); !bound)
                return bound;
        }
        if (auto ran = change.run(); !ran)
            return ran;
    }
    return {};
}

// The TXT records this machine still has to remove and the orders whose certificate it still has
// to fetch (their keys stay in its vault) are its own business: they, and every trace of them in
// the snapshot's free pages and counters, stay out of the backup. (The safety copy of an import, a
// snapshot too, keeps them: it is this machine's state from before.) So do the rows that cannot be
// read, and every setting goes in as it reads.
Result<void> prepare_snapshot_copy(const fs::path& snapshot, const ExportRows& rows)
{
    auto copy = Database::open(snapshot);
    DbResult<void> done = copy ? copy->execute_script("DROP TABLE IF EXISTS txt_cleanups;"
                                                      "DELETE FROM sqlite_sequence WHERE name = 'txt_cleanups';"
                                                      "DROP TABLE IF EXISTS kept_orders;"
                                                      "DELETE FROM sqlite_sequence WHERE name = 'kept_orders';")
                               : DbResult<void>(unexpected(copy.error()));
    if (done)
        done = delete_rows(*copy, "certificates", rows.left_out_certificates);
    if (done)
        done = delete_rows(*copy, "dns_providers", rows.left_out_providers);
    // A certificate of a provider left out keeps its row, without the provider it can no longer
    // name: every import refuses a row that names a provider not in the backup.
    for (std::int64_t id : rows.left_out_providers) {
        if (!done)
            break;
        auto stmt = copy->prepare("UPDATE certificates SET provider_id=NULL WHERE provider_id=?1");
        done = stmt ? stmt->bind(1, id) : DbResult<void>(unexpected(stmt.error()));
        if (done)
            done = stmt->run();
    }
    if (done)
        done = write_settings_as_read(*copy);
    if (done)
        done = copy->execute("VACUUM");
    if (!done)
        return unexpected(backup_error("数据库快照失败").with_detail(done.error().text()));
    return {};
}

}  // namespace

ExportStepHook set_export_step_hook(ExportStepHook hook)
{
    return g_step_hook.set(std::move(hook));
}

std::string source_host_name()
{
    std::string name = platform::host_name();
    return utf8::is_valid(name) ? name : std::string();
}

Result<fs::path> export_backup(AppState& state, std::string_view passphrase, const fs::path& destination,
                               const fs::path& temp_dir, std::vector<std::string>* left_out)
{
    OMBRI_TRY(check_backup_passphrase(passphrase));
    // Jobs go on: what they change is read whole or not at all (below).
    auto hold = OMBRI_TRY(hold_off_imports(state));

    BackupPayload payload;
    ExportRows rows;
    {
        auto staging = OMBRI_TRY(PrivateTempDir::create(temp_dir, "ombri-backup-"));
        const fs::path snapshot = staging.path() / ("ombri-backup-" + uuid_v4() + ".db");
        {
            // One hold of the database lock from the rows to the last folder: a job puts a
            // certificate's files in place and writes its row under it, so every folder is read
            // as the snapshot's row has it, its chain with its own key and cert.pfx.
            auto db = state.db()->lock();
            // The files of a change that an earlier run left unfinished are not what the rows say.
            OMBRI_TRY(settle_certificate_folders(*db, state.certs_dir()));
            auto read = OMBRI_TRY(read_export_rows(*db));
            rows = std::move(read);
            OMBRI_TRY(snapshot_locked_database(*db, snapshot));
            for (const auto& name : rows.bundle_names) {
                auto bundle = OMBRI_TRY(read_bundle(state.certs_dir(), name));
                if (bundle)
                    payload.certs.push_back(std::move(*bundle));
            }
        }
        // On the copy alone, after the lock: the live database keeps them.
        OMBRI_TRY(prepare_snapshot_copy(snapshot, rows));
        auto bytes = platform::read_whole_file(snapshot);
        if (!bytes)
            return unexpected(backup_os_error("读取数据库快照失败", bytes.error()));
        payload.db = base64_encode(*bytes);
    }

    auto secrets_read = OMBRI_TRY(state.secrets()->get_secrets(rows.secret_names));
    for (std::size_t i = 0; i < rows.secret_names.size(); ++i) {
        const auto& secret = secrets_read[i];
        if (!secret) {
            log_warn("backup: 密钥不存在，跳过 {}", rows.secret_names[i]);
            continue;
        }
        payload.secrets.push_back(SecretEntry{rows.secret_names[i], std::string(secret->view())});
    }

    payload.format = std::string(k_backup_format);
    payload.format_version = k_backup_format_version;
    payload.app_version = OMBRI_VERSION;
    payload.created_at = format_rfc3339_local(system_now());
    payload.source_host = source_host_name();
    payload.db_version = rows.db_version;
    std::string plain = serialize_backup_payload(payload);
    SecretBytes plain_bytes(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    const std::size_t bundles = payload.certs.size();
    const std::size_t secrets = payload.secrets.size();
    for (auto& entry : payload.secrets)
        OPENSSL_cleanse(entry.value.data(), entry.value.size());
    payload = BackupPayload{};

    // The import takes no file above this size, so such a backup could never be restored.
    if (k_backup_header_size + plain_bytes.size() > k_max_backup_file_size)
        return unexpected(backup_error("备份内容超过 64 MiB，无法再导入，已停止导出")
                              .with_detail(fmt::format("{} bytes", k_backup_header_size + plain_bytes.size())));

    auto sealed = OMBRI_TRY(seal_backup(passphrase, plain_bytes.bytes()));

    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec)
        return unexpected(backup_os_error("无法创建导出目录", ec));
    const std::string stem = "Ombri-backup-" + format_local_compact(system_now());
    auto bytes = std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size());
    auto written = OMBRI_TRY(write_new_backup_file(destination, stem, bytes));
    const fs::path target = std::move(written);

    log_info("backup: 已导出 {} 张证书、{} 条密钥到 {}", bundles, secrets, path_text(target));
    for (const auto& text : rows.left_out)
        log_warn("backup: {}", text);
    if (left_out)
        *left_out = std::move(rows.left_out);
    return target;
}

}  // namespace ombri
