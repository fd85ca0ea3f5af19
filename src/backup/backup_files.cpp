/*
 * Carries the file steps of export and restore: a database snapshot that VACUUM INTO writes into a
 * file made beforehand, whole-file replacement through a temporary sibling, a search for a free
 * name, and a locked temporary directory. Failures come back as backup errors carrying the
 * operating system's error code or the database's message. A failed atomic write or directory
 * creation removes the temporary file or directory it made.
 */
#include "backup/backup_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "backup/errors.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

// Reads errno at once, before another call such as close can change it.
std::error_code last_backup_os_error()
{
    return std::error_code(errno, std::system_category());
}

}  // namespace

fs::path unused_path(const fs::path& directory, const std::string& stem, std::string_view extension)
{
    // Candidates run "stem.ext", "stem-2.ext", "stem-3.ext" and so on; symlink_status counts a
    // dangling link as taken.
    for (int n = 1;; ++n) {
        std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
        name += extension;
        fs::path candidate = directory / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec)))
            return candidate;
    }
}

Result<PrivateTempDir> PrivateTempDir::create(const fs::path& temp_dir, std::string_view prefix)
{
    // mkdtemp replaces the six trailing X's in place and creates the directory with mode 0700, so
    // it needs a writable copy of the pattern.
    std::string pattern = (temp_dir / (std::string(prefix) + "XXXXXX")).native();
    if (!::mkdtemp(pattern.data()))
        return unexpected(backup_os_error("无法写入临时文件", last_backup_os_error()));
    const int lock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The lock sits on a descriptor of the directory itself, kept open as m_lock. The error is
    // saved before close and remove can overwrite errno, and the new, empty directory is removed
    // so a failure leaves nothing behind.
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        const auto error = last_backup_os_error();
        if (lock >= 0)
            ::close(lock);
        std::error_code ignored;
        fs::remove(pattern, ignored);
        return unexpected(backup_os_error("无法写入临时文件", error));
    }
    return PrivateTempDir(fs::path(pattern), lock);
}

PrivateTempDir::~PrivateTempDir()
{
    // A moved-from object holds an empty path and lock -1, so it removes and closes nothing.
    // Removal comes before close, so the lock stays held while the contents are deleted.
    if (!m_path.empty()) {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    if (m_lock >= 0)
        ::close(m_lock);
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, platform::FileAccess access)
{
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return unexpected(backup_os_error("无法创建备份目录", ec));
    }
    // "/d/cert.pem" is written through "/d/cert.pem.tmp"; a target with no file name, such as
    // "/d/", goes through "/d/tmp.tmp".
    fs::path temp = target.has_filename() ? target : target / "tmp";
    temp += ".tmp";
    if (auto written = platform::write_file_synced(temp, bytes, access); !written) {
        fs::remove(temp, ec);
        return unexpected(backup_os_error("写入文件失败", written.error()));
    }
    if (auto moved = platform::replace_file(temp, target); !moved) {
        fs::remove(temp, ec);
        return unexpected(backup_os_error("保存文件失败", moved.error()));
    }
    return {};
}

Result<void> snapshot_locked_database(Database& db, const fs::path& target)
{
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return unexpected(backup_os_error("无法创建备份目录", ec));
    }
    // Any old copy is removed first, since O_EXCL below fails when the name already exists.
    fs::remove(target, ec);
    // VACUUM INTO fills an empty file that exists and keeps its mode, so the copy is created
    // here for the user alone before the database writes anything into it.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return unexpected(backup_os_error("数据库快照失败", last_backup_os_error()));
    ::close(fd);

    auto stmt = db.prepare("VACUUM INTO ?1");
    if (!stmt)
        return unexpected(backup_error("数据库快照失败").with_detail(stmt.error().text()));
    if (auto bound = stmt->bind(1, target.native()); !bound)
        return unexpected(backup_error("数据库快照失败").with_detail(bound.error().text()));
    if (auto ran = stmt->run(); !ran)
        return unexpected(backup_error("数据库快照失败").with_detail(ran.error().text()));
    return {};
}

Result<void> snapshot_database(SharedDatabase& shared, const fs::path& target)
{
    auto db = shared.lock();
    return snapshot_locked_database(*db, target);
}

}  // namespace ombri
