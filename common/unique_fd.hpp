// The one owner of a POSIX file descriptor: closes it when it dies, unless it was given away.
#pragma once

#include "layer/foundation.hpp"

#include <unistd.h>

#include <utility>

namespace ombri {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Closes now, so that a failing close (a delayed write error) can be reported: close()'s
    // result.
    int close_now() { return ::close(release()); }

private:
    int m_fd = -1;
};

}  // namespace ombri
