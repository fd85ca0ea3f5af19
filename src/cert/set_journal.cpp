#include "cert/set_journal.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cert/folder_paths.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "platform/durable_file.hpp"

namespace ombri::cert_folder {
namespace {

namespace fs = std::filesystem;

// The folders that the places of a set lie in, the certificate folder first.
std::vector<fs::path> folders_of_set(const fs::path& dir)
{
    std::vector<fs::path> folders{dir};
    for (std::string_view name : k_set_files) {
        auto place = place_of(dir, name);
        if (place && std::find(folders.begin(), folders.end(), place->parent_path()) == folders.end())
            folders.push_back(place->parent_path());
    }
    return folders;
}

bool has_kept_copy(const fs::path& dir)
{
    for (std::string_view name : k_set_files) {
        auto place = place_of(dir, name);
        if ((place && exists_here(kept_name(*place))) || exists_here(kept_name(named_in(dir, name))))
            return true;
    }
    return false;
}

bool regular_here(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The release before this one changed a linked file of the set under the folder's own names: its
// new file went under the temporary name beside the link and then over the link itself, and the
// user's link was kept under the kept name as a second name of the link. Such a file is told by a
// link under its kept name, or by a new file under its temporary name beside a link; this
// release never makes either for a file that goes in.
bool earlier_release_link(const fs::path& dir, const JournalFile& file)
{
    if (!file.replaced)
        return false;
    const fs::path name = named_in(dir, file.name);
    return is_link(kept_name(name)) || (is_link(name) && regular_here(temporary_name(name)));
}

// Undoes such a file: the user's link gets its name back, the new file goes.
Expected<void, std::string> undo_earlier_release_link(const fs::path& dir, const JournalFile& file)
{
    const fs::path name = named_in(dir, file.name);
    if (is_link(kept_name(name))) {
        if (auto back = put_link_back(kept_name(name), name); !back)
            return back;
    }
    return remove_file(temporary_name(name));
}

// Finishes such a file as this release does: the new file goes where the user's link leads (when
// the link may be followed) and the link gets its name back. Done again after a kill, it writes
// the same file again.
Expected<void, std::string> finish_earlier_release_link(const fs::path& dir, const JournalFile& file)
{
    const fs::path name = named_in(dir, file.name);
    const fs::path kept = kept_name(name);
    const fs::path temp = temporary_name(name);
    const fs::path link = is_link(kept) ? kept : name;
    const fs::path fresh = regular_here(temp) ? temp : name;
    if (regular_here(fresh)) {
        auto place = followed_place(dir, link);
        if (!place) {
            // A link this release may not write through: the new file keeps the folder's name,
            // as the release before this one would have left it.
            log_warn("the new {} stays in {}: {}", file.name, shown_text(dir), place.error());
            if (fresh == temp) {
                if (auto moved = move_own_file(temp, name); !moved)
                    return moved;
            }
            return remove_file(kept);
        }
        auto bytes = platform::read_whole_file(fresh);
        if (!bytes)
            return unexpected(fmt::format("{}: {}", shown_text(fresh), bytes.error().message()));
        const fs::path written_name = temporary_name(*place);
        if (auto written = platform::write_file_synced(written_name, *bytes, access_of(file.name), *place);
            !written) {
            remove_quietly(written_name);
            return unexpected(fmt::format("{}: {}", shown_text(written_name), written.error().message()));
        }
        if (auto moved = move_own_file(written_name, *place); !moved)
            return moved;
    }
    if (link == kept) {
        if (auto back = put_link_back(kept, name); !back)
            return back;
    }
    return remove_file(temp);
}

// A file the set drops (a cert.pfx no new one replaces) that is a link of the user's, at `link`
// (moved aside under the kept name, or not yet). Once the row is stored the link goes, and the
// file it led to stays as it was, as an import takes such a file away: the folder then holds no
// cert.pfx of another leaf and no link leading nowhere.
Expected<void, std::string> drop_linked_file(const fs::path& dir, std::string_view name, const fs::path& link)
{
    auto place = followed_place(dir, link);
    if (auto removed = remove_file(link); !removed)
        return removed;
    log_warn("no new {} could be made; the link to the earlier one, {}, is removed and that file left as it was",
             name, shown_text(place ? *place : link));
    return {};
}

// What to tell the user of a journal that cannot be read: it stays, and so does every earlier
// file kept beside it, until someone has looked.
std::string unreadable_journal(const fs::path& dir, std::string_view why)
{
    return fmt::format("{}：{}。该目录里以 .old.tmp 结尾的文件是这次更新前的证书文件，均已保留；请核对目录中的证书文件，"
                       "需要时把 .old.tmp 文件改回原名，然后删除此日志文件",
                       shown_text(journal_path(dir)), why);
}

// The places of the journal's files, in its order; the first link that may not be followed is
// the error.
Expected<std::vector<fs::path>, std::string> places_of(const fs::path& dir, const Journal& journal)
{
    std::vector<fs::path> places;
    for (const auto& file : journal.files) {
        if (earlier_release_link(dir, file)) {
            places.push_back(named_in(dir, file.name));
            continue;
        }
        auto place = OMBRI_TRY(place_of(dir, file.name));
        places.push_back(std::move(place));
    }
    return places;
}

std::string flush_failed(const fs::path& dir, const std::error_code& ec)
{
    return fmt::format("{}: {}", shown_text(dir), ec.message());
}

}  // namespace

Expected<void, std::error_code> sync_set_folders(const fs::path& dir)
{
    for (const fs::path& folder : folders_of_set(dir)) {
        if (auto flushed = platform::sync_directory(folder); !flushed)
            return flushed;
    }
    return {};
}

Expected<void, std::error_code> write_journal(const fs::path& dir, const Journal& journal)
{
    json::Json files = json::Json::array();
    for (const auto& file : journal.files)
        files.push_back({{"name", file.name}, {"replaced", file.replaced}, {"had_old", file.had_old}});
    const json::Json value = {
        {"expires_at", journal.expires_at}, {"created_dir", journal.created_dir}, {"files", std::move(files)}};
    return platform::write_file_synced(journal_path(dir), json::dump(value), platform::FileAccess::owner_only);
}

Expected<std::optional<Journal>, std::string> read_journal(const fs::path& dir)
{
    // A directory or a link under that name is none of the program's: never read through.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(journal_path(dir), ec);
    if (ec)
        return unexpected(unreadable_journal(dir, "无法读取（" + ec.message() + "）"));
    if (!fs::is_regular_file(status))
        return unexpected(unreadable_journal(dir, "不是本程序写入的普通文件"));
    auto text = platform::read_whole_file(journal_path(dir));
    if (!text)
        return unexpected(unreadable_journal(dir, "无法读取（" + text.error().message() + "）"));
    auto value = json::parse(*text);
    if (!value) {
        if (!has_kept_copy(dir))
            return std::optional<Journal>();
        return unexpected(unreadable_journal(dir, "内容不完整"));
    }
    auto unknown = [&] { return unexpected(unreadable_journal(dir, "内容无法识别")); };
    // Only the object form the program writes; a record's array form is no journal of it.
    if (!value->is_object())
        return unknown();
    auto record = json::Record::open(*value, "journal", {"expires_at", "created_dir", "files"});
    if (!record)
        return unknown();
    Journal journal;
    auto expires_at = record->string("expires_at");
    auto created_dir = record->boolean("created_dir");
    auto files = record->value("files");
    if (!expires_at || !created_dir || !files || !(*files)->is_array())
        return unknown();
    journal.expires_at = std::move(*expires_at);
    journal.created_dir = *created_dir;
    for (const auto& file : **files) {
        if (!file.is_object())
            return unknown();
        auto entry_record = json::Record::open(file, "journal file", {"name", "replaced", "had_old"});
        if (!entry_record)
            return unknown();
        auto name = entry_record->string("name");
        auto replaced = entry_record->boolean("replaced");
        auto had_old = entry_record->boolean("had_old");
        if (!name || !replaced || !had_old)
            return unknown();
        JournalFile entry{std::move(*name), *replaced, *had_old};
        // Only the names of the set are ever touched, whatever the file says.
        if (!is_set_file(entry.name))
            return unknown();
        journal.files.push_back(std::move(entry));
    }
    return std::optional<Journal>(std::move(journal));
}

// Puts back what the journal's set replaced. A file whose temporary is still there was never
// replaced; one whose kept copy is still there goes back; a new one without an earlier goes.
Expected<void, std::string> undo_set(const fs::path& dir, const Journal& journal)
{
    auto places = OMBRI_TRY(places_of(dir, journal));
    for (std::size_t i = journal.files.size(); i-- > 0;) {
        const JournalFile& file = journal.files[i];
        const fs::path& target = places[i];
        const fs::path temp = temporary_name(target);
        const fs::path kept = kept_name(target);
        Expected<void, std::string> done;
        if (earlier_release_link(dir, file)) {
            done = undo_earlier_release_link(dir, file);
        } else if (file.replaced && exists_here(temp)) {
            done = remove_file(temp);
            if (done)
                done = remove_file(kept);
        } else if (!file.replaced && is_link(kept)) {
            // A dropped file's link of the user's, moved aside.
            done = put_link_back(kept, target);
        } else if (exists_here(kept)) {
            // A rename between two names of one file does nothing: such a file was never replaced.
            std::error_code same_ec;
            done = fs::equivalent(kept, target, same_ec) ? remove_file(kept) : move_own_file(kept, target);
        } else if (file.replaced && !file.had_old) {
            done = remove_file(target);
        }
        if (!done)
            return done;
    }
    if (auto flushed = sync_set_folders(dir); !flushed)
        return unexpected(flush_failed(dir, flushed.error()));
    if (auto removed = remove_file(journal_path(dir)); !removed)
        return removed;
    if (journal.created_dir)
        remove_created_dir(dir);
    return {};
}

// Finishes the journal's set once its row is stored: every new file in place, every earlier one
// gone. A kept file that cannot be removed holds nothing the row needs; the next start's sweep
// takes it.
Expected<void, std::string> finish_set(const fs::path& dir, const Journal& journal)
{
    auto places = OMBRI_TRY(places_of(dir, journal));
    for (std::size_t i = 0; i < journal.files.size(); ++i) {
        const JournalFile& file = journal.files[i];
        const fs::path& target = places[i];
        const fs::path temp = temporary_name(target);
        if (earlier_release_link(dir, file)) {
            if (auto done = finish_earlier_release_link(dir, file); !done)
                return done;
        } else if (file.replaced && exists_here(temp)) {
            if (auto moved = move_own_file(temp, target); !moved)
                return moved;
        } else if (!file.replaced) {
            const fs::path here = named_in(dir, file.name);
            Expected<void, std::string> dropped;
            if (is_link(kept_name(here)))
                dropped = drop_linked_file(dir, file.name, kept_name(here));
            else if (is_link(here))
                dropped = drop_linked_file(dir, file.name, here);
            else if (exists_here(target))
                dropped = remove_file(target);
            if (!dropped)
                return dropped;
        }
    }
    if (auto flushed = sync_set_folders(dir); !flushed)
        return unexpected(flush_failed(dir, flushed.error()));
    for (const fs::path& target : places) {
        if (auto removed = remove_file(kept_name(target)); !removed)
            log_warn("cannot remove the earlier file {}", removed.error());
    }
    return remove_file(journal_path(dir));
}

}  // namespace ombri::cert_folder
