#include "backup/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include "backup/backup_files.hpp"
#include "backup/container.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

// The prefixes of PrivateTempDir that the export and the import stage their snapshots under.
constexpr std::string_view k_snapshot_dir_prefixes[] = {"ombri-backup-", "ombri-import-"};

bool is_snapshot_dir_name(std::string_view name)
{
    for (std::string_view prefix : k_snapshot_dir_prefixes) {
        if (name.starts_with(prefix))
            return true;
    }
    return false;
}

// True when `dir` is the user's own directory and no process holds its lock: the export or
// import that made it has ended without removing it.
bool abandoned(const fs::path& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    // The lock goes with the descriptor when this returns: the directory is removed after that,
    // and a new export never takes this random name again.
    const bool free = ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

std::size_t remove_abandoned_snapshot_dirs(const fs::path& temp_dir)
{
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(temp_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!is_snapshot_dir_name(it->path().filename().string()) || !fs::is_directory(it->symlink_status(type_ec)))
            continue;
        if (!abandoned(it->path()))
            continue;
        std::error_code failed;
        fs::remove_all(it->path(), failed);
        if (failed)
            log_warn("startup: cannot remove the backup staging directory {}: {}", path_text(it->path()),
                     failed.message());
        else
            ++removed;
    }
    return removed;
}

std::size_t remove_unfinished_backup_files(const fs::path& downloads_dir)
{
    const std::string tail = "." + std::string(k_backup_extension) + ".tmp";
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(downloads_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->path().filename().string().ends_with(tail) || !fs::is_regular_file(it->symlink_status(type_ec)))
            continue;
        std::error_code failed;
        if (fs::remove(it->path(), failed))
            ++removed;
        else if (failed)
            log_warn("startup: cannot remove the unfinished backup file {}: {}", path_text(it->path()),
                     failed.message());
    }
    return removed;
}

}  // namespace

std::size_t sweep_backup_leftovers(const fs::path& temp_dir, const fs::path& downloads_dir)
{
    std::size_t removed = temp_dir.empty() ? 0 : remove_abandoned_snapshot_dirs(temp_dir);
    if (!downloads_dir.empty())
        removed += remove_unfinished_backup_files(downloads_dir);
    if (removed > 0)
        log_warn("startup: removed {} leftover(s) of an interrupted backup export or import", removed);
    return removed;
}

}  // namespace ombri
