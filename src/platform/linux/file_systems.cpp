/*
 * Syncs each distinct file system under a list of paths once, tells whether two paths lie on one
 * device, and resolves a symbolic link to its target along with a verdict on who could have
 * changed it.
 */
#include "platform/file_systems.hpp"

#include <cerrno>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable_file.hpp"

namespace ombri::platform {

// A path that does not exist is skipped. Any other stat failure stops the loop with that error.
Expected<void, std::error_code> sync_file_systems(const std::vector<std::filesystem::path>& paths)
{
    std::set<dev_t> synced;
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            return unexpected(std::error_code(errno, std::generic_category()));
        }
        // insert fails for a device already seen, so /home/a and /home/b on one device lead to a
        // single sync.
        if (!synced.insert(st.st_dev).second)
            continue;
        if (auto done = sync_file_system(path); !done)
            return done;
    }
    return {};
}

bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat first {};
    struct stat second {};
    // False when either stat fails, so a missing path never matches.
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

std::optional<LinkTarget> symbolic_link_target(const std::filesystem::path& path)
{
    struct stat link {};
    // Gives nullopt only when the path itself is not a link. On a later failure, out is returned
    // with just the fields set so far.
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return std::nullopt;
    LinkTarget out;
    std::error_code ec;
    out.named = std::filesystem::read_symlink(path, ec);
    if (ec)
        return out;
    if (out.named.is_relative())
        out.named = path.parent_path() / out.named;
    // Only the parent folder is made canonical. The final name is left unfollowed, so the lstat
    // below sees a link there as not a regular file.
    const std::filesystem::path folder = std::filesystem::canonical(out.named.parent_path(), ec);
    if (ec)
        return out;
    out.file = folder / out.named.filename();
    struct stat file {};
    struct stat where {};
    if (::lstat(out.file.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || ::stat(folder.c_str(), &where) != 0)
        return out;
    const uid_t me = ::geteuid();
    // The link, the file and its real folder must all belong to the effective user before folder
    // permissions are even looked at.
    if (link.st_uid != me || file.st_uid != me || where.st_uid != me)
        out.trust = LinkTrust::another_owner;
    // On a folder with an access list the group bits are its mask, which bounds every entry.
    else if ((where.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        out.trust = LinkTrust::others_may_write;
    else
        out.trust = LinkTrust::own;
    return out;
}

}  // namespace ombri::platform
