#include "backup/restore.hpp"

#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "backup/bundle_names.hpp"
#include "backup/errors.hpp"
#include "backup/export.hpp"
#include "common/base64.hpp"
#include "common/secret_bytes.hpp"
#include "common/time_format.hpp"
#include "logs/logger.hpp"
#include "platform/durable_file.hpp"
#include "storage/database.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

Result<void> run_fault(const RestoreFault& fault, RestoreStep step)
{
    return fault ? fault(step) : Result<void>{};
}

// One certificate file of the backup on its way to its target.
struct PlannedFile {
    fs::path target;
    fs::path temp;
    std::string bytes;
    // The target's content before the restore, to put back when a later step fails.
    std::optional<std::string> previous;
    platform::FileAccess access = platform::FileAccess::default_access;
    bool staged = false;
    bool moved = false;
};

struct PreviousSecret {
    std::string key;
    std::optional<SecretBytes> value;
};

// What the restore has changed so far, and how to take it back.
class Undo {
public:
    std::vector<PlannedFile> files;
    std::vector<fs::path> created_dirs;  // outermost first
    std::map<std::string, std::optional<SecretBytes>> previous_secrets;
    bool secrets_written = false;

    void files_back()
    {
        std::error_code ignored;
        for (auto& file : files) {
            if (file.moved) {
                if (file.previous) {
                    if (auto put = write_file_atomic(file.target, *file.previous, file.access); !put)
                        log_error("backup: 无法恢复文件 {}: {}", path_text(file.target), put.error().to_text());
                } else {
                    fs::remove(file.target, ignored);
                }
            } else if (file.staged) {
                fs::remove(file.temp, ignored);
            }
            file.moved = file.staged = false;
        }
        for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it)
            fs::remove(*it, ignored);  // only when empty: nothing else is ever removed
        created_dirs.clear();
    }

    void secrets_back(SecretStore& vault)
    {
        if (!secrets_written)
            return;
        std::vector<SecretStore::SecretChange> changes;
        for (const auto& [key, previous] : previous_secrets)
            changes.emplace_back(key, previous ? std::optional<std::string>(previous->view()) : std::nullopt);
        if (auto put = vault.update_secrets(changes); !put)
            log_error("backup: 无法恢复密钥: {}", put.error().to_text());
        secrets_written = false;
    }
};

// The first two columns of a row, both texts.
DbResult<std::pair<std::string, std::string>> read_text_pair(const Statement& row)
{
    auto first = row.column_text(0);
    if (!first)
        return unexpected(std::move(first).error());
    auto second = row.column_text(1);
    if (!second)
        return unexpected(std::move(second).error());
    return std::pair(std::move(*first), std::move(*second));
}

// The snapshot, read on a connection of its own before anything changes: its version and
// that every certificate row names a directory inside the certificates directory.
Result<void> check_snapshot(const fs::path& import_db, const fs::path& certs_dir)
{
    auto db = Database::open(import_db, OpenMode::ReadOnly);
    if (!db)
        return unexpected(backup_error("无法读取备份包内的数据库").with_detail(db.error().text()));
    auto readable = db->execute("SELECT count(*) FROM sqlite_schema");
    if (!readable)
        return unexpected(backup_error("无法读取备份包内的数据库").with_detail(readable.error().text()));
    auto version_stmt = db->prepare("PRAGMA user_version");
    auto version = version_stmt ? version_stmt->single_i64() : DbResult<std::int64_t>(unexpected(version_stmt.error()));
    if (!version)
        return unexpected(backup_error("无法识别备份包的数据库版本").with_detail(version.error().text()));
    if (*version > 3)
        return unexpected(backup_error("备份包由更高版本的应用生成，请先升级本应用"));

    auto rows = db->prepare("SELECT domain, directory FROM certificates");
    if (!rows)
        return unexpected(BackendError::from_db(rows.error().text()));
    auto names = read_all_rows(*rows, read_text_pair);
    if (!names)
        return unexpected(BackendError::from_db(names.error().text()));
    for (const auto& [domain, directory] : *names) {
        if (auto dir = cert_dir_for_row(certs_dir, domain, directory); !dir)
            return unexpected(std::move(dir).error());
    }
    return {};
}

