#include "platform/held_folder.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace ombri::platform {
namespace {

namespace fs = std::filesystem;

// The shown path of every held folder, by the path it is reached through.
struct Registry {
    std::mutex mutex;
    std::map<std::string, fs::path> shown;
};

Registry& registry()
{
    static Registry held;
    return held;
}

bool same_object(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Expected<std::shared_ptr<const HeldFolder>, std::error_code> HeldFolder::open(const fs::path& real, fs::path shown)
{
    UniqueFd fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return unexpected(std::error_code(errno, std::generic_category()));
    std::shared_ptr<const HeldFolder> held(new HeldFolder(std::move(fd), std::move(shown)));
    // Without /proc the descriptor has no name to reach the folder by: nothing is written then.
    struct stat through {};
    struct stat opened {};
    if (::stat(held->m_path.c_str(), &through) != 0 || ::fstat(held->m_fd.get(), &opened) != 0 ||
        !same_object(through, opened))
        return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return held;
}

HeldFolder::HeldFolder(UniqueFd fd, fs::path shown)
    : m_fd(std::move(fd)), m_path("/proc/self/fd/" + std::to_string(m_fd.get())), m_shown(std::move(shown))
{
    auto& held = registry();
    std::lock_guard lock(held.mutex);
    held.shown[m_path.string()] = m_shown;
}

HeldFolder::~HeldFolder()
{
    auto& held = registry();
    std::lock_guard lock(held.mutex);
    held.shown.erase(m_path.string());
}

bool HeldFolder::still_shown() const
{
    struct stat now {};
    struct stat opened {};
    return ::stat(m_shown.c_str(), &now) == 0 && ::fstat(m_fd.get(), &opened) == 0 && same_object(now, opened);
}

bool HeldFolder::is_named(const fs::path& path) const
{
    struct stat named {};
    struct stat opened {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(m_fd.get(), &opened) == 0 && same_object(named, opened);
}

fs::path HeldFolder::shown_path(const fs::path& path)
{
    const std::string text = path.string();
    auto& held = registry();
    std::lock_guard lock(held.mutex);
    for (const auto& [through, shown] : held.shown) {
        if (text.compare(0, through.size(), through) != 0)
            continue;
        if (text.size() == through.size())
            return shown;
        if (text[through.size()] == '/')
            return shown / fs::path(text.substr(through.size() + 1));
    }
    return path;
}

}  // namespace ombri::platform
