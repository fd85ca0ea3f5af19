#include "platform/durable_file.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/try.hpp"
#include "common/unique_fd.hpp"

namespace ombri::platform {
namespace {

std::error_code last_error()
{
    return {errno, std::generic_category()};
}


enum class Flush { yes, no };

// The POSIX access list of a file as the kernel keeps it (an extended attribute).
constexpr const char* k_access_list = "system.posix_acl_access";

bool no_access_list(int error)
{
    return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP;
}

// What a new file takes over from the earlier file it replaces.
struct Likeness {
    struct stat info {};
    // The access list's bytes; none when the file has only its mode.
    std::optional<std::string> access_list;
};

// None when `like` is not given or is not a regular file of its own (a link is never looked
// through here).
Expected<std::optional<Likeness>, std::error_code> likeness_of(const std::filesystem::path& like)
{
    if (like.empty())
        return std::optional<Likeness>();
    Likeness out;
    if (::lstat(like.c_str(), &out.info) != 0) {
        if (errno == ENOENT)
            return std::optional<Likeness>();
        return unexpected(last_error());
    }
    if (!S_ISREG(out.info.st_mode))
        return std::optional<Likeness>();
    for (;;) {
        const ssize_t size = ::lgetxattr(like.c_str(), k_access_list, nullptr, 0);
        if (size < 0) {
            if (no_access_list(errno))
                break;
            return unexpected(last_error());
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::lgetxattr(like.c_str(), k_access_list, bytes.data(), bytes.size());
        if (got < 0 && errno == ERANGE)
            continue;  // The list grew in between: asked again.
        if (got < 0)
            return unexpected(last_error());
        bytes.resize(static_cast<std::size_t>(got));
        out.access_list = std::move(bytes);
        break;
    }
    return std::optional<Likeness>(std::move(out));
}

// Owner and group first (a change of owner clears mode bits), then the access list, then the
// mode (which, on a file with an access list, sets its mask as the earlier file had it). A file
// for the owner alone (a key) is never left readable by everyone else, whatever its earlier file
// allowed; its group and the users its access list names keep what they had.
Expected<void, std::error_code> take_likeness(int fd, const Likeness& like, FileAccess access)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return unexpected(last_error());
    bool group_kept = true;
    if (::geteuid() == 0) {
        if ((now.st_uid != like.info.st_uid || now.st_gid != like.info.st_gid) &&
            ::fchown(fd, like.info.st_uid, like.info.st_gid) != 0)
            return unexpected(last_error());
    } else if (now.st_gid != like.info.st_gid && ::fchown(fd, static_cast<uid_t>(-1), like.info.st_gid) != 0) {
        if (errno != EPERM)
            return unexpected(last_error());
        group_kept = false;
    }
    if (like.access_list && group_kept) {
        if (::fsetxattr(fd, k_access_list, like.access_list->data(), like.access_list->size(), 0) != 0 &&
            !no_access_list(errno))
            return unexpected(last_error());
    } else if (::fremovexattr(fd, k_access_list) != 0 && !no_access_list(errno)) {
        // A folder's default access list gives a new file entries that the earlier one lacked.
        return unexpected(last_error());
    }
    mode_t mode = like.info.st_mode & 0777;
    if (!group_kept)
        mode &= ~static_cast<mode_t>(070);
    if (access == FileAccess::owner_only)
        mode &= ~static_cast<mode_t>(007);
    if (::fchmod(fd, mode) != 0)
        return unexpected(last_error());
    return {};
}

Expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                           FileAccess access, const std::filesystem::path& like_path, Flush flush)
{
    auto like = OMBRI_TRY(likeness_of(like_path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return unexpected(last_error());
    // Until it takes the earlier file's access the new file is its owner's alone.
    const mode_t mode = access == FileAccess::owner_only || like ? 0600 : 0644;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0)
        return unexpected(last_error());

    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return unexpected(last_error());
        }
        written += static_cast<std::size_t>(n);
    }
    if (like) {
        if (auto taken = take_likeness(fd.get(), *like, access); !taken)
            return taken;
    }
    if (flush == Flush::yes && ::fsync(fd.get()) != 0)
        return unexpected(last_error());
    if (fd.close_now() != 0)
        return unexpected(last_error());
    return {};
}

// After a move that is done: a directory that cannot be flushed only weakens durability, so it
// is not reported as a failed move.
void flush_directory_of(const std::filesystem::path& moved)
{
    const auto dir = moved.has_parent_path() ? moved.parent_path() : std::filesystem::path(".");
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0)
        ::fsync(dir_fd.get());
}

}  // namespace

Expected<void, std::error_code> write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                                  FileAccess access, const std::filesystem::path& like)
{
    return write_file(path, bytes, access, like, Flush::yes);
}

Expected<void, std::error_code> write_file_unsynced(const std::filesystem::path& path, std::string_view bytes,
                                                    FileAccess access, const std::filesystem::path& like)
{
    return write_file(path, bytes, access, like, Flush::no);
}

Expected<void, std::error_code> sync_file_system(const std::filesystem::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return unexpected(last_error());
    if (::syncfs(fd.get()) != 0)
        return unexpected(last_error());
    return {};
}

Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return unexpected(last_error());
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return unexpected(last_error());
        }
        if (n == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

Expected<void, std::error_code> sync_directory(const std::filesystem::path& dir)
{
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return unexpected(last_error());
    if (::fsync(fd.get()) != 0)
        return unexpected(last_error());
    return {};
}

Expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return unexpected(last_error());
    flush_directory_of(to);
    return {};
}

Expected<void, std::error_code> move_file_no_replace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return unexpected(last_error());
    flush_directory_of(to);
    return {};
}

}  // namespace ombri::platform