// Every bundle's directory and file names and every file's Base64, before anything changes.
// A later file of the same target replaces an earlier one, as writing them in order would.
Result<std::vector<PlannedFile>> plan_files(const fs::path& certs_dir, const BackupPayload& payload)
{
    std::vector<PlannedFile> files;
    std::map<fs::path, std::size_t> by_target;
    for (const auto& bundle : payload.certs) {
        auto dir = cert_dir_for_bundle(certs_dir, bundle.domain);
        if (!dir)
            return unexpected(std::move(dir).error());
        for (const auto& file : bundle.files) {
            if (!is_plain_name(file.name))
                return unexpected(illegal_backup_name());
            auto bytes = base64_decode(file.data);
            if (!bytes)
                return unexpected(backup_error("备份包内的证书文件已损坏")
                                      .with_detail(fmt::format("invalid Base64 in {} of {}", file.name, bundle.domain)));
            PlannedFile planned;
            planned.target = *dir / fs::u8path(file.name);
            planned.temp = planned.target;
            planned.temp += ".tmp";
            planned.bytes.assign(bytes->begin(), bytes->end());
            // Keys and key containers stay readable by the user alone, as when they were issued.
            if (file.name == k_privkey_file || file.name == k_pfx_file)
                planned.access = platform::FileAccess::owner_only;
            if (auto it = by_target.find(planned.target); it != by_target.end()) {
                files[it->second] = std::move(planned);
            } else {
                by_target.emplace(planned.target, files.size());
                files.push_back(std::move(planned));
            }
        }
    }
    return files;
}

Result<void> read_previous_files(std::vector<PlannedFile>& files)
{
    for (auto& file : files) {
        std::error_code ec;
        if (!fs::is_regular_file(file.target, ec))
            continue;
        std::string bytes;
        std::FILE* in = std::fopen(file.target.c_str(), "rb");
        if (!in)
            return unexpected(backup_os_error("读取证书文件失败", std::error_code(errno, std::system_category())));
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            bytes.append(buffer, n);
        const bool failed = std::ferror(in);
        std::fclose(in);
        if (failed)
            return unexpected(backup_error("读取证书文件失败").with_detail(path_text(file.target)));
        file.previous = std::move(bytes);
    }
    return {};
}

Result<void> read_previous_secrets(SecretStore& vault, const BackupPayload& payload, Undo& undo)
{
    std::vector<std::string> names;
    for (const auto& entry : payload.secrets)
        names.push_back(entry.key);
    auto values = vault.get_secrets(names);
    if (!values)
        return unexpected(std::move(values).error());
    for (std::size_t i = 0; i < names.size(); ++i)
        undo.previous_secrets.try_emplace(names[i], std::move((*values)[i]));
    return {};
}

// A new directory for every import: a second import within the same second gets "-2".
Result<fs::path> create_safety_dir(const fs::path& data_dir)
{
    const std::string stem = "pre-import-" + format_local_compact(system_now());
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec)
        return unexpected(backup_os_error("无法创建备份目录", ec));
    for (int n = 1;; ++n) {
        fs::path dir = data_dir / (n == 1 ? stem : stem + "-" + std::to_string(n));
        if (fs::create_directory(dir, ec))
            return dir;
        if (ec)
            return unexpected(backup_os_error("无法创建备份目录", ec));
    }
}

Result<fs::path> make_safety_copy(AppState& state)
{
    auto dir = create_safety_dir(state.data_dir());
    if (!dir)
        return dir;
    if (auto copied = snapshot_database(*state.db(), *dir / "ssl_cert.db"); !copied)
        return unexpected(std::move(copied).error());
    if (auto copied = copy_dir_recursive(state.certs_dir(), *dir / "certs"); !copied)
        return unexpected(std::move(copied).error());
    std::error_code ec;
    const fs::path& vault = state.secrets()->path();
    if (fs::is_regular_file(vault, ec))
        fs::copy_file(vault, *dir / vault.filename(), fs::copy_options::overwrite_existing, ec);
    log_info("backup: 导入前已备份当前数据到 {}", path_text(*dir));
    return dir;
}

