#include "platform/held_folder.hpp"

#include "common/try.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace ombri::platform {
namespace {

namespace fs = std::filesystem;

// The shown path of every held folder (and of the folder it lies in), by the path it is reached
// through.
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

std::error_code last_error()
{
    return std::error_code(errno, std::generic_category());
}

std::string through_proc(const UniqueFd& fd)
{
    return "/proc/self/fd/" + std::to_string(fd.get());
}

// The folder at the absolute path `real`, and the folder it lies in, each name opened against the
// one before without following a link (a link there fails with ELOOP, anything but a folder with
// ENOTDIR). The names on the way are opened only to be looked through (O_PATH): a folder that the
// user may enter but not list still leads on.
Expected<std::pair<UniqueFd, UniqueFd>, std::error_code> walk_without_links(const fs::path& real)
{
    if (!real.is_absolute() || !real.has_filename())
        return unexpected(std::make_error_code(std::errc::invalid_argument));
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0)
        return unexpected(last_error());
    const fs::path relative = real.relative_path();
    auto name = relative.begin();
    for (auto next = std::next(name); next != relative.end(); name = next++) {
        if (name->empty())
            continue;
        UniqueFd inner(::openat(at.get(), name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.get() < 0)
            return unexpected(last_error());
        at = std::move(inner);
    }
    UniqueFd folder(::openat(at.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return unexpected(last_error());
    return std::pair{std::move(folder), std::move(at)};
}

}  // namespace

Expected<FolderIdentity, std::error_code> HeldFolder::identify(const fs::path& real)
{
    struct stat seen {};
    if (::lstat(real.c_str(), &seen) != 0)
        return unexpected(last_error());
    if (!S_ISDIR(seen.st_mode))
        return unexpected(std::make_error_code(std::errc::not_a_directory));
    return FolderIdentity{seen.st_dev, seen.st_ino};
}

Expected<std::shared_ptr<const HeldFolder>, std::error_code> HeldFolder::open(const fs::path& real, fs::path shown,
                                                                             const FolderIdentity& checked)
{
    auto walked = OMBRI_TRY(walk_without_links(real));
    auto& [fd, parent] = walked;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return unexpected(last_error());
    if (opened.st_dev != checked.device || opened.st_ino != checked.inode)
        return unexpected(std::error_code(ESTALE, std::generic_category()));
    fs::path shown_parent = shown.filename() == real.filename() ? shown.parent_path() : real.parent_path();
    std::shared_ptr<const HeldFolder> held(
        new HeldFolder(std::move(fd), std::move(parent), std::move(shown), std::move(shown_parent)));
    // Without /proc the descriptor has no name to reach the folder by: nothing is written then.
    struct stat through {};
    if (::stat(held->m_path.c_str(), &through) != 0 || !same_object(through, opened))
        return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return held;
}

bool HeldFolder::is_replaced(const std::error_code& ec)
{
    return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory ||
           ec == std::error_code(ESTALE, std::generic_category());
}

HeldFolder::HeldFolder(UniqueFd fd, UniqueFd parent, fs::path shown, fs::path shown_parent)
    : m_fd(std::move(fd)),
      m_parent(std::move(parent)),
      m_path(through_proc(m_fd)),
      m_parent_path(through_proc(m_parent)),
      m_shown(std::move(shown))
{
    auto& held = registry();
    std::lock_guard lock(held.mutex);
    held.shown[m_path.string()] = m_shown;
    held.shown[m_parent_path.string()] = std::move(shown_parent);
}

HeldFolder::~HeldFolder()
{
    auto& held = registry();
    std::lock_guard lock(held.mutex);
    held.shown.erase(m_path.string());
    held.shown.erase(m_parent_path.string());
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
