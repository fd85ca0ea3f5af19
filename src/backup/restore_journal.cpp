#include "backup/restore_journal.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "backup/backup_files.hpp"
#include "backup/bundle_names.hpp"
#include "backup/errors.hpp"
#include "cert/file_set.hpp"
#include "cert/files.hpp"
#include "cert/folder_names.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_systems.hpp"
#include "storage/certificates.hpp"
#include "storage/settings.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_phase_names[] = {"copying", "changing", "cleanup"};

std::string_view phase_name(RestoreJournal::Phase phase)
{
    return k_phase_names[static_cast<std::size_t>(phase)];
}

std::optional<RestoreJournal::Phase> parse_phase(std::string_view text)
{
    for (std::size_t i = 0; i < std::size(k_phase_names); ++i) {
        if (k_phase_names[i] == text)
            return static_cast<RestoreJournal::Phase>(i);
    }
    return std::nullopt;
}

json::Json text_list(const std::vector<std::string>& texts)
{
    json::Json list = json::Json::array();
    for (const auto& text : texts)
        list.push_back(text);
    return list;
}

Expected<RestoreJournal, std::string> journal_from_json(const json::Json& value)
{
    auto record = OMBRI_TRY(json::Record::open(value, "restore journal",
                                               {"id", "phase", "safetyDir", "files", "createdDirs", "secrets",
                                                "bundleDirs", "priorDirs"}));
    RestoreJournal journal;
    auto id = record.string("id");
    auto phase = record.string("phase");
    auto safety = record.string("safetyDir");
    auto created = record.string_list("createdDirs");
    auto secrets = record.string_list("secrets");
    auto bundles = record.string_list("bundleDirs");
    auto prior = record.string_list("priorDirs");
    for (const auto* failed : {&id, &phase, &safety}) {
        if (!*failed)
            return unexpected(failed->error());
    }
    for (const auto* failed : {&created, &secrets, &bundles, &prior}) {
        if (!*failed)
            return unexpected(failed->error());
    }
    auto parsed_phase = parse_phase(*phase);
    if (!parsed_phase)
        return unexpected("unknown phase " + *phase);
    // The copy is removed with the journal: its name must be one entry of the data directory.
    if (!is_plain_name(*safety) || !safety->starts_with("pre-import-"))
        return unexpected("unexpected safety directory " + *safety);
    const json::Json* files = record.find("files");
    if (!files || !files->is_array())
        return unexpected(std::string("files is not a list"));
    for (const auto& item : *files) {
        auto file = OMBRI_TRY(json::Record::open(item, "restored file", {"path", "existed", "removed"}));
        auto path = file.string("path");
        auto existed = file.boolean("existed");
        auto removed = file.boolean("removed");
        if (!path)
            return unexpected(std::move(path).error());
        for (const auto* failed : {&existed, &removed}) {
            if (!*failed)
                return unexpected(failed->error());
        }
        journal.files.push_back(RestoreJournal::File{std::move(*path), *existed, *removed});
    }
    journal.id = std::move(*id);
    journal.phase = *parsed_phase;
    journal.safety_dir = std::move(*safety);
    journal.created_dirs = std::move(*created);
    journal.secrets = std::move(*secrets);
    journal.bundle_dirs = std::move(*bundles);
    journal.prior_dirs = std::move(*prior);
    return journal;
}

// A path of the journal, which the import wrote: relative, inside the certificates directory.
std::optional<fs::path> inside_certs(const fs::path& root, std::string_view relative)
{
    const fs::path path = fs::u8path(relative).lexically_normal();
    auto first = path.begin();
    if (path.is_absolute() || first == path.end() || *first != "certs")
        return std::nullopt;
    for (const auto& part : path) {
        if (part == "..")
            return std::nullopt;
    }
    return root / path;
}

// The vault's values of the journal's names put back as the safety copy holds them; nothing
// is written when they already are.
Result<void> put_back_secrets(const fs::path& safety_dir, SecretStore& vault, const std::vector<std::string>& names)
{
    if (names.empty())
        return {};
    std::vector<std::optional<SecretBytes>> earlier(names.size());
    const fs::path copy = safety_dir / vault.path().filename();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(copy, ec))) {
        auto read = OMBRI_TRY(vault.for_file(copy)->get_secrets(names));
        earlier = std::move(read);
    }
    auto now = OMBRI_TRY(vault.get_secrets(names));
    std::vector<SecretStore::SecretChange> changes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& was = earlier[i];
        const auto& is = now[i];
        if (was.has_value() == is.has_value() && (!was || was->view() == is->view()))
            continue;
        changes.emplace_back(names[i], was ? std::optional<std::string>(std::string(was->view())) : std::nullopt);
    }
    return apply_secret_changes(vault, changes);
}

