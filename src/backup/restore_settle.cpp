/*
 * Decides, before any change, what the import takes away from the certificate folders and whether
 * every written folder ends with a key that fits its chain. settle_folders drops a backup cert.pfx
 * that has no chain, then lists the present files to take away. check_removed_places vets each of
 * those paths. check_restored_keys compares each written folder's chain and key as they will be
 * after the import, taken from the planned files or from the disk minus what is taken away.
 * Decoded and read key bytes are wiped with OPENSSL_cleanse once used.
 */
#include "backup/restore_settle.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "backup/errors.hpp"
#include "backup/restore_journal.hpp"
#include "cert/file_match.hpp"
#include "cert/files.hpp"
#include "common/base64.hpp"
#include "common/time_format.hpp"
#include "platform/durable_file.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

// True when the folder's chain is that of one of the rows (its leaf ends when a row's
// certificate does) and its key, if any, is that leaf's.
bool files_are_the_rows(const fs::path& dir, const std::vector<std::string>& expiries)
{
    // A folder without a readable chain never matches, so its files are taken away.
    auto chain = platform::read_whole_file(dir / k_fullchain_file);
    if (!chain)
        return false;
    const auto leaf_end = leaf_not_after(*chain);
    // Compared in Unix seconds: a row's "2030-01-01T00:00:00Z" matches a leaf whose not-after is
    // 1893456000.
    const bool ends_as_a_row = leaf_end && std::any_of(expiries.begin(), expiries.end(), [&](const std::string& text) {
        auto stored = parse_rfc3339(text);
        return stored && unix_seconds(*stored) == *leaf_end;
    });
    if (!ends_as_a_row)
        return false;
    // A chain alone, with no key beside it, counts as the row's.
    if (!is_here(dir / k_privkey_file))
        return true;
    auto key = platform::read_whole_file(dir / k_privkey_file);
    const bool fits = key && key_is_leafs(*chain, *key);
    // Wiped whether or not the key fits.
    if (key)
        OPENSSL_cleanse(key->data(), key->size());
    return fits;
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
        // The payload's data is base64; a failed decode gives none, just as for an absent file.
        auto bytes = base64_decode(it->second->source->data);
        if (!bytes)
            return std::nullopt;
        std::string text(bytes->begin(), bytes->end());
        OPENSSL_cleanse(bytes->data(), bytes->size());
        return text;
    }
    // A file the import takes away counts as gone even though it is still on the disk during the
    // check.
    if (taken_away.contains(path) || !is_here(path))
        return std::nullopt;
    auto text = platform::read_whole_file(path);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::vector<fs::path> settle_folders(std::vector<PlannedFile>& files, const std::vector<SnapshotRow>& rows)
{
    std::set<fs::path> new_chains;
    for (const auto& file : files) {
        if (file.target.filename() == k_fullchain_file)
            new_chains.insert(file.target.parent_path());
    }
    // Pointers into `files` taken before this call would no longer be valid after it.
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
    // An old cert.pfx beside a new chain would bundle the old certificate, so it goes.
    for (const auto& [dir, names] : written) {
        if (names.contains(std::string(k_fullchain_file)) && !names.contains(std::string(k_pfx_file)) &&
            is_here(dir / k_pfx_file))
            removed.push_back(dir / k_pfx_file);
    }
    std::map<fs::path, std::vector<std::string>> expiries;
    for (const auto& row : rows)
        expiries[row.dir].push_back(row.expires_at);
    for (const auto& [dir, ends] : expiries) {
        // Skipped when the backup brings a chain there, the folder is absent, or its files are
        // still a row's; otherwise each of the four files the backup does not write and that is
        // present goes.
        if (writes(dir, k_fullchain_file) || !is_here(dir) || files_are_the_rows(dir, ends))
            continue;
        for (std::string_view name : {k_fullchain_file, k_privkey_file, k_pfx_file, k_readme_file}) {
            if (!writes(dir, name) && is_here(dir / fs::u8path(name)))
                removed.push_back(dir / fs::u8path(name));
        }
    }
    return removed;
}

Result<void> check_removed_places(const std::vector<fs::path>& removed)
{
    // Stops at the first refused path; nothing has changed yet.
    for (const auto& path : removed) {
        if (auto plain = took_away_here(path); !plain)
            return plain;
    }
    return {};
}

Result<void> check_restored_keys(const std::vector<PlannedFile>& files, const std::vector<fs::path>& removed)
{
    std::map<fs::path, const PlannedFile*> planned;
    std::map<fs::path, std::string_view> folders;
    for (const auto& file : files) {
        planned.emplace(file.target, &file);
        // emplace keeps the first file's bundle name for a folder, used in the error.
        folders.emplace(file.target.parent_path(), file.bundle);
    }
    const std::set<fs::path> taken_away(removed.begin(), removed.end());
    for (const auto& [dir, bundle] : folders) {
        const auto chain = text_after_import(dir, k_fullchain_file, planned, taken_away);
        auto key = text_after_import(dir, k_privkey_file, planned, taken_away);
        // A new chain with no new key, beside an old certificate's key.pem that is not taken away,
        // fails here and refuses the import.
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

}  // namespace ombri
