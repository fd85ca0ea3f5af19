#include "backup/restore.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "backup/bundle_names.hpp"
#include "backup/errors.hpp"
#include "backup/export.hpp"
#include "backup/job_gate.hpp"
#include "backup/restore_journal.hpp"
#include "cert/file_match.hpp"
#include "common/base64.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "logs/logger.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_systems.hpp"
#include "runtime/step_hook.hpp"
#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "storage/settings.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

StepHook<RestoreStep, Result<void>> g_step_hook;

Result<void> run_fault(const RestoreFault& fault, RestoreStep step)
{
    if (fault)
        return fault(step);
    return g_step_hook.reach(step);
}

// One certificate file of the backup on its way to its target.
struct PlannedFile {
    fs::path target;  // its name in the certificate folder
    fs::path place;   // where it is written: the target, or where the user's link of that name leads
    fs::path staged;  // beside the place (staged_path)
    const CertFile* source = nullptr;
    std::string_view bundle;
    bool existed = false;
    platform::FileAccess access = platform::FileAccess::owner_only;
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

DbResult<std::string> read_text(const Statement& row)
{
    return row.column_text(0);
}

// The secret names of a database's providers.
DbResult<std::vector<std::string>> provider_secret_refs(Database& db)
{
    auto rows = db.prepare("SELECT secret_ref FROM dns_providers");
    if (!rows)
        return unexpected(std::move(rows).error());
    return read_all_rows(*rows, read_text);
}

// The first N columns of a row, all texts.
template <std::size_t N>
DbResult<std::array<std::string, N>> texts_of(const Statement& row)
{
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        auto text = row.column_text(static_cast<int>(i));
        if (!text)
            return unexpected(std::move(text).error());
        out[i] = std::move(*text);
    }
    return out;
}

struct SnapshotRow {
    fs::path dir;  // the row's certificate folder
    std::string expires_at;
};

struct CheckedSnapshot {
    std::vector<std::string> secret_refs;  // of its providers
    std::vector<SnapshotRow> rows;
};

// The tables a snapshot may hold: the program's own, and SQLite's record of the AUTOINCREMENT
// counters and the planner's statistics.
constexpr std::string_view k_snapshot_tables[] = {"certificates",    "dns_providers", "settings",     "job_logs",
                                                  "notifications",   "txt_cleanups",  "sqlite_sequence",
                                                  "sqlite_stat1",    "sqlite_stat4"};
// The tables the restore reads.
constexpr std::string_view k_read_tables[] = {"certificates", "dns_providers", "settings"};

// Steps of SQLite's virtual machine per byte of the snapshot that its checks and reads may take:
// reading a plain table takes a few per row, and a row takes more bytes than that.
constexpr std::uint64_t k_work_per_byte = 16;
constexpr std::uint64_t k_base_work = 1'000'000;

BackendError hostile_snapshot(std::string detail)
{
    return backup_error("备份包内的数据库结构异常，无法导入").with_detail(std::move(detail));
}

// What a backup holds (a copy the export made of the program's database) is its tables and their
// indexes alone. A view or a trigger, a virtual table or a column computed on reading is refused
// before any row is read: in a file made to look like a backup it could make the reads run for
// ever or on the restore's statements.
Result<void> check_snapshot_schema(Database& db)
{
    // A view's or a trigger's root page is 0, and so is a virtual table's: none is stored.
    auto objects =
        db.prepare("SELECT type, name, tbl_name, CAST(coalesce(rootpage, 0) AS TEXT) FROM sqlite_schema");
    if (!objects)
        return unexpected(backup_error("无法读取备份包内的数据库").with_detail(objects.error().text()));
    auto listed = read_all_rows(*objects, texts_of<4>);
    if (!listed)
        return unexpected(backup_error("无法读取备份包内的数据库").with_detail(listed.error().text()));
    auto known = [](const std::string& name) {
        return std::find(std::begin(k_snapshot_tables), std::end(k_snapshot_tables), name) != std::end(k_snapshot_tables);
    };
    for (const auto& [type, name, table, root] : *listed) {
        const bool stored = root != "0";
        const bool fits = (type == "table" && name == table && known(name) && stored) ||
                          (type == "index" && known(table) && stored);
        if (!fits)
            return unexpected(hostile_snapshot(fmt::format("{} {}", type, name)));
    }
    for (std::string_view table : k_read_tables) {
        auto computed = db.prepare("SELECT count(*) FROM pragma_table_xinfo(?1) WHERE hidden != 0");
        DbResult<void> bound = computed ? computed->bind(1, table) : DbResult<void>(unexpected(computed.error()));
        DbResult<std::int64_t> count = bound ? computed->single_i64() : DbResult<std::int64_t>(unexpected(bound.error()));
        if (!count)
            return unexpected(hostile_snapshot(count.error().text()));
        if (*count > 0)
            return unexpected(hostile_snapshot(fmt::format("{}：含有计算得出的列", table)));
    }
    return {};
}

