#include "cert/folder_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "cert/earlier_layout.hpp"
#include "cert/file_set.hpp"
#include "cert/folder_names.hpp"
#include "cert/folder_paths.hpp"
#include "cert/set_journal.hpp"
#include "common/time_format.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "platform/durable_file.hpp"
#include "storage/certificates.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using namespace cert_folder;

bool same_instant(const std::string& a, const std::string& b)
{
    auto left = parse_rfc3339(a);
    auto right = parse_rfc3339(b);
    return left && right &&
           std::chrono::time_point_cast<std::chrono::seconds>(*left) ==
               std::chrono::time_point_cast<std::chrono::seconds>(*right);
}

// The expiries of the rows that own each certificate folder, by folder name.
using FolderOwners = std::map<std::string, std::vector<std::string>>;

// A row that cannot be read still owns the folder its name and directory make, where those can
// be read: its files are never taken for a deleted certificate's.
FolderOwners owners_of(const std::vector<CertificateRecord>& rows, const std::vector<UnreadableCertificate>& left_out,
                       const fs::path& certs_dir)
{
    FolderOwners owners;
    for (const auto& row : rows) {
        if (auto dir = cert_dir_for_domain(certs_dir, row.domain, acme_directory_of(row.directory)))
            owners[dir->filename().string()].push_back(row.expires_at);
    }
    for (const auto& bad : left_out) {
        if (!bad.domain || !bad.directory)
            continue;
        if (auto dir = cert_dir_for_domain(certs_dir, *bad.domain, acme_directory_of(*bad.directory))) {
            auto& expiries = owners[dir->filename().string()];
            if (bad.expires_at)
                expiries.push_back(*bad.expires_at);
        }
    }
    return owners;
}

DbResult<FolderOwners> folder_owners(Database& db, const fs::path& certs_dir)
{
    std::vector<UnreadableCertificate> left_out;
    auto rows = OMBRI_TRY(list_certificate_records(db, &left_out));
    return owners_of(rows, left_out, certs_dir);
}

// At start-up every leftover is dealt with; before files are read only what keeps a row from
// its files, since a delete removes the folder it set aside after it has let go of the lock.
enum class Moment { startup, before_reading };

bool has_pending_change(const fs::path& dir, Moment moment)
{
    if (exists_here(journal_path(dir)) || has_earlier_layout_swap(dir))
        return true;
    return exists_here(set_aside_path(dir)) && (moment == Moment::startup || !exists_here(dir));
}

Expected<void, RecoveryFailure> recover_journal(const fs::path& shown_dir,
                                                const std::vector<std::string>* owner_expiries)
{
    // Every file of the set is reached through the folder held here, whatever takes its name.
    auto held = hold_folder(shown_dir, false);
    if (!held)
        return unexpected(RecoveryFailure{"open the folder of the certificate files", held.error().text});
    const fs::path& dir = (*held)->path();
    auto journal = read_journal(dir);
    if (!journal)
        return unexpected(RecoveryFailure{"read the journal of the certificate files", journal.error()});
    if (!*journal) {
        // Cut off while the journal itself was written: nothing of the set was moved yet.
        for (std::string_view name : k_set_files) {
            auto place = place_of(dir, name);
            if (!place)
                return unexpected(RecoveryFailure{"drop the staged files of a change never begun", place.error()});
            // The release before this one staged a linked file beside the link, under the folder's name.
            for (const fs::path& staged : {temporary_name(*place), temporary_name(named_in(dir, name))}) {
                if (auto removed = remove_file(staged); !removed)
                    return unexpected(
                        RecoveryFailure{"drop the staged files of a change never begun", removed.error()});
            }
        }
        if (auto removed = remove_file(journal_path(dir)); !removed)
            return unexpected(RecoveryFailure{"drop the staged files of a change never begun", removed.error()});
        log_warn("startup: dropped the staged files of a change never begun in {}", shown_dir.string());
        return {};
    }
    bool committed = false;
    if (owner_expiries) {
        for (const auto& expiry : *owner_expiries)
            committed = committed || same_instant(expiry, (*journal)->expires_at);
    }
    if (committed) {
        if (auto done = finish_set(dir, **journal); !done)
            return unexpected(RecoveryFailure{"put in place the new files whose row was stored", done.error()});
        log_warn("startup: put in place the new files whose row was stored in {}", shown_dir.string());
    } else {
        if (auto done = undo_set(dir, **journal); !done)
            return unexpected(RecoveryFailure{"put back the files whose new row was not stored", done.error()});
        log_warn("startup: put back the files whose new row was not stored in {}", shown_dir.string());
    }
    return {};
}

