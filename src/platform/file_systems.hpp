// Flushing the several file systems that one change spans: a data directory whose certificate
// folders, or the whole certificates directory, are links to other disks.
#pragma once

#include "layer/foundation.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "common/expected.hpp"

namespace ombri::platform {

// Flushes every written file and directory of each file system that holds one of `paths`, each
// file system once however many of the paths it holds. A path that does not exist is passed
// over; the first failing flush is the error.
Expected<void, std::error_code> sync_file_systems(const std::vector<std::filesystem::path>& paths);

// True when both paths (which must exist) lie on one file system, so that one can be renamed
// into the other's place; false also when either cannot be looked at.
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a symbolic link may be followed to write where it leads: only when nobody but the
// process's own user could have made it or can change where it leads.
enum class LinkTrust {
    // The link, the file it names and that file's folder are the user's; no one else may write
    // in the folder.
    own,
    // The link leads nowhere, or to something other than a regular file (a folder, another link).
    no_regular_file,
    // The link, the file or its folder belongs to another user.
    another_owner,
    // Others may write in the file's folder (its group or everyone, or an access list's entries).
    others_may_write,
};

struct LinkTarget {
    // What the link says, made absolute against the link's folder.
    std::filesystem::path named;
    // The file it leads to, in its folder's real path.
    std::filesystem::path file;
    LinkTrust trust = LinkTrust::no_regular_file;
};

// None when `path` is not a symbolic link (or does not exist).
std::optional<LinkTarget> symbolic_link_target(const std::filesystem::path& path);

}  // namespace ombri::platform