// The version and the rows of a snapshot whose structure is checked.
Result<CheckedSnapshot> read_snapshot(Database& db, const fs::path& certs_dir)
{
    auto version_stmt = db.prepare("PRAGMA user_version");
    auto version = version_stmt ? version_stmt->single_i64() : DbResult<std::int64_t>(unexpected(version_stmt.error()));
    if (!version)
        return unexpected(backup_error("无法识别备份包的数据库版本").with_detail(version.error().text()));
    if (*version > k_schema_version)
        return unexpected(backup_error("备份包由更高版本的应用生成，请先升级本应用"));

    auto rows = db.prepare("SELECT domain, directory, expires_at FROM certificates");
    if (!rows)
        return unexpected(BackendError::from_db(rows.error().text()));
    auto texts = read_all_rows(*rows, texts_of<3>);
    if (!texts)
        return unexpected(BackendError::from_db(texts.error().text()));
    CheckedSnapshot checked;
    for (auto& [domain, directory, expires_at] : *texts) {
        auto dir = cert_dir_for_row(certs_dir, domain, directory);
        if (!dir)
            return unexpected(std::move(dir).error());
        checked.rows.push_back({std::move(*dir), std::move(expires_at)});
    }
    auto refs = provider_secret_refs(db);
    if (!refs)
        return unexpected(BackendError::from_db(refs.error().text()));
    checked.secret_refs = std::move(*refs);
    return checked;
}

// The snapshot, read on a connection of its own before anything changes: its structure, its
// version, that every certificate row names a directory inside the certificates directory, the
// rows' folders and expiries, and the secret names of its providers. The work is bounded by the
// file's size; a snapshot that takes more is refused.
Result<CheckedSnapshot> check_snapshot(const fs::path& import_db, const fs::path& certs_dir)
{
    auto db = Database::open(import_db, OpenMode::ReadOnly);
    if (!db)
        return unexpected(backup_error("无法读取备份包内的数据库").with_detail(db.error().text()));
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(import_db, size_ec);
    db->limit_work(k_base_work + k_work_per_byte * (size_ec ? 0 : static_cast<std::uint64_t>(size)));
    if (auto checked = check_snapshot_schema(*db); !checked)
        return unexpected(std::move(checked).error());
    auto read = read_snapshot(*db, certs_dir);
    if (!read && db->work_limit_reached())
        return unexpected(hostile_snapshot("读取备份包内的数据库超出限度"));
    return read;
}

// Every bundle's directory and file names, before anything changes. A name of the program's
// own temporaries is refused, and so is a second file for one target (within a bundle, or from
// two bundle names of one folder, "*.a.test" and "_.a.test"): which of them the folder should
// hold is not for the import to guess, and the later one may be another certificate's key.
Result<std::vector<PlannedFile>> plan_files(const fs::path& certs_dir, const BackupPayload& payload)
{
    std::vector<PlannedFile> files;
    std::set<fs::path> targets;
    for (const auto& bundle : payload.certs) {
        auto dir = cert_dir_for_bundle(certs_dir, bundle.domain);
        if (!dir)
            return unexpected(std::move(dir).error());
        for (const auto& file : bundle.files) {
            if (!is_plain_name(file.name) || is_write_in_progress_name(file.name))
                return unexpected(illegal_backup_name());
            PlannedFile planned;
            planned.target = *dir / fs::u8path(file.name);
            planned.source = &file;
            planned.bundle = bundle.domain;
            if (!targets.insert(planned.target).second)
                return unexpected(illegal_backup_name());
            files.push_back(std::move(planned));
        }
    }
    return files;
}

