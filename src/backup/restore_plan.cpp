/*
 * Works out, before an import changes anything, what it will write and what its journal records.
 * plan_files turns the payload's bundles into PlannedFile entries that carry only targets and
 * sources. locate_files then holds each target folder through `held` and fills in the real place,
 * the staged name, whether something is there and the access. describe_restore folds the files,
 * the paths to take away and the secrets into a fresh RestoreJournal. Each `source` points into
 * the payload, so the payload must outlive the plan.
 */
#include "backup/restore_plan.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "backup/backup_files.hpp"
#include "backup/bundle_names.hpp"
#include "backup/errors.hpp"
#include "cert/files.hpp"
#include "common/time_format.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

// Purely lexical, with no look at the disk, and always with '/' separators: data_dir "/d" and path
// "/d/certs/a.test/x" give "certs/a.test/x".
std::string relative_text(const fs::path& path, const fs::path& data_dir)
{
    return path.lexically_relative(data_dir).generic_string();
}

}  // namespace

// symlink_status keeps a dangling link counted as present, and an error reading the status counts
// as nothing there.
bool is_here(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A failure to map a bundle's domain to its folder ends the whole plan, as does one refused file
// name.
Result<FilePlan> plan_files(const fs::path& certs_dir, const BackupPayload& payload)
{
    FilePlan plan;
    std::vector<PlannedFile>& files = plan.files;
    std::set<fs::path> targets;
    for (const auto& bundle : payload.certs) {
        auto dir = OMBRI_TRY(imported_bundle_dir(certs_dir, bundle.domain));
        for (const auto& file : bundle.files) {
            const BundleFileVerdict verdict = bundle_file_verdict(file.name);
            if (verdict == BundleFileVerdict::refused)
                return unexpected(illegal_backup_name());
            // Only a left-out file is skipped with a note; the bundle's other files are still
            // planned.
            if (verdict == BundleFileVerdict::left_out) {
                plan.left_out.push_back(bundle.domain + "/" + file.name);
                continue;
            }
            PlannedFile planned;
            // u8path keeps the backup's UTF-8 name intact where paths are wide.
            planned.target = dir / fs::u8path(file.name);
            planned.source = &file;
            planned.bundle = bundle.domain;
            // The set spans all bundles, so two bundle names that reach one folder with the same
            // file name collide here, not only repeats within a bundle.
            if (!targets.insert(planned.target).second)
                return unexpected(illegal_backup_name());
            files.push_back(std::move(planned));
        }
    }
    return plan;
}

Result<void> locate_files(std::vector<PlannedFile>& files, HeldCertFolders& held)
{
    std::set<fs::path> places;
    std::set<fs::path> folders;
    // The first file of a folder holds it; later files of that folder skip the hold and are
    // reached through it.
    for (auto& file : files) {
        // A certificate folder that another's is, holds or lies in: the import would put one
        // backup's certificate over the other's files.
        if (const fs::path folder = file.target.parent_path(); folders.insert(folder).second) {
            if (auto own = held.hold(folder); !own)
                return own;
        }
        auto place = OMBRI_TRY(restored_place(held.reach(file.target)));
        file.place = std::move(place);
        file.staged = staged_path(file.place);
        // Checked at the place, after the user's link is followed, so a link to a missing file
        // counts as not there.
        file.existed = is_here(file.place);
        const fs::path name = file.target.filename();
        // A key or key container is always owner-only; otherwise an existing file gets default
        // access and a new one is owner-only unless it is the chain or the readme.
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

// Live refs minus the snapshot's refs and the backup's entry keys, empty refs skipped: live {a, b,
// ""}, snapshot {b}, entries {c} give {a}. The sets make the result sorted and without repeats.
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

RestoreJournal describe_restore(const fs::path& data_dir, const fs::path& certs_dir,
                                const std::vector<PlannedFile>& files, const std::vector<fs::path>& removed,
                                const BackupPayload& payload, const std::vector<std::string>& dropped_secrets)
{
    RestoreJournal journal;
    // A fresh id each time, which restore_committed matches against the settings marker.
    journal.id = uuid_v4();
    journal.safety_dir =
        unused_path(data_dir, "pre-import-" + format_local_compact(system_now()), "").filename().string();
    std::set<std::string> created;
    std::set<std::string> bundles;
    std::error_code ec;
    for (const auto& file : files) {
        // Unlike PlannedFile::existed, this looks at the target name itself, so a user's link
        // there counts as existing whatever it leads to.
        journal.files.push_back(
            {relative_text(file.target, data_dir), fs::exists(fs::symlink_status(file.target, ec))});
        bundles.insert(file.target.parent_path().filename().string());
        // The directories from the certificates directory down that do not exist yet, outermost first.
        std::vector<fs::path> missing;
        // Walks up until a directory exists, stopping at certs_dir so nothing above it is
        // recorded. With both "certs" and "certs/a.test" missing, this gives ["certs",
        // "certs/a.test"].
        for (fs::path dir = file.target.parent_path(); !fs::exists(fs::symlink_status(dir, ec));
             dir = dir.parent_path()) {
            missing.insert(missing.begin(), dir);
            if (dir == certs_dir)
                break;
        }
        for (const auto& dir : missing) {
            // The set keeps a folder shared by several files to one entry.
            if (created.insert(relative_text(dir, data_dir)).second)
                journal.created_dirs.push_back(relative_text(dir, data_dir));
        }
    }
    // Files taken away are by definition there now, hence existed and removed both true.
    for (const auto& path : removed)
        journal.files.push_back({relative_text(path, data_dir), true, true});
    journal.bundle_dirs.assign(bundles.begin(), bundles.end());
    std::set<std::string> secrets(dropped_secrets.begin(), dropped_secrets.end());
    for (const auto& entry : payload.secrets)
        secrets.insert(entry.key);
    journal.secrets.assign(secrets.begin(), secrets.end());
    // Only real directories with valid UTF-8 names are listed; a link to a folder is not one. A
    // listing error ends the loop quietly, and sorting gives a stable order.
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

}  // namespace ombri