// Finishes or undoes what a kill left of the changes of one folder.
Expected<void, RecoveryFailure> recover_folder(const fs::path& dir, const std::vector<std::string>* owner_expiries,
                                               Moment moment)
{
    const fs::path deleting = set_aside_path(dir);
    if (has_pending_change(dir, moment) && exists_here(deleting)) {
        if (owner_expiries && !exists_here(dir)) {
            if (auto done = rename_dir(deleting, dir); !done)
                return unexpected(RecoveryFailure{"give back the files of a certificate whose deletion was cut off",
                                                  done.error()});
            log_warn("startup: gave back the files of a certificate whose deletion was cut off in {}", dir.string());
        } else if (moment == Moment::startup) {
            if (auto done = remove_tree(deleting); !done)
                return unexpected(RecoveryFailure{"remove the files of a deleted certificate", done.error()});
            log_warn("startup: removed the files of a deleted certificate in {}", dir.string());
        }
    }
    if (exists_here(journal_path(dir))) {
        if (auto done = recover_journal(dir, owner_expiries); !done)
            return done;
    }
    if (has_earlier_layout_swap(dir))
        return recover_earlier_layout_swap(dir, owner_expiries);
    return {};
}

constexpr std::string_view k_save_undecided =
    "数据库上次保存时写入磁盘失败，尚不能确定证书记录是否已保存；新旧文件都已保留，待数据库恢复写入或程序下次启动时按记录保留其一";

BackendError not_settled(const fs::path& dir, std::string_view cause)
{
    return write_error("证书文件的上次更新尚未完成")
        .with_detail(utf8::to_lossy(dir.filename().native()) + ": " + std::string(cause));
}

// The certificate folders under `certs_dir`: every directory (or link to one) whose name the
// folders take, and the folder of every one set aside for deletion whose name shows it. Those
// set aside under a shortened name come apart: only the rows' folders tell whose they are.
struct CertificateFolders {
    std::vector<fs::path> dirs;
    std::vector<fs::path> unnamed_set_aside;
};

CertificateFolders certificate_folders(const fs::path& certs_dir, std::error_code& ec)
{
    std::set<fs::path> dirs;
    CertificateFolders found;
    // A link that stands for the whole directory (moved to another disk) is looked through.
    if (!fs::is_directory(fs::status(certs_dir, ec))) {
        ec.clear();
        return {};
    }
    for (fs::directory_iterator it(certs_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!fs::is_directory(it->status(type_ec)))
            continue;
        std::string name = it->path().filename().string();
        if (auto shown = folder_shown_by_set_aside_name(name)) {
            name = std::move(*shown);
        } else if (is_shortened_set_aside_name(name)) {
            found.unnamed_set_aside.push_back(it->path());
            continue;
        }
        for (std::string_view mark : {k_earlier_staged_mark, k_earlier_replaced_mark}) {
            if (name.ends_with(mark)) {
                name.resize(name.size() - mark.size());
                break;
            }
        }
        if (auto dir = cert_dir_named(certs_dir, name))
            dirs.insert(*dir);
    }
    found.dirs.assign(dirs.begin(), dirs.end());
    return found;
}

Result<void> settle_folders(Database& db, const fs::path& certs_dir, const CertificateFolders& folders,
                            Moment moment)
{
    std::vector<fs::path> pending;
    for (const auto& dir : folders.dirs) {
        if (has_pending_change(dir, moment))
            pending.push_back(dir);
    }
    if (pending.empty() && folders.unnamed_set_aside.empty())
        return {};
    // After a save that failed on the disk the rows read here may not be what the next start
    // reads: the change stays under its journal (or set aside) until a commit has reached the
    // disk since, or until that start, which settles it as after a kill.
    if (!db.reads_settled())
        return unexpected(not_settled(pending.empty() ? folders.unnamed_set_aside.front() : pending.front(),
                                      k_save_undecided));
    auto owners = folder_owners(db, certs_dir);
    if (!owners)
        return unexpected(not_settled(pending.empty() ? folders.unnamed_set_aside.front() : pending.front(),
                                      owners.error().text()));
    for (const auto& set_aside : folders.unnamed_set_aside) {
        const std::string name = set_aside.filename().string();
        auto owner = std::find_if(owners->begin(), owners->end(),
                                  [&](const auto& entry) { return set_aside_name(entry.first) == name; });
        if (owner != owners->end()) {
            const fs::path dir = certs_dir / owner->first;
            if (std::find(pending.begin(), pending.end(), dir) == pending.end() && has_pending_change(dir, moment))
                pending.push_back(dir);
        } else if (moment == Moment::startup) {
            // Its row is gone: the deletion was cut off after the row went.
            if (auto removed = remove_tree(set_aside); !removed) {
                log_error("cannot remove the files of a deleted certificate in {}: {}", set_aside.string(),
                          removed.error().message());
                return unexpected(not_settled(set_aside, removed.error().message()));
            }
            log_warn("startup: removed the files of a deleted certificate in {}", set_aside.string());
        }
    }
    for (const auto& dir : pending) {
        auto owner = owners->find(dir.filename().string());
        auto done = recover_folder(dir, owner == owners->end() ? nullptr : &owner->second, moment);
        if (!done) {
            log_error("cannot {} in {}: {}", done.error().what, dir.string(), done.error().cause);
            return unexpected(not_settled(dir, done.error().cause));
        }
    }
    return {};
}