bool exists_here(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Where the journal's files live (restored_place); the journal was written by the import, but is
// read back from the disk, so each must still name a file inside the certificates directory. A
// file that was not there before the import is one the import made in the folder itself, and
// one it takes away is moved under its own name.
Result<std::vector<fs::path>> journal_targets(const fs::path& data_dir, const RestoreJournal& journal,
                                              const HeldCertFolders* held)
{
    std::vector<fs::path> targets;
    for (const auto& file : journal.files) {
        auto live = inside_certs(data_dir, file.path);
        if (!live)
            return unexpected(backup_error("恢复导入前的文件失败").with_detail("unexpected path " + file.path));
        if (held)
            live = held->reach(*live);
        if (file.existed && !file.removed) {
            auto place = OMBRI_TRY(restored_place(*live));
            live = std::move(place);
        }
        targets.push_back(std::move(*live));
    }
    return targets;
}

// Every file system the import wrote to: the data directory's and those of the folders.
std::vector<fs::path> touched_places(const fs::path& data_dir, const std::vector<fs::path>& targets)
{
    std::vector<fs::path> places = {data_dir};
    for (const auto& target : targets)
        places.push_back(target.parent_path());
    return places;
}

Result<void> synced(const fs::path& data_dir, const std::vector<fs::path>& targets, const char* message)
{
    if (auto done = platform::sync_file_systems(touched_places(data_dir, targets)); !done)
        return unexpected(backup_os_error(message, done.error()));
    return {};
}

// Only what was replaced or taken away goes back, each from beside its place, so on its own
// file system; a file still staged was never moved. Safe to repeat after a cut off attempt.
Result<void> put_back_files(const fs::path& data_dir, const RestoreJournal& journal, const HeldCertFolders* held)
{
    auto targets = OMBRI_TRY(journal_targets(data_dir, journal, held));
    for (std::size_t i = 0; i < journal.files.size(); ++i) {
        const RestoreJournal::File& file = journal.files[i];
        const fs::path& live = targets[i];
        const fs::path replaced = replaced_path(live);
        std::error_code ec;
        if (file.existed) {
            // The earlier file was linked or moved aside before the new one took its name; while
            // the new one is still staged the earlier one is in its place (or only beside it).
            if (exists_here(replaced) && (!exists_here(staged_path(live)) || !exists_here(live)))
                fs::rename(replaced, live, ec);
        } else if (!file.removed && !exists_here(staged_path(live))) {
            fs::remove(live, ec);
        }
        if (ec)
            return unexpected(backup_error("恢复导入前的文件失败")
                                  .with_detail(path_text(platform::HeldFolder::shown_path(live)) + ": " + ec.message()));
    }
    return synced(data_dir, targets, "恢复导入前的文件失败");
}

// What the import left beside the files (staged and replaced ones), then the folders it made
// that are empty again; a folder that holds anything is left.
Result<void> remove_files_beside(const fs::path& data_dir, const RestoreJournal& journal,
                                 const HeldCertFolders* held)
{
    auto targets = OMBRI_TRY(journal_targets(data_dir, journal, held));
    for (const auto& live : targets) {
        for (const fs::path& beside : {staged_path(live), replaced_path(live)}) {
            std::error_code ec;
            fs::remove(beside, ec);
            if (ec)
                return unexpected(backup_os_error("无法清理导入的临时文件", ec));
        }
    }
    return {};
}

void remove_created_dirs(const fs::path& data_dir, const RestoreJournal& journal)
{
    for (auto it = journal.created_dirs.rbegin(); it != journal.created_dirs.rend(); ++it) {
        if (auto dir = inside_certs(data_dir, *it)) {
            std::error_code ignored;
            fs::remove(*dir, ignored);  // only when empty: nothing else is ever removed
        }
    }
}

// The copy named (none when empty) and, last, the journal: until it is gone the next start
// repeats what led here.
Result<void> remove_restore_traces(const fs::path& data_dir, std::string_view safety_dir)
{
    std::error_code ec;
    if (!safety_dir.empty())
        fs::remove_all(data_dir / fs::u8path(safety_dir), ec);
    if (!ec)
        fs::remove(restore_journal_path(data_dir), ec);
    if (ec)
        return unexpected(backup_os_error("无法清理导入的临时文件", ec));
    return {};
}

// A folder no row owns, out of the certificates directory into the safety copy, where the copy
// made before the import holds the same files: the folder itself takes the copy's place, or,
// on another file system, where it cannot be moved, the copy stays and the folder goes.
Expected<void, std::error_code> move_into_copy(const fs::path& live, const fs::path& kept)
{
    std::error_code ec;
    fs::create_directories(kept.parent_path(), ec);
    if (!ec && !platform::same_file_system(live, kept.parent_path())) {
        if (!fs::is_directory(fs::symlink_status(kept, ec)))
            return unexpected(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
        fs::remove_all(live, ec);
    } else if (!ec) {
        fs::remove_all(kept, ec);
        if (!ec)
            fs::rename(live, kept, ec);
    }
    if (ec)
        return unexpected(ec);
    return {};
}

// The folder names that certificate rows own.
DbResult<std::set<std::string>> owned_folders(Database& db, const fs::path& certs_dir)
{
    std::vector<UnreadableCertificate> left_out;
    auto records = OMBRI_TRY(list_certificate_records(db, &left_out));
    std::set<std::string> owned;
    auto own = [&](std::string_view domain, std::string_view directory) {
        if (auto dir = cert_dir_for_domain(certs_dir, domain, acme_directory_of(directory)))
            owned.insert(dir->filename().string());
    };
    for (const auto& record : records)
        own(record.domain, record.directory);
    // A row that cannot be read still owns its folder where its name can be read.
    for (const auto& bad : left_out) {
        if (bad.domain && bad.directory)
            own(*bad.domain, *bad.directory);
    }
    return owned;
}

}  // namespace

Result<void> apply_secret_changes(SecretStore& vault, std::vector<SecretStore::SecretChange>& changes)
{
    if (changes.empty())
        return {};
    auto put = vault.update_secrets(changes);
    for (auto& [name, value] : changes) {
        if (value)
            OPENSSL_cleanse(value->data(), value->size());
    }
    return put;
}

Result<void> took_away_here(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status))
        return unexpected(backup_error("证书目录中与备份文件同名的不是普通文件")
                              .with_detail(path_text(platform::HeldFolder::shown_path(path))));
    return {};
}

