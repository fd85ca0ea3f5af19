#include "cert/set_journal.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cert/folder_paths.hpp"
#include "common/json.hpp"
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
        if (place && exists_here(kept_name(*place)))
            return true;
    }
    return false;
}

// What to tell the user of a journal that cannot be read: it stays, and so does every earlier
// file kept beside it, until someone has looked.
std::string unreadable_journal(const fs::path& dir, std::string_view why)
{
    return fmt::format("{}：{}。该目录里以 .old.tmp 结尾的文件是这次更新前的证书文件，均已保留；请核对目录中的证书文件，"
                       "需要时把 .old.tmp 文件改回原名，然后删除此日志文件",
                       path_text(journal_path(dir)), why);
}

// The places of the journal's files, in its order; the first link that may not be followed is
// the error.
Expected<std::vector<fs::path>, std::string> places_of(const fs::path& dir, const Journal& journal)
{
    std::vector<fs::path> places;
    for (const auto& file : journal.files) {
        auto place = place_of(dir, file.name);
        if (!place)
            return unexpected(std::move(place).error());
        places.push_back(std::move(*place));
    }
    return places;
}

std::string flush_failed(const fs::path& dir, const std::error_code& ec)
{
    return fmt::format("{}: {}", path_text(dir), ec.message());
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
    const json::Json& v = *value;
    if (!v.is_object() || !v.contains("expires_at") || !v["expires_at"].is_string() || !v.contains("created_dir") ||
        !v["created_dir"].is_boolean() || !v.contains("files") || !v["files"].is_array())
        return unknown();
    Journal journal;
    journal.expires_at = v["expires_at"].get<std::string>();
    journal.created_dir = v["created_dir"].get<bool>();
    for (const auto& file : v["files"]) {
        if (!file.is_object() || !file.contains("name") || !file["name"].is_string() || !file.contains("replaced") ||
            !file["replaced"].is_boolean() || !file.contains("had_old") || !file["had_old"].is_boolean())
            return unknown();
        JournalFile entry{file["name"].get<std::string>(), file["replaced"].get<bool>(), file["had_old"].get<bool>()};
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
    auto places = places_of(dir, journal);
    if (!places)
        return unexpected(std::move(places).error());
    for (std::size_t i = journal.files.size(); i-- > 0;) {
        const JournalFile& file = journal.files[i];
        const fs::path& target = (*places)[i];
        const fs::path temp = temporary_name(target);
        const fs::path kept = kept_name(target);
        Expected<void, std::string> done;
        if (file.replaced && exists_here(temp)) {
            done = remove_file(temp);
            if (done)
                done = remove_file(kept);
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
    auto places = places_of(dir, journal);
    if (!places)
        return unexpected(std::move(places).error());
    for (std::size_t i = 0; i < journal.files.size(); ++i) {
        const JournalFile& file = journal.files[i];
        const fs::path& target = (*places)[i];
        const fs::path temp = temporary_name(target);
        if (file.replaced && exists_here(temp)) {
            if (auto moved = move_own_file(temp, target); !moved)
                return moved;
        } else if (!file.replaced && exists_here(target)) {
            if (auto removed = remove_file(target); !removed)
                return removed;
        }
    }
    if (auto flushed = sync_set_folders(dir); !flushed)
        return unexpected(flush_failed(dir, flushed.error()));
    for (const fs::path& target : *places) {
        if (auto removed = remove_file(kept_name(target)); !removed)
            log_warn("cannot remove the earlier file {}", removed.error());
    }
    return remove_file(journal_path(dir));
}

}  // namespace ombri::cert_folder