// Whether the certificates directory holds a name that may be an earlier release's shortened
// staging folder, or such a folder set aside: only then are the rows read.
bool may_hold_earlier_names(const fs::path& certs_dir)
{
    std::error_code ec;
    for (fs::directory_iterator it(certs_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 200 && (name.ends_with("@staging") || name.ends_with("@staging@deleting")))
            return true;
    }
    return false;
}

// Where both names of a long name's folder are there (the release before this one, started again
// after this one, renewed into its own name), the set that the rows describe is the one its leaf
// says: its folder takes today's name, the other is set aside as for a deletion and goes with the
// leftovers of this start. What a kill left of a change in either is settled first, so that the
// leaves are the ones their rows decided. When both are the rows' set, the earlier folder is set
// aside; when neither is, both stay as they are. True when a name changed.
bool settle_both_names(const fs::path& from, const fs::path& now, const std::vector<std::string>& expiries)
{
    for (const fs::path& dir : {from, now}) {
        if (!exists_here(journal_path(dir)))
            continue;
        if (auto done = recover_journal(dir, &expiries); !done) {
            log_error("startup: cannot {} in {}: {}", done.error().what, dir.string(), done.error().cause);
            return false;
        }
    }
    const bool from_matches = expiry_of_leaf(named_in(from, k_fullchain_file), expiries).has_value();
    const bool now_matches = expiry_of_leaf(named_in(now, k_fullchain_file), expiries).has_value();
    if (!from_matches && !now_matches) {
        log_warn("startup: neither {} nor {} holds the certificate of its row; both stay", from.string(),
                 now.string());
        return false;
    }
    const fs::path aside = set_aside_path(now);
    // One already there is a leftover of an earlier start that holds no row's files.
    auto done = remove_tree(aside);
    if (done && now_matches) {
        done = rename_dir(from, aside);
    } else if (done) {
        done = rename_dir(now, aside);
        if (done) {
            reach_cert_step(CertStep::folder_renamed);
            done = rename_dir(from, now);
        }
    }
    if (!done) {
        log_error("startup: cannot set aside the folder of {} that its row does not describe: {}", now.string(),
                  done.error().message());
        return false;
    }
    reach_cert_step(CertStep::folder_renamed);
    log_warn("startup: kept the files of {} that its row describes, from {}, and set the other aside", now.string(),
             (now_matches ? now : from).string());
    return true;
}

// The row's paths follow its folder once it has today's name; a kill between the rename and the
// row's write is finished here at the next start, since the row still names the folder that is
// gone.
void follow_present_name(Database& db, const CertificateRecord& row, const fs::path& from, const fs::path& now)
{
    const auto names_earlier = [&](const std::string& path) {
        return fs::path(path).parent_path().filename() == from.filename();
    };
    if (!names_earlier(row.cert_chain_path) && !names_earlier(row.private_key_path))
        return;
    if (exists_here(from) || !exists_here(now))
        return;
    const std::string chain = path_text(now / k_fullchain_file);
    const std::string key = path_text(now / k_privkey_file);
    if (auto set = set_certificate_file_paths(db, row.id, chain, key); !set) {
        log_error("startup: cannot make certificate {} name its folder {}: {}", row.id, now.string(),
                  set.error().text());
        return;
    }
    log_info("startup: certificate {} names its files in {} now", row.id, now.string());
}