bool is_here(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Where each file goes and how it may be read, before anything changes; read after a recovery,
// which may have put files back. A file that is there is replaced by one with its mode, owner,
// group and access list, where a link of the user's leads when it is one; a key and a key
// container never get others' bits. A new file is readable by the user alone unless it is one of
// the program's own public files: the backup carries no modes, and a file of the user's may be a
// key.
Result<void> locate_files(std::vector<PlannedFile>& files)
{
    std::set<fs::path> places;
    for (auto& file : files) {
        auto place = restored_place(file.target);
        if (!place)
            return unexpected(std::move(place).error());
        file.place = std::move(*place);
        file.staged = staged_path(file.place);
        file.existed = is_here(file.place);
        const fs::path name = file.target.filename();
        const bool secret = name == k_privkey_file || name == k_pfx_file;
        const bool public_file = name == k_fullchain_file || name == fs::u8path(k_readme_file);
        file.access = secret || (!file.existed && !public_file) ? platform::FileAccess::owner_only
                                                                : platform::FileAccess::default_access;
        // Two names linked to one file: which of the backup's files it should hold is not for the
        // import to guess.
        if (!places.insert(file.place).second)
            return unexpected(illegal_backup_name().with_detail(path_text(file.target)));
    }
    return {};
}

// What the import takes away goes aside under its own name, a link as the link (whatever it leads
// to stays as it is): only a folder or the like under that name is refused.
Result<void> check_removed_places(const std::vector<fs::path>& removed)
{
    for (const auto& path : removed) {
        if (auto plain = took_away_here(path); !plain)
            return plain;
    }
    return {};
}

// True when the folder's chain is that of one of the rows (its leaf ends when a row's
// certificate does) and its key, if any, is that leaf's.
bool files_are_the_rows(const fs::path& dir, const std::vector<std::string>& expiries)
{
    auto chain = platform::read_whole_file(dir / k_fullchain_file);
    if (!chain)
        return false;
    const auto leaf_end = leaf_not_after(*chain);
    const bool ends_as_a_row = leaf_end && std::any_of(expiries.begin(), expiries.end(), [&](const std::string& text) {
        auto stored = parse_rfc3339(text);
        return stored && unix_seconds(*stored) == *leaf_end;
    });
    if (!ends_as_a_row)
        return false;
    if (!is_here(dir / k_privkey_file))
        return true;
    auto key = platform::read_whole_file(dir / k_privkey_file);
    const bool fits = key && key_is_leafs(*chain, *key);
    if (key)
        OPENSSL_cleanse(key->data(), key->size());
    return fits;
}

// What of the certificate folders as they are would end up beside files of another certificate,
// taken away by the import (into the safety copy) so that a folder's files are one
// certificate's: the cert.pfx of a folder that gets a new chain without one, and the files of a
// folder that gets no chain when their leaf is no restored row's of that folder (its files then
// count as missing). A cert.pfx of the backup without its chain is not written either. Gives
// the files to take away; `files` loses the cert.pfx it does not write.
std::vector<fs::path> settle_folders(std::vector<PlannedFile>& files, const std::vector<SnapshotRow>& rows)
{
    std::set<fs::path> new_chains;
    for (const auto& file : files) {
        if (file.target.filename() == k_fullchain_file)
            new_chains.insert(file.target.parent_path());
    }
    std::erase_if(files, [&](const PlannedFile& file) {
        return file.target.filename() == k_pfx_file && !new_chains.contains(file.target.parent_path());
    });
    std::map<fs::path, std::set<std::string>> written;
    for (const auto& file : files)
        written[file.target.parent_path()].insert(file.target.filename().string());
    auto writes = [&](const fs::path& dir, std::string_view name) {
        auto it = written.find(dir);
        return it != written.end() && it->second.contains(std::string(name));
    };

    std::vector<fs::path> removed;
    for (const auto& [dir, names] : written) {
        if (names.contains(std::string(k_fullchain_file)) && !names.contains(std::string(k_pfx_file)) &&
            is_here(dir / k_pfx_file))
            removed.push_back(dir / k_pfx_file);
    }
    std::map<fs::path, std::vector<std::string>> expiries;
    for (const auto& row : rows)
        expiries[row.dir].push_back(row.expires_at);
    for (const auto& [dir, ends] : expiries) {
        if (writes(dir, k_fullchain_file) || !is_here(dir) || files_are_the_rows(dir, ends))
            continue;
        for (std::string_view name : {k_fullchain_file, k_privkey_file, k_pfx_file, k_readme_file}) {
            if (!writes(dir, name) && is_here(dir / fs::u8path(name)))
                removed.push_back(dir / fs::u8path(name));
        }
    }
    return removed;
}

// The text of `name` in `dir` once the import is done: the backup's file, else the one there now
// unless the import takes it away. None when the folder will hold none, and for a backup's file
// that does not decode (the staging refuses it).
std::optional<std::string> text_after_import(const fs::path& dir, std::string_view name,
                                             const std::map<fs::path, const PlannedFile*>& planned,
                                             const std::set<fs::path>& taken_away)
{
    const fs::path path = dir / fs::u8path(name);
    if (auto it = planned.find(path); it != planned.end()) {
        auto bytes = base64_decode(it->second->source->data);
        if (!bytes)
            return std::nullopt;
        std::string text(bytes->begin(), bytes->end());
        OPENSSL_cleanse(bytes->data(), bytes->size());
        return text;
    }
    if (taken_away.contains(path) || !is_here(path))
        return std::nullopt;
    auto text = platform::read_whole_file(path);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

// Before anything changes: every folder the import writes to is left with a key that is its
// chain's leaf's, so that no restored folder serves one certificate with another's key. A chain
// without a readable certificate has no leaf to hold a key against.
Result<void> check_restored_keys(const std::vector<PlannedFile>& files, const std::vector<fs::path>& removed)
{
    std::map<fs::path, const PlannedFile*> planned;
    std::map<fs::path, std::string_view> folders;
    for (const auto& file : files) {
        planned.emplace(file.target, &file);
        folders.emplace(file.target.parent_path(), file.bundle);
    }
    const std::set<fs::path> taken_away(removed.begin(), removed.end());
    for (const auto& [dir, bundle] : folders) {
        const auto chain = text_after_import(dir, k_fullchain_file, planned, taken_away);
        auto key = text_after_import(dir, k_privkey_file, planned, taken_away);
        const bool fits = !chain || !key || !leaf_not_after(*chain) || key_is_leafs(*chain, *key);
        if (key)
            OPENSSL_cleanse(key->data(), key->size());
        if (!fits)
            return unexpected(backup_error("备份包内的私钥与证书不匹配")
                                  .with_detail(fmt::format("{}：{} 不是 {} 中证书的私钥", bundle, k_privkey_file,
                                                           k_fullchain_file)));
    }
    return {};
}

// The secrets of the replaced providers that no provider of the backup keeps, and no entry of
// the backup sets: removed with the same rewrite of the vault.
std::vector<std::string> orphaned_secrets(const std::vector<std::string>& live_refs,
                                          const std::vector<std::string>& snapshot_refs, const BackupPayload& payload)
{
    std::set<std::string> kept(snapshot_refs.begin(), snapshot_refs.end());
    for (const auto& entry : payload.secrets)
        kept.insert(entry.key);
    std::set<std::string> dropped;
    for (const auto& ref : live_refs) {
        if (!ref.empty() && !kept.contains(ref))
            dropped.insert(ref);
    }
    return {dropped.begin(), dropped.end()};
}

std::string relative_text(const fs::path& path, const fs::path& data_dir)
{
    return path.lexically_relative(data_dir).generic_string();
}

// What the restore is about to replace, before it changes anything.
RestoreJournal describe_restore(const fs::path& data_dir, const fs::path& certs_dir,
                                const std::vector<PlannedFile>& files, const std::vector<fs::path>& removed,
                                const BackupPayload& payload, const std::vector<std::string>& dropped_secrets)
{
    RestoreJournal journal;
    journal.id = uuid_v4();
    journal.safety_dir =
        unused_path(data_dir, "pre-import-" + format_local_compact(system_now()), "").filename().string();
    std::set<std::string> created;
    std::set<std::string> bundles;
    std::error_code ec;
    for (const auto& file : files) {
        journal.files.push_back(
            {relative_text(file.target, data_dir), fs::exists(fs::symlink_status(file.target, ec))});
        bundles.insert(file.target.parent_path().filename().string());
        // The directories from the certificates directory down that do not exist yet, outermost first.
        std::vector<fs::path> missing;
        for (fs::path dir = file.target.parent_path(); !fs::exists(fs::symlink_status(dir, ec));
             dir = dir.parent_path()) {
            missing.insert(missing.begin(), dir);
            if (dir == certs_dir)
                break;
        }
        for (const auto& dir : missing) {
            if (created.insert(relative_text(dir, data_dir)).second)
                journal.created_dirs.push_back(relative_text(dir, data_dir));
        }
    }
    for (const auto& path : removed)
        journal.files.push_back({relative_text(path, data_dir), true, true});
    journal.bundle_dirs.assign(bundles.begin(), bundles.end());
    std::set<std::string> secrets(dropped_secrets.begin(), dropped_secrets.end());
    for (const auto& entry : payload.secrets)
        secrets.insert(entry.key);
    journal.secrets.assign(secrets.begin(), secrets.end());
    if (fs::is_directory(certs_dir, ec)) {
        for (fs::directory_iterator it(certs_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            const std::string name = it->path().filename().string();
            if (fs::is_directory(it->symlink_status(type_ec)) && utf8::is_valid(name))
                journal.prior_dirs.push_back(name);
        }
    }
    std::sort(journal.prior_dirs.begin(), journal.prior_dirs.end());
    return journal;
}

// The database, the certificates directory and the vault as they are now, into the new safety
// directory. The copy of the vault is what a restore cut off later puts its secrets back from,
// so failing to make it stops the import.
Result<void> make_safety_copy(AppState& state, const fs::path& dir)
{
    std::error_code ec;
    if (auto copied = snapshot_database(*state.db(), dir / "ssl_cert.db"); !copied)
        return unexpected(std::move(copied).error());
    if (auto copied = copy_dir_recursive(state.certs_dir(), dir / "certs"); !copied)
        return unexpected(std::move(copied).error());
    const fs::path& vault = state.secrets()->path();
    if (fs::is_regular_file(vault, ec)) {
        fs::copy_file(vault, dir / vault.filename(), fs::copy_options::overwrite_existing, ec);
        if (ec)
            return unexpected(backup_os_error("复制文件失败", ec));
    }
    log_info("backup: 导入前已备份当前数据到 {}", path_text(dir));
    return {};
}

// Every place a change of the files reaches: the data directory (the safety copy, the journal)
// and each file's folder, which may lie on another file system.
std::vector<fs::path> touched_places(const fs::path& data_dir, const std::vector<PlannedFile>& files,
                                     const std::vector<fs::path>& removed)
{
    std::vector<fs::path> places = {data_dir};
    for (const auto& file : files)
        places.push_back(file.place.parent_path());
    for (const auto& path : removed)
        places.push_back(path.parent_path());
    return places;
}

// Every new file beside its target, all flushed together with the safety copy: thousands of
// files flushed one by one take many seconds.
Result<void> stage_files(const RestoreJournal& journal, const fs::path& data_dir, const std::vector<PlannedFile>& files,
                         const std::vector<fs::path>& removed)
{
    std::error_code ec;
    for (const auto& dir : journal.created_dirs) {
        fs::create_directory(data_dir / fs::u8path(dir), ec);
        if (ec)
            return unexpected(backup_os_error("无法创建证书目录", ec));
    }
    for (const auto& file : files) {
        auto bytes = base64_decode(file.source->data);
        if (!bytes)
            return unexpected(backup_error("备份包内的证书文件已损坏")
                                  .with_detail(fmt::format("invalid Base64 in {} of {}", file.source->name,
                                                           file.bundle)));
        auto text = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        const fs::path like = file.existed ? file.place : fs::path();
        if (auto written = platform::write_file_unsynced(file.staged, text, file.access, like); !written)
            return unexpected(backup_os_error("写入文件失败", written.error()));
    }
    if (auto synced = platform::sync_file_systems(touched_places(data_dir, files, removed)); !synced)
        return unexpected(backup_os_error("写入文件失败", synced.error()));
    return {};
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

// The earlier file beside its place until the import counts: linked, so that its name never
// goes missing for a reader, or moved where the file system takes no links.
Expected<void, std::error_code> keep_replaced(const fs::path& target)
{
    std::error_code ec;
    fs::create_hard_link(target, replaced_path(target), ec);
    if (ec)
        fs::rename(target, replaced_path(target), ec);
    if (ec)
        return unexpected(ec);
    return {};
}

Result<void> move_files(const RestoreJournal& journal, const fs::path& data_dir, const std::vector<PlannedFile>& files,
                        const std::vector<fs::path>& removed, const RestoreFault& fault)
{
    auto failed_at = [](const fs::path& path, const std::error_code& ec) {
        return backup_error("保存文件失败").with_detail(path_text(path) + ": " + ec.message());
    };
    std::set<fs::path> existed;
    for (const auto& file : journal.files) {
        if (file.existed)
            existed.insert(data_dir / fs::u8path(file.path));
    }
    for (const auto& file : files) {
        if (existed.contains(file.target)) {
            if (auto kept = keep_replaced(file.place); !kept)
                return unexpected(failed_at(file.place, kept.error()));
        }
        std::error_code ec;
        fs::rename(file.staged, file.place, ec);
        if (ec)
            return unexpected(failed_at(file.place, ec));
        if (auto failed = run_fault(fault, RestoreStep::file_moved); !failed)
            return failed;
    }
    for (const auto& path : removed) {
        std::error_code ec;
        fs::rename(path, replaced_path(path), ec);
        if (ec)
            return unexpected(failed_at(path, ec));
        if (auto failed = run_fault(fault, RestoreStep::file_moved); !failed)
            return failed;
    }
    // The moves made durable together, before the commit makes them count.
    if (auto synced = platform::sync_file_systems(touched_places(data_dir, files, removed)); !synced)
        return unexpected(backup_os_error("保存文件失败", synced.error()));
    return {};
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

// The snapshot's settings over the local ones, each held to the rules of set_setting: a value
// they refuse gives way to the key's default. Gives the warnings, logged once the import counts.
Result<std::vector<std::string>> take_settings(Database& db, const std::vector<std::pair<std::string, std::string>>& settings)
{
    std::vector<std::string> warnings;
    for (const auto& [key, value] : settings) {
        if (is_local_only_setting(key))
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

struct Replaced {
    ImportResult result;
    std::vector<std::string> warnings;
};

// The transaction, with the database lock held and `bak` attached. The secrets and the files
// are changed before the commit, and the commit writes the journal's id: until it has, a cut
// off restore is put back, from it on the import counts.
Result<Replaced> replace_state(AppState& state, Database& db, const BackupPayload& payload,
                               const std::vector<PlannedFile>& files, const std::vector<fs::path>& removed,
                               const RestoreJournal& journal, const std::vector<std::string>& dropped_secrets,
                               const RestoreFault& fault)
{
    auto version_stmt = db.prepare("PRAGMA bak.user_version");
    auto version = version_stmt ? version_stmt->single_i64() : DbResult<std::int64_t>(unexpected(version_stmt.error()));
    if (!version)
        return unexpected(backup_error("无法识别备份包的数据库版本").with_detail(version.error().text()));
    if (*version > k_schema_version)
        return unexpected(backup_error("备份包由更高版本的应用生成，请先升级本应用"));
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
    Replaced replaced;
    if (*repaired > 0)
        replaced.warnings.push_back(fmt::format("backup: 已将 {} 张续期中断的证书恢复为 issued", *repaired));
    if (auto rewritten = rewrite_cert_paths(db, state.certs_dir()); !rewritten)
        return unexpected(std::move(rewritten).error());
    auto warnings = take_settings(db, facts->settings);
    if (!warnings)
        return unexpected(std::move(warnings).error());
    replaced.warnings.insert(replaced.warnings.end(), warnings->begin(), warnings->end());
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
    if (auto failed = run_fault(fault, RestoreStep::database_replaced); !failed)
        return unexpected(std::move(failed).error());

    if (auto written = write_secrets(*state.secrets(), payload, dropped_secrets); !written)
        return unexpected(std::move(written).error());
    if (auto failed = run_fault(fault, RestoreStep::secrets_written); !failed)
        return unexpected(std::move(failed).error());
    if (auto moved = move_files(journal, state.data_dir(), files, removed, fault); !moved)
        return unexpected(std::move(moved).error());
    if (auto committed = txn->commit(); !committed) {
        // A commit that reports a failure may still have reached the disk: once the transaction
        // is surely over, the marker decides.
        txn.reset();
        if (!restore_committed(db, journal))
            return unexpected(BackendError::from_db(committed.error().text()));
    }

    replaced.result.cert_count = facts->cert_count;
    replaced.result.provider_count = facts->provider_count;
    replaced.result.secret_count = payload.secrets.size();
    replaced.result.missing_files = count_certs_without_files(*records, payload);
    replaced.result.created_at = payload.created_at;
    replaced.result.source_host = payload.source_host;
    return replaced;
}

// A failed import whose put-back failed too: what went wrong, and what the user can do, since
// the next start or import goes on putting back.
BackendError put_back_failed(const BackendError& cause, const BackendError& undo, const fs::path& safety_dir)
{
    return backup_error("导入失败，且未能恢复导入前的全部文件，请按详情处理")
        .with_detail(fmt::format("导入失败：{}；恢复失败：{}", message_with_detail(cause),
                                 unfinished_import_advice(undo, safety_dir)));
}

// From the journal on: the safety copy, the staging, the change and its commit, and what
// follows from the outcome. Every failure is put back before it is returned.
Result<ImportResult> change_state(AppState& state, const fs::path& import_db, const BackupPayload& payload,
                                  const std::vector<PlannedFile>& files, const std::vector<fs::path>& removed,
                                  RestoreJournal& journal, const std::vector<std::string>& dropped_secrets,
                                  const RestoreFault& fault)
{
    const fs::path& data_dir = state.data_dir();
    auto undo = [&](BackendError error) -> Result<ImportResult> {
        auto undone = roll_back_restore(data_dir, *state.secrets(), journal);
        if (undone)
            return unexpected(std::move(error));
        log_error("backup: 无法恢复导入前的状态，下次启动时或下一个操作前将再试: {}", undone.error().to_text());
        note_unfinished_import(state);
        return unexpected(put_back_failed(error, undone.error(), data_dir / journal.safety_dir));
    };
    const fs::path safety_dir = data_dir / journal.safety_dir;
    std::error_code ec;
    if (!fs::create_directory(safety_dir, ec)) {
        // Not this import's directory: the clean-up must leave it alone.
        journal.safety_dir.clear();
        return undo(backup_os_error("无法创建备份目录", ec ? ec : std::make_error_code(std::errc::file_exists)));
    }
    Result<void> prepared = make_safety_copy(state, safety_dir);
    if (prepared)
        prepared = run_fault(fault, RestoreStep::safety_copied);
    if (prepared)
        prepared = stage_files(journal, data_dir, files, removed);
    if (prepared)
        prepared = run_fault(fault, RestoreStep::files_staged);
    if (prepared) {
        RestoreJournal changing = journal;
        changing.phase = RestoreJournal::Phase::changing;
        prepared = write_restore_journal(data_dir, changing);
        if (prepared)
            journal = std::move(changing);
    }
    if (!prepared)
        return undo(std::move(prepared).error());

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
        return undo(backup_error("无法读取备份包内的数据库").with_detail(attached.error().text()));
    auto replaced = replace_state(state, *db, payload, files, removed, journal, dropped_secrets, fault);
    // The transaction has ended (committed or rolled back) when replace_state returns.
    (void)db->execute("DETACH DATABASE bak");
    // Put back under the lock, so that no one reads the old rows beside new files.
    if (!replaced)
        return undo(std::move(replaced).error());

    for (const auto& warning : replaced->warnings)
        log_warn("{}", warning);
    for (const auto& path : removed)
        log_info("backup: {} 不属于导入后该目录的证书，已移入 {}", path_text(path), path_text(safety_dir));
    // The import counts from the commit on: what follows only tidies up, and a start finishes it.
    (void)run_fault(fault, RestoreStep::committed);
    if (auto finished = finish_restore(data_dir, state.certs_dir(), *db, journal); !finished) {
        log_error("backup: 导入已完成，但清理未完成，下次启动时或下一个操作前将再试: {}", finished.error().to_text());
        note_unfinished_import(state);
    }
    replaced->result.safety_dir = path_text(safety_dir);
    return std::move(replaced->result);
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
    return key == "auto_renew" || key == "last_check_at" || key == "run_at_login" || key == k_import_marker_key ||
           key.starts_with("updater.");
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

namespace {

enum class LinkedFolders { follow, keep_as_links };

// The copy of one directory. A link to a file is copied as the file; a link to a folder is
// followed where `linked` says so (a certificate folder that is a link to where a web server
// reads: the import may change the files there), and kept as a link below, so that no loop of
// links is ever followed; a link to nothing stays a link.
Result<void> copy_tree(const fs::path& source, const fs::path& target, LinkedFolders linked)
{
    std::error_code ec;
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
        const fs::file_status own = it->symlink_status(type_ec);
        const fs::file_status seen = fs::is_symlink(own) ? it->status(type_ec) : own;
        std::error_code copy_ec;
        if (fs::is_directory(own) || (fs::is_directory(seen) && linked == LinkedFolders::follow)) {
            if (auto copied = copy_tree(it->path(), to, LinkedFolders::keep_as_links); !copied)
                return copied;
            continue;
        }
        if (fs::is_symlink(own) && !fs::is_regular_file(seen)) {
            fs::remove(to, copy_ec);
            if (!copy_ec)
                fs::copy_symlink(it->path(), to, copy_ec);
        } else {
            fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, copy_ec);
        }
        if (copy_ec)
            return unexpected(backup_os_error("复制文件失败", copy_ec));
    }
    if (ec)
        return unexpected(backup_os_error("读取证书目录失败", ec));
    return {};
}

}  // namespace

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    if (!fs::is_directory(source, ec))
        return {};
    return copy_tree(source, target, LinkedFolders::follow);
}

RestoreFault set_restore_step_hook(RestoreFault hook)
{
    return g_step_hook.set(std::move(hook));
}

Result<ImportResult> restore_backup(AppState& state, const fs::path& import_db, const BackupPayload& payload,
                                    const RestoreFault& fault)
{
    // Checks: nothing changes before all of them have passed.
    auto snapshot = check_snapshot(import_db, state.certs_dir());
    if (!snapshot)
        return unexpected(std::move(snapshot).error());
    auto planned = plan_files(state.certs_dir(), payload);
    if (!planned)
        return unexpected(std::move(planned).error());
    DbResult<std::vector<std::string>> live_refs = [&] {
        auto db = state.db()->lock();
        return provider_secret_refs(*db);
    }();
    if (!live_refs)
        return unexpected(BackendError::from_db(live_refs.error().text()));
    const auto dropped = orphaned_secrets(*live_refs, snapshot->secret_refs, payload);

    // The journal of an import that the start could not finish or put back must not be
    // overwritten: it is the only record of what to do. What a disk refused then may work now.
    if (is_here(restore_journal_path(state.data_dir()))) {
        Expected<void, std::string> recovered;
        {
            auto db = state.db()->lock();
            recovered = recover_interrupted_import(state.data_dir(), *db, *state.secrets());
        }
        if (!recovered) {
            note_unfinished_import(state);
            return unexpected(unfinished_import_refused("导入", std::move(recovered).error()));
        }
    }
    // Read after the recovery, which may have put back files of the folders.
    if (auto located = locate_files(*planned); !located)
        return unexpected(std::move(located).error());
    const std::vector<fs::path> removed = settle_folders(*planned, snapshot->rows);
    if (auto checked = check_removed_places(removed); !checked)
        return unexpected(std::move(checked).error());
    if (auto fits = check_restored_keys(*planned, removed); !fits)
        return unexpected(std::move(fits).error());
    RestoreJournal journal =
        describe_restore(state.data_dir(), state.certs_dir(), *planned, removed, payload, dropped);
    if (auto written = write_restore_journal(state.data_dir(), journal); !written)
        return unexpected(std::move(written).error());
    auto result = change_state(state, import_db, payload, *planned, removed, journal, dropped, fault);
    if (result)
        log_info("backup: 导入完成，{} 张证书、{} 个 DNS 服务商、{} 条密钥", result->cert_count,
                 result->provider_count, result->secret_count);
    return result;
}

}  // namespace ombri
