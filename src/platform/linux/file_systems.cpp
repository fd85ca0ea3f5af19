#include "platform/file_systems.hpp"

#include <cerrno>
#include <set>

#include <sys/stat.h>

#include "platform/durable_file.hpp"

namespace ombri::platform {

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
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

}  // namespace ombri::platform
