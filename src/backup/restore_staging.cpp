/*
 * Puts an import's certificate files on disk in two phases that share the `held` folders.
 * stage_files runs first: it makes the journal's new directories, holds every target folder, then
 * writes each decoded file under its staged name and flushes every touched place once. move_files
 * runs later: it renames each staged file over its place, keeping a replaced file beside it,
 * renames the files the import takes away, and flushes again. Both halves of move_files check that
 * the held folders are still in place, so the commit only ever follows moves into the folders the
 * rows name.
 */
#include "backup/restore_staging.hpp"

#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "backup/backup_files.hpp"
#include "backup/errors.hpp"
#include "cert/files.hpp"
#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_systems.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

// Every place a change of the files reaches: the data directory (the safety copy, the journal)
// and each file's folder, which may lie on another file system.
std::vector<fs::path> touched_places(const fs::path& data_dir, const std::vector<PlannedFile>& files,
                                     const std::vector<fs::path>& removed, const HeldCertFolders& held)
{
    // The data directory leads the list because the safety copy and the journal live there; a
    // folder shared by several files appears once per file.
    std::vector<fs::path> places = {data_dir};
    for (const auto& file : files)
        places.push_back(held.reach(file.place).parent_path());
    for (const auto& path : removed)
        places.push_back(held.reach(path).parent_path());
    return places;
}

// The earlier file beside its place until the import counts: linked, so that its name never
// goes missing for a reader, or moved where the file system takes no links.
Expected<void, std::error_code> keep_replaced(const fs::path& target)
{
    std::error_code ec;
    fs::create_hard_link(target, replaced_path(target), ec);
    if (ec)
        fs::rename(target, replaced_path(target), ec);
    // After the rename fallback, `ec` holds the rename's result, so a failed link followed by a
    // successful move still counts as success.
    if (ec)
        return unexpected(ec);
    return {};
}

}  // namespace

Result<void> stage_files(const RestoreJournal& journal, const fs::path& data_dir, const std::vector<PlannedFile>& files,
                         const std::vector<fs::path>& removed, HeldCertFolders& held)
{
    std::error_code ec;
    // Each name is relative to the data directory, and create_directory makes only one level, so a
    // parent must come before its children in created_dirs.
    for (const auto& dir : journal.created_dirs) {
        fs::create_directory(data_dir / fs::u8path(dir), ec);
        if (ec)
            return unexpected(backup_os_error("无法创建证书目录", ec));
    }
    // Every target folder is held before any file is written, so a folder that cannot be held
    // stops the import before a single byte is staged.
    for (const auto& file : files) {
        if (auto made = held.hold(file.target.parent_path()); !made)
            return made;
    }
    for (const auto& file : files) {
        auto bytes = base64_decode(file.source->data);
        if (!bytes)
            return unexpected(backup_error("备份包内的证书文件已损坏")
                                  .with_detail(fmt::format("invalid Base64 in {} of {}", file.source->name,
                                                           file.bundle)));
        auto text = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // Only a file that already existed passes its current place as `like`; a new file passes
        // an empty path.
        const fs::path like = file.existed ? held.reach(file.place) : fs::path();
        if (auto written = platform::write_file_unsynced(held.reach(file.staged), text, file.access, like); !written)
            return unexpected(backup_os_error("写入文件失败", written.error()));
    }
    if (auto synced = platform::sync_file_systems(touched_places(data_dir, files, removed, held)); !synced)
        return unexpected(backup_os_error("写入文件失败", synced.error()));
    return {};
}

Result<void> move_files(const RestoreJournal& journal, const fs::path& data_dir, const std::vector<PlannedFile>& files,
                        const std::vector<fs::path>& removed, const HeldCertFolders& held, const RestoreFault& fault)
{
    auto failed_at = [](const fs::path& path, const std::error_code& ec) {
        return backup_error("保存文件失败").with_detail(path_text(platform::HeldFolder::shown_path(path)) + ": " +
                                                     ec.message());
    };
    if (auto in_place = held.still_in_place(); !in_place)
        return in_place;
    // Only targets the journal records as having existed are kept beside their place; every other
    // target is renamed over with nothing kept.
    std::set<fs::path> existed;
    for (const auto& file : journal.files) {
        if (file.existed)
            existed.insert(data_dir / fs::u8path(file.path));
    }
    for (const auto& file : files) {
        const fs::path place = held.reach(file.place);
        if (existed.contains(file.target)) {
            if (auto kept = keep_replaced(place); !kept)
                return unexpected(failed_at(place, kept.error()));
        }
        std::error_code ec;
        fs::rename(held.reach(file.staged), place, ec);
        if (ec)
            return unexpected(failed_at(place, ec));
        // A fault hook can stop the import here after any single move, which leaves some files
        // moved and others still staged.
        if (auto failed = reach_restore_step(fault, RestoreStep::file_moved); !failed)
            return failed;
    }
    for (const auto& taken : removed) {
        const fs::path path = held.reach(taken);
        std::error_code ec;
        // A removed file is renamed rather than deleted, so its old name can still be put back
        // until the import counts.
        fs::rename(path, replaced_path(path), ec);
        if (ec)
            return unexpected(failed_at(path, ec));
        if (auto failed = reach_restore_step(fault, RestoreStep::file_moved); !failed)
            return failed;
    }
    // The moves made durable together, before the commit makes them count.
    if (auto synced = platform::sync_file_systems(touched_places(data_dir, files, removed, held)); !synced)
        return unexpected(backup_os_error("保存文件失败", synced.error()));
    // The commit counts only for the folders the rows' paths name.
    return held.still_in_place();
}

}  // namespace ombri
