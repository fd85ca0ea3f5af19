// A directory held immutable: its entries cannot be made, renamed or removed, by root neither,
// which is how tests make a file system refuse a change part-way. Header-only.
#pragma once

#include <filesystem>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ombri::test {

// The flag is set and cleared with set(); it is cleared when the object goes out of scope.
class Immutable {
public:
    explicit Immutable(const std::filesystem::path& dir)
        : m_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~Immutable()
    {
        set(false);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;

    // False when the file system takes no such flag (or the process may not set it).
    bool set(bool on)
    {
        int flags = 0;
        if (m_fd < 0 || ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) != 0)
            return false;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        return ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
    }

private:
    int m_fd;
};

}  // namespace ombri::test