// Earlier releases shortened a long name's folder with a dot before its digest, a name that a
// shorter certificate name could have as its own folder; today's has an "@" there. A folder (and
// one set aside for its deletion) under the earlier name gets today's, by one rename each, unless
// a row's own folder has that name: then it stays as it is. The rows that named the folder by its
// earlier name name it by today's afterwards.
void adopt_earlier_folder_names(Database& db, const fs::path& certs_dir)
{
    if (!may_hold_earlier_names(certs_dir))
        return;
    std::vector<UnreadableCertificate> left_out;
    auto rows = list_certificate_records(db, &left_out);
    if (!rows) {
        log_error("startup: cannot read the certificates to find their earlier folder names: {}", rows.error().text());
        return;
    }
    const FolderOwners owners = owners_of(*rows, left_out, certs_dir);
    std::set<std::string> adopted;
    for (const auto& row : *rows) {
        const AcmeDirectory directory = acme_directory_of(row.directory);
        const auto earlier = earlier_folder_name(row.domain, directory);
        auto now = cert_dir_for_domain(certs_dir, row.domain, directory);
        if (!earlier || !now || owners.contains(*earlier))
            continue;
        const fs::path from = certs_dir / *earlier;
        // Rows of one name share its folder: it moves once.
        if (adopted.insert(*earlier).second) {
            bool renamed = exists_here(from) && exists_here(*now) &&
                           settle_both_names(from, *now, owners.at(now->filename().string()));
            const std::pair<fs::path, fs::path> moves[] = {{from, *now},
                                                           {set_aside_path(from), set_aside_path(*now)}};
            for (const auto& [old_path, new_path] : moves) {
                if (!exists_here(old_path) || exists_here(new_path))
                    continue;
                if (auto moved = rename_dir(old_path, new_path); !moved) {
                    log_error("startup: cannot give {} its present name {}: {}", old_path.string(),
                              new_path.string(), moved.error().message());
                    continue;
                }
                renamed = true;
                log_info("startup: gave the folder of an earlier release {} its present name {}", old_path.string(),
                         new_path.string());
                reach_cert_step(CertStep::folder_renamed);
            }
            // The renames are on the disk before any row names the new folder.
            if (renamed)
                (void)platform::sync_directory(certs_dir);
        }
        follow_present_name(db, row, from, *now);
    }
}

}  // namespace

void recover_certificate_folders(Database& db, const fs::path& certs_dir)
{
    adopt_earlier_folder_names(db, certs_dir);
    std::error_code ec;
    const CertificateFolders folders = certificate_folders(certs_dir, ec);
    if (ec)
        log_error("startup: cannot look through {}: {}", certs_dir.string(), ec.message());
    if (auto settled = settle_folders(db, certs_dir, folders, Moment::startup); !settled)
        log_error("startup: the certificate files are not settled yet ({}); they are tried again before they are read",
                  settled.error().detail().value_or(settled.error().message()));
}

Result<void> settle_certificate_folder(Database& db, const fs::path& certs_dir, const fs::path& dir)
{
    return settle_folders(db, certs_dir, CertificateFolders{{dir}, {}}, Moment::before_reading);
}

Result<void> settle_certificate_folders(Database& db, const fs::path& certs_dir)
{
    std::error_code ec;
    const CertificateFolders folders = certificate_folders(certs_dir, ec);
    if (ec)
        return unexpected(not_settled(certs_dir, ec.message()));
    return settle_folders(db, certs_dir, folders, Moment::before_reading);
}

std::size_t sweep_temporary_files(const fs::path& certs_dir, const std::vector<fs::path>& others)
{
    std::size_t removed = 0;
    auto remove_stray = [&](const fs::path& path) {
        std::error_code failed;
        // A directory of that name is not the program's.
        if (fs::is_directory(fs::symlink_status(path, failed)))
            return false;
        if (fs::remove(path, failed)) {
            ++removed;
            return true;
        }
        if (failed)
            log_warn("startup: cannot remove the temporary file {}: {}", shown_text(path), failed.message());
        return false;
    };
    for (const fs::path& path : others)
        remove_stray(path);
    std::error_code ec;
    for (const fs::path& shown_dir : certificate_folders(certs_dir, ec).dirs) {
        // A folder whose change is still pending keeps its files for the retry.
        if (exists_here(journal_path(shown_dir)))
            continue;
        auto held = hold_folder(shown_dir, false);
        if (!held)
            continue;
        const fs::path& dir = (*held)->path();
        bool any = false;
        for (std::string_view name : k_set_files) {
            // The temporaries of a file that a link stands for lie beside the file it leads to,
            // and those the release before this one left, beside the link itself.
            auto place = place_of(dir, name);
            const fs::path here = named_in(dir, name);
            for (const fs::path& target : place && *place != here ? std::vector{*place, here} : std::vector{here}) {
                any = remove_stray(temporary_name(target)) || any;
                any = remove_stray(kept_name(target)) || any;
            }
        }
        // A folder that holds nothing (or held nothing but them) was made for a first issuance cut
        // off before its first file was in place; a link that stands for a folder stays.
        std::error_code empty_ec;
        if (fs::is_empty(dir, empty_ec) && !empty_ec)
            remove_created_dir(dir);
    }
    if (ec)
        log_warn("startup: cannot look through {} for temporary files: {}", certs_dir.string(), ec.message());
    if (removed > 0)
        log_warn("startup: removed {} temporary file(s) left by an interrupted run", removed);
    return removed;
}

}  // namespace ombri
