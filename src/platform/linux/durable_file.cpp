#include "platform/durable_file.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombri::platform {
namespace {

std::error_code last_error()
{
    return {errno, std::generic_category()};
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes now so that a failing close (a delayed write error) can be reported.
    int release_and_close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd);
    }

private:
    int m_fd;
};

enum class Flush { yes, no };

Expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                           FileAccess access, Flush flush)
{
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0)
        return unexpected(last_error());
    // A file left from an earlier attempt keeps its old mode through O_TRUNC.
    if (access == FileAccess::owner_only && ::fchmod(fd.get(), 0600) != 0)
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
    if (flush == Flush::yes && ::fsync(fd.get()) != 0)
        return unexpected(last_error());
    if (fd.release_and_close() != 0)
        return unexpected(last_error());
    return {};
}

}  // namespace

Expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                  std::string_view bytes, FileAccess access)
{
    return write_file(path, bytes, access, Flush::yes);
}

Expected<void, std::error_code> write_file_unsynced(const std::filesystem::path& path,
                                                    std::string_view bytes, FileAccess access)
{
    return write_file(path, bytes, access, Flush::no);
}

Expected<void, std::error_code> sync_file_system(const std::filesystem::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return unexpected(last_error());
    if (::syncfs(fd.get()) != 0)
        return unexpected(last_error());
    return {};
}

Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    // The move is done; a directory that cannot be flushed only weakens durability, so it is
    // not reported as a failed move.
    const auto dir = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0)
        ::fsync(dir_fd.get());
    return {};
}

}  // namespace ombri::platform
