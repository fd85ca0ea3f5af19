// A folder opened once and held open while a change is made in it. Every name in it is reached
// through the open descriptor (by the descriptor's own name under /proc/self/fd, which the kernel
// resolves to the folder the descriptor holds, as openat resolves a name against it, without
// walking the folder's path again), so that whatever is put under that path meanwhile, such as a
// link to another folder, is never reached: the creates, renames and removals made through
// path() all land in the folder that was opened.
#pragma once

#include "layer/foundation.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "common/expected.hpp"
#include "common/unique_fd.hpp"

namespace ombri::platform {

class HeldFolder {
public:
    // Opens the folder at `real` (its path with every link resolved, as the caller checked it)
    // without following a link at its end: a link put there since fails with ELOOP, anything
    // but a folder with ENOTDIR. `shown` is the path it is known by (a link of the user's may
    // stand for the folder), for texts and for what lies beside it.
    static Expected<std::shared_ptr<const HeldFolder>, std::error_code> open(const std::filesystem::path& real,
                                                                            std::filesystem::path shown);
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    // The folder as reached through the descriptor: a name joined to it is that name in the held
    // folder.
    const std::filesystem::path& path() const { return m_path; }
    const std::filesystem::path& shown() const { return m_shown; }
    // Whether the shown path, every link of it followed, still leads to the held folder.
    bool still_shown() const;
    // Whether `path` itself (a link at its end not followed) is the held folder.
    bool is_named(const std::filesystem::path& path) const;

    // `path` with the path of a held folder in front of it given as that folder's shown path;
    // any other path as it is.
    static std::filesystem::path shown_path(const std::filesystem::path& path);

private:
    HeldFolder(UniqueFd fd, std::filesystem::path shown);

    UniqueFd m_fd;
    std::filesystem::path m_path;
    std::filesystem::path m_shown;
};

}  // namespace ombri::platform