Result<fs::path> restored_place(const fs::path& path)
{
    OMBRI_TRY(took_away_here(path));
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        return path;
    auto place = cert_file_place(path.parent_path(), path.filename().string());
    if (!place)
        return unexpected(backup_error(place.error().message()).with_detail(place.error().detail().value_or("")));
    return std::move(*place);
}

fs::path restore_journal_path(const fs::path& data_dir)
{
    return data_dir / "import-journal.json";
}

namespace {

fs::path marked_path(const fs::path& target, std::string_view mark)
{
    return target.parent_path() / fs::path(marked_file_name(target.filename().string(), mark));
}

}  // namespace

fs::path staged_path(const fs::path& target)
{
    return marked_path(target, "..import-new");
}

fs::path replaced_path(const fs::path& target)
{
    return marked_path(target, "..import-old");
}

Result<void> write_restore_journal(const fs::path& data_dir, const RestoreJournal& journal)
{
    json::Json files = json::Json::array();
    for (const auto& file : journal.files)
        files.push_back(json::Json{{"path", file.path}, {"existed", file.existed}, {"removed", file.removed}});
    const json::Json value{
        {"id", journal.id},
        {"phase", std::string(phase_name(journal.phase))},
        {"safetyDir", journal.safety_dir},
        {"files", std::move(files)},
        {"createdDirs", text_list(journal.created_dirs)},
        {"secrets", text_list(journal.secrets)},
        {"bundleDirs", text_list(journal.bundle_dirs)},
        {"priorDirs", text_list(journal.prior_dirs)},
    };
    return write_file_atomic(restore_journal_path(data_dir), json::dump(value));
}

Expected<std::optional<RestoreJournal>, std::string> read_restore_journal(const fs::path& data_dir)
{
    const fs::path path = restore_journal_path(data_dir);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)))
        return std::optional<RestoreJournal>();
    auto text = platform::read_whole_file(path);
    if (!text)
        return unexpected(text.error().message());
    auto value = OMBRI_TRY(json::parse(*text));
    auto journal = OMBRI_TRY(journal_from_json(value));
    return std::optional<RestoreJournal>(std::move(journal));
}

