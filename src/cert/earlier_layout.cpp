#include "cert/earlier_layout.hpp"

#include <chrono>

#include "cert/file_match.hpp"
#include "cert/file_set.hpp"
#include "cert/folder_paths.hpp"
#include "common/time_format.hpp"
#include "logs/logger.hpp"
#include "platform/durable_file.hpp"

namespace ombri::cert_folder {
namespace {

namespace fs = std::filesystem;

// The files of a staged folder whose row was committed go into the folder the way a new set
// does: under their temporary names (second names, so that the staged folder stays whole until
// the set is in place and a kill meanwhile decides the same again), then put in place under a
// journal that carries the row's expiry.
Expected<void, RecoveryFailure> put_earlier_staged_set_in_place(const fs::path& staged_dir, const fs::path& dir,
                                                                const std::string& expiry)
{
    StagedCertFiles set{dir, {dir / k_fullchain_file, dir / k_privkey_file}, expiry, !exists_here(dir)};
    std::error_code ec;
    if (set.created_dir && !fs::create_directories(dir, ec) && ec)
        return unexpected(RecoveryFailure{"create the certificate folder", ec});
    auto held = hold_folder(dir, false);
    if (!held)
        return unexpected(RecoveryFailure{"open the certificate folder", held.error().text});
    set.held = std::move(*held);
    for (std::string_view name : k_set_files) {
        const fs::path from = named_in(staged_dir, name);
        if (!exists_here(from))
            continue;
        auto place = place_of(set.held->path(), name);
        if (!place)
            return unexpected(RecoveryFailure{"stage the files of the earlier layout", place.error()});
        if (auto linked = link_or_copy(from, temporary_name(*place), access_of(name)); !linked)
            return unexpected(RecoveryFailure{"stage the files of the earlier layout", linked.error()});
        set.pfx = set.pfx || name == k_pfx_file;
        set.readme = set.readme || name == k_readme_file;
    }
    if (auto placed = put_staged_cert_files_in_place(set); !placed)
        return unexpected(RecoveryFailure{"put in place the files of the earlier layout",
                                          placed.error().detail().value_or(placed.error().message())});
    finish_cert_files(set);
    return {};
}

}  // namespace

std::optional<std::string> expiry_of_leaf(const fs::path& chain_file, const std::vector<std::string>& expiries)
{
    auto bytes = platform::read_whole_file(chain_file);
    if (!bytes)
        return std::nullopt;
    const auto end = leaf_not_after(*bytes);
    if (!end)
        return std::nullopt;
    for (const auto& text : expiries) {
        auto stored = parse_rfc3339(text);
        if (stored && unix_seconds(*stored) == *end)
            return text;
    }
    return std::nullopt;
}

bool has_earlier_layout_swap(const fs::path& dir)
{
    return exists_here(marked(dir, k_earlier_staged_mark)) || exists_here(marked(dir, k_earlier_replaced_mark));
}


Expected<void, RecoveryFailure> recover_earlier_layout_swap(const fs::path& dir,
                                                            const std::vector<std::string>* owner_expiries)
{
    const fs::path staged = marked(dir, k_earlier_staged_mark);
    const fs::path replaced = marked(dir, k_earlier_replaced_mark);
    if (exists_here(replaced)) {
        Expected<void, std::error_code> done;
        if (exists_here(staged) && exists_here(dir)) {
            // Left by an earlier swap whose clean-up failed: a set older than both.
            done = remove_tree(replaced);
        } else {
            // A swap cut off after the old folder was renamed: the folder that took its name is the
            // staged set again, and the old folder gets its name back, with the user's files in it.
            if (exists_here(dir))
                done = rename_dir(dir, staged);
            if (done)
                done = rename_dir(replaced, dir);
        }
        if (done)
            done = platform::sync_directory(dir.parent_path());
        if (!done)
            return unexpected(RecoveryFailure{"give back the folder of the earlier layout", done.error()});
    }
    if (!exists_here(staged))
        return {};
    std::optional<std::string> expiry;
    if (owner_expiries && exists_here(named_in(staged, k_privkey_file)))
        expiry = expiry_of_leaf(named_in(staged, k_fullchain_file), *owner_expiries);
    if (expiry) {
        if (auto placed = put_earlier_staged_set_in_place(staged, dir, *expiry); !placed)
            return placed;
    }
    if (auto removed = remove_tree(staged); !removed)
        return unexpected(RecoveryFailure{"remove the staged folder of the earlier layout", removed.error()});
    if (expiry)
        log_warn("startup: put in place the new files of the earlier layout whose row was stored in {}", dir.string());
    else
        log_warn("startup: dropped the new files of the earlier layout whose row was not stored in {}", dir.string());
    return {};
}

}  // namespace ombri::cert_folder
