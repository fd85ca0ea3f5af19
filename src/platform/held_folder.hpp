// A folder opened once and held open while a change is made in it. Every name in it is reached
// through the open descriptor (by the descriptor's own name under /proc/self/fd, which the kernel
// resolves to the folder the descriptor holds, as openat resolves a name against it, without
// walking the folder's path again), so that whatever is put under that path meanwhile, such as a
// link to another folder, is never reached: the creates, renames and removals made through
// path() all land in the folder that was opened. The folder it lay in when it was opened is held
// the same way (parent_path()), for what is done to the folder's own name.
#pragma once

#include "layer/foundation.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "common/expected.hpp"
#include "common/unique_fd.hpp"

namespace ombri::platform {

// Which folder a path led to when it was checked: its device and inode.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

class HeldFolder {
public:
    // The folder at `real` (a path without links, as the caller resolved it), to be compared with
    // what open() opens later.
    static Expected<FolderIdentity, std::error_code> identify(const std::filesystem::path& real);
    // Opens the folder at `real` (its path with every link resolved, as the caller checked it)
    // one name at a time from the root, following no link on the way: a link put anywhere on
    // that path since the check fails with ELOOP or ENOTDIR, and a folder other than the one
    // checked (`checked`, moved there meanwhile) with ESTALE (is_replaced tells these apart).
    // `shown` is the path it is known by (a link of the user's may stand for the folder), for
    // texts and for what lies beside it.
    static Expected<std::shared_ptr<const HeldFolder>, std::error_code> open(const std::filesystem::path& real,
                                                                            std::filesystem::path shown,
                                                                            const FolderIdentity& checked);
    // Whether open() failed because what the path leads to is no longer what was checked.
    static bool is_replaced(const std::error_code& ec);
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    // The folder as reached through the descriptor: a name joined to it is that name in the held
    // folder.
    const std::filesystem::path& path() const { return m_path; }
    // The folder it lay in when it was opened, reached the same way; joined with the folder's
    // name (the last name of the path it was opened by) it is the folder, wherever that folder
    // has been moved or linked since.
    const std::filesystem::path& parent_path() const { return m_parent_path; }
    const std::filesystem::path& shown() const { return m_shown; }
    // Whether the shown path, every link of it followed, still leads to the held folder.
    bool still_shown() const;
    // Whether `path` itself (a link at its end not followed) is the held folder.
    bool is_named(const std::filesystem::path& path) const;

    // `path` with the path of a held folder in front of it given as that folder's shown path;
    // any other path as it is.
    static std::filesystem::path shown_path(const std::filesystem::path& path);

private:
    HeldFolder(UniqueFd fd, UniqueFd parent, std::filesystem::path shown, std::filesystem::path shown_parent);

    UniqueFd m_fd;
    UniqueFd m_parent;
    std::filesystem::path m_path;
    std::filesystem::path m_parent_path;
    std::filesystem::path m_shown;
};

}  // namespace ombri::platform