bool restore_committed(Database& db, const RestoreJournal& journal)
{
    auto marker = get_setting_value(db, k_import_marker_key);
    return marker && *marker && **marker == journal.id;
}

Result<void> roll_back_restore(const fs::path& data_dir, SecretStore& vault, RestoreJournal journal,
                               const HeldCertFolders* held)
{
    if (journal.phase == RestoreJournal::Phase::changing) {
        const fs::path safety_dir = data_dir / fs::u8path(journal.safety_dir);
        if (auto put = put_back_secrets(safety_dir, vault, journal.secrets); !put)
            return put;
        if (auto put = put_back_files(data_dir, journal, held); !put)
            return put;
        // From here nothing is left to put back; what remains is only removed.
        journal.phase = RestoreJournal::Phase::cleanup;
        if (auto written = write_restore_journal(data_dir, journal); !written)
            return written;
    }
    if (auto removed = remove_files_beside(data_dir, journal, held); !removed)
        return removed;
    remove_created_dirs(data_dir, journal);
    return remove_restore_traces(data_dir, journal.safety_dir);
}

Result<void> finish_restore(const fs::path& data_dir, const fs::path& certs_dir, Database& db,
                            const RestoreJournal& journal, const HeldCertFolders* held)
{
    auto owned = owned_folders(db, certs_dir);
    if (!owned)
        return unexpected(BackendError::from_db(owned.error().text()));
    // The replaced files are in the safety copy, which was made before anything changed.
    if (auto removed = remove_files_beside(data_dir, journal, held); !removed)
        return removed;
    const fs::path safety_certs = data_dir / fs::u8path(journal.safety_dir) / "certs";
    bool moved = false;
    for (const auto& name : journal.prior_dirs) {
        const bool written = std::find(journal.bundle_dirs.begin(), journal.bundle_dirs.end(), name) !=
                             journal.bundle_dirs.end();
        if (owned->contains(name) || written || !is_plain_name(name))
            continue;
        const fs::path live = certs_dir / fs::u8path(name);
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(live, ec)))
            continue;
        const fs::path kept = safety_certs / fs::u8path(name);
        if (auto done = move_into_copy(live, kept); !done)
            return unexpected(
                backup_error("无法移走不再使用的证书目录").with_detail(path_text(live) + ": " + done.error().message()));
        log_info("backup: 证书目录 {} 已无证书使用，已移入 {}", name, path_text(kept.parent_path().parent_path()));
        moved = true;
    }
    if (moved)
        (void)platform::sync_file_systems({data_dir, certs_dir});
    // The copy stays: it is the state from before the import.
    return remove_restore_traces(data_dir, {});
}

std::string unfinished_import_advice(const BackendError& failure, const fs::path& safety_dir)
{
    return fmt::format("{}。请确认证书目录及其中的文件可以写入、磁盘有空间，然后再次导入或重启应用，程序会接着完成；"
                       "导入前的数据保存在 {}",
                       message_with_detail(failure), path_text(safety_dir));
}

Expected<void, std::string> recover_interrupted_import(const fs::path& data_dir, Database& db, SecretStore& vault)
{
    const fs::path path = restore_journal_path(data_dir);
    auto journal = read_restore_journal(data_dir);
    if (!journal) {
        log_error("startup: cannot read the import journal {}: {}", path_text(path), journal.error());
        return unexpected(fmt::format("导入记录 {} 无法读取（{}），无法判断上一次导入应完成还是撤销。导入前的数据在数据目录中以 "
                                      "pre-import- 开头的文件夹里；请核对证书和设置，确认无误后删除该记录，即可再次导入",
                                      path_text(path), journal.error()));
    }
    if (!*journal)
        return {};
    const fs::path safety_dir = data_dir / fs::u8path((*journal)->safety_dir);
    auto advice = [&](const BackendError& error) { return unfinished_import_advice(error, safety_dir); };
    if (restore_committed(db, **journal)) {
        log_warn("startup: finishing the import that was cut off after its commit");
        if (auto done = finish_restore(data_dir, data_dir / "certs", db, **journal); !done) {
            log_error("startup: cannot finish the interrupted import: {}", done.error().to_text());
            return unexpected(advice(done.error()));
        }
        return {};
    }
    log_warn("startup: putting back the state from before the import that was cut off");
    if (auto undone = roll_back_restore(data_dir, vault, std::move(**journal)); !undone) {
        log_error("startup: cannot put back the state from before the interrupted import: {}",
                  undone.error().to_text());
        return unexpected(advice(undone.error()));
    }
    return {};
}

}  // namespace ombri