// The directories from `certs_dir` down to `dir` that do not exist yet, outermost first.
std::vector<fs::path> missing_dirs(const fs::path& certs_dir, const fs::path& dir)
{
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.insert(missing.begin(), p);
        if (p == certs_dir)
            break;
    }
    return missing;
}

Result<void> stage_files(const fs::path& certs_dir, Undo& undo)
{
    for (auto& file : undo.files) {
        const fs::path dir = file.target.parent_path();
        auto missing = missing_dirs(certs_dir, dir);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return unexpected(backup_os_error("无法创建证书目录", ec));
        undo.created_dirs.insert(undo.created_dirs.end(), missing.begin(), missing.end());
        file.staged = true;
        if (auto written = platform::write_file_unsynced(file.temp, file.bytes, file.access); !written)
            return unexpected(backup_os_error("写入文件失败", written.error()));
    }
    // One flush for all of them: thousands of files flushed one by one take many seconds.
    if (!undo.files.empty()) {
        if (auto synced = platform::sync_file_system(certs_dir); !synced)
            return unexpected(backup_os_error("写入文件失败", synced.error()));
    }
    return {};
}

// All secrets in one rewrite of the vault: later entries of one name win, as in order.
Result<void> write_secrets(SecretStore& vault, const BackupPayload& payload, Undo& undo, const RestoreFault& fault)
{
    std::vector<SecretStore::SecretChange> changes;
    for (const auto& entry : payload.secrets)
        changes.emplace_back(entry.key, entry.value);
    if (changes.empty())
        return {};
    if (auto set = vault.update_secrets(changes); !set)
        return set;
    undo.secrets_written = true;
    return run_fault(fault, RestoreStep::secrets_written);
}

Result<void> move_files(Undo& undo, const RestoreFault& fault)
{
    for (auto& file : undo.files) {
        std::error_code ec;
        fs::rename(file.temp, file.target, ec);
        if (ec)
            return unexpected(backup_os_error("保存文件失败", ec));
        file.staged = false;
        file.moved = true;
        if (auto failed = run_fault(fault, RestoreStep::file_moved); !failed)
            return failed;
    }
    return {};
}

DbResult<void> run_bound(Database& db, std::string_view sql, std::string_view a, std::string_view b)
{
    auto stmt = db.prepare(sql);
    if (!stmt)
        return unexpected(std::move(stmt).error());
    if (auto bound = stmt->bind(1, a); !bound)
        return bound;
    if (auto bound = stmt->bind(2, b); !bound)
        return bound;
    return stmt->run();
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
        auto stmt = db.prepare(sql);
        if (!stmt)
            return unexpected(std::move(stmt).error());
        auto count = stmt->single_i64();
        if (!count)
            return unexpected(std::move(count).error());
        *out = *count;
    }
    auto stmt = db.prepare("SELECT key, value FROM bak.settings");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    auto pairs = read_all_rows(*stmt, read_text_pair);
    if (!pairs)
        return unexpected(std::move(pairs).error());
    facts.settings = std::move(*pairs);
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

// Every restored row points at its files under this machine's certificates directory.
Result<void> rewrite_cert_paths(Database& db, const fs::path& certs_dir)
{
    auto select = db.prepare("SELECT id, domain, directory FROM certificates");
    if (!select)
        return unexpected(BackendError::from_db(select.error().text()));
    struct Row {
        std::int64_t id;
        std::string domain;
        std::string directory;
    };
    auto rows = read_all_rows(*select, [](const Statement& row) -> DbResult<Row> {
        auto id = row.column_i64(0);
        auto domain = row.column_text(1);
        auto directory = row.column_text(2);
        if (!id)
            return unexpected(std::move(id).error());
        if (!domain)
            return unexpected(std::move(domain).error());
        if (!directory)
            return unexpected(std::move(directory).error());
        return Row{*id, std::move(*domain), std::move(*directory)};
    });
    if (!rows)
        return unexpected(BackendError::from_db(rows.error().text()));
    for (const auto& row : *rows) {
        auto dir = cert_dir_for_row(certs_dir, row.domain, row.directory);
        if (!dir)
            return unexpected(std::move(dir).error());
        auto update = db.prepare("UPDATE certificates SET cert_chain_path=?1, private_key_path=?2 WHERE id=?3");
        if (!update)
            return unexpected(BackendError::from_db(update.error().text()));
        DbResult<void> done = update->bind(1, path_text(*dir / k_fullchain_file));
        if (done)
            done = update->bind(2, path_text(*dir / k_privkey_file));
        if (done)
            done = update->bind(3, row.id);
        if (done)
            done = update->run();
        if (!done)
            return unexpected(BackendError::from_db(done.error().text()));
    }
    return {};
}

// The transaction, with the database lock held and `bak` attached. The secrets and the files
// are changed before the commit, so that a failure of either rolls the tables back as well.
Result<ImportResult> replace_state(AppState& state, Database& db, const BackupPayload& payload, Undo& undo,
                                   const RestoreFault& fault)
{
    auto version_stmt = db.prepare("PRAGMA bak.user_version");
    auto version = version_stmt ? version_stmt->single_i64() : DbResult<std::int64_t>(unexpected(version_stmt.error()));
    if (!version)
        return unexpected(backup_error("无法识别备份包的数据库版本").with_detail(version.error().text()));
    if (*version > 3)
        return unexpected(backup_error("备份包由更高版本的应用生成，请先升级本应用"));
    auto facts = read_snapshot_facts(db);
    if (!facts)
        return unexpected(BackendError::from_db(facts.error().text()));

    auto txn = Transaction::begin(db);
    if (!txn)
        return unexpected(BackendError::from_db(txn.error().text()));
    for (std::string_view sql : k_copy_statements) {
        if (auto ran = db.execute(sql); !ran)
            return unexpected(BackendError::from_db(ran.error().text()));
    }
    // A row that was renewing when the backup was made has no job here to end it.
    auto repaired = repair_interrupted_renewals(db);
    if (!repaired)
        return unexpected(BackendError::from_db(repaired.error().text()));
    if (*repaired > 0)
        log_warn("backup: 已将 {} 张续期中断的证书恢复为 issued", *repaired);
    if (auto rewritten = rewrite_cert_paths(db, state.certs_dir()); !rewritten)
        return unexpected(std::move(rewritten).error());
    for (const auto& [key, value] : facts->settings) {
        if (is_local_only_setting(key))
            continue;
        auto put = run_bound(db,
                             "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
                             "ON CONFLICT(key) DO UPDATE SET value=?2, updated_at=datetime('now')",
                             key, value);
        if (!put)
            return unexpected(BackendError::from_db(put.error().text()));
    }
    if (auto off = db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('auto_renew', 'false', "
                              "datetime('now')) ON CONFLICT(key) DO UPDATE SET value='false', "
                              "updated_at=datetime('now')");
        !off)
        return unexpected(BackendError::from_db(off.error().text()));
    auto records = list_certificate_records(db);
    if (!records)
        return unexpected(BackendError::from_db(records.error().text()));
    if (auto failed = run_fault(fault, RestoreStep::database_replaced); !failed)
        return unexpected(std::move(failed).error());

    if (auto written = write_secrets(*state.secrets(), payload, undo, fault); !written) {
        undo.secrets_back(*state.secrets());
        return unexpected(std::move(written).error());
    }
    if (auto moved = move_files(undo, fault); !moved) {
        undo.files_back();
        undo.secrets_back(*state.secrets());
        return unexpected(std::move(moved).error());
    }
    // The moves made durable together; a flush that fails weakens only that, not the restore.
    if (!undo.files.empty())
        (void)platform::sync_file_system(state.certs_dir());
    if (auto committed = txn->commit(); !committed) {
        undo.files_back();
        undo.secrets_back(*state.secrets());
        return unexpected(BackendError::from_db(committed.error().text()));
    }

    ImportResult result;
    result.cert_count = facts->cert_count;
    result.provider_count = facts->provider_count;
    result.secret_count = payload.secrets.size();
    result.missing_files = count_certs_without_files(*records, payload);
    result.created_at = payload.created_at;
    result.source_host = payload.source_host;
    return result;
}

}  // namespace

json::Json to_json(const ImportResult& result)
{
    json::Json out = json::Json::object();
    out["certCount"] = result.cert_count;
    out["providerCount"] = result.provider_count;
    out["secretCount"] = result.secret_count;
    out["missingFiles"] = result.missing_files;
    out["createdAt"] = result.created_at;
    out["sourceHost"] = result.source_host;
    out["safetyDir"] = result.safety_dir;
    return out;
}

bool is_local_only_setting(std::string_view key)
{
    return key == "auto_renew" || key == "last_check_at" || key == "run_at_login" || key.starts_with("updater.");
}

std::uint64_t count_certs_without_files(const std::vector<CertificateRecord>& records, const BackupPayload& payload)
{
    std::uint64_t missing = 0;
    for (const auto& record : records) {
        const std::string name = bundle_name(record.domain, acme_directory_of(record.directory));
        bool found = false;
        for (const auto& bundle : payload.certs)
            found = found || bundle.domain == name;
        if (!found)
            ++missing;
    }
    return missing;
}

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    if (!fs::is_directory(source, ec))
        return {};
    fs::create_directories(target, ec);
    if (ec)
        return unexpected(backup_os_error("无法创建备份目录", ec));
    fs::directory_iterator it(source, ec);
    if (ec)
        return unexpected(backup_os_error("读取证书目录失败", ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return unexpected(backup_os_error("读取证书目录失败", ec));
        const fs::path to = target / it->path().filename();
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
            if (auto copied = copy_dir_recursive(it->path(), to); !copied)
                return copied;
            continue;
        }
        std::error_code copy_ec;
        fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, copy_ec);
        if (copy_ec)
            return unexpected(backup_os_error("复制文件失败", copy_ec));
    }
    if (ec)
        return unexpected(backup_os_error("读取证书目录失败", ec));
    return {};
}

Result<ImportResult> restore_backup(AppState& state, const fs::path& import_db, const BackupPayload& payload,
                                    const RestoreFault& fault)
{
    // Checks: nothing changes before all of them have passed.
    if (auto checked = check_snapshot(import_db, state.certs_dir()); !checked)
        return unexpected(std::move(checked).error());
    Undo undo;
    auto planned = plan_files(state.certs_dir(), payload);
    if (!planned)
        return unexpected(std::move(planned).error());
    undo.files = std::move(*planned);
    if (auto read = read_previous_files(undo.files); !read)
        return unexpected(std::move(read).error());
    if (auto read = read_previous_secrets(*state.secrets(), payload, undo); !read)
        return unexpected(std::move(read).error());

    auto safety_dir = make_safety_copy(state);
    if (!safety_dir)
        return unexpected(std::move(safety_dir).error());

    Result<void> staged = stage_files(state.certs_dir(), undo);
    if (staged)
        staged = run_fault(fault, RestoreStep::files_staged);
    if (!staged) {
        undo.files_back();
        return unexpected(std::move(staged).error());
    }

    Result<ImportResult> result = [&]() -> Result<ImportResult> {
        auto db = state.db()->lock();
        DbResult<void> attached;
        {
            // The path is a bound parameter, so no character of it can change the statement.
            auto attach = db->prepare("ATTACH DATABASE ?1 AS bak");
            attached = attach ? attach->bind(1, import_db.native()) : DbResult<void>(unexpected(attach.error()));
            if (attached)
                attached = attach->run();
        }
        if (!attached)
            return unexpected(backup_error("无法读取备份包内的数据库").with_detail(attached.error().text()));
        auto replaced = replace_state(state, *db, payload, undo, fault);
        // The transaction has ended (committed or rolled back) when replace_state returns.
        (void)db->execute("DETACH DATABASE bak");
        return replaced;
    }();
    if (!result) {
        undo.files_back();
        return result;
    }
    result->safety_dir = path_text(*safety_dir);
    log_info("backup: 导入完成，{} 张证书、{} 个 DNS 服务商、{} 条密钥", result->cert_count, result->provider_count,
             result->secret_count);
    return result;
}

}  // namespace ombri
