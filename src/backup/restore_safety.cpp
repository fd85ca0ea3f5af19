#include "backup/restore_safety.hpp"

#include <system_error>

#include "backup/backup_files.hpp"
#include "backup/errors.hpp"
#include "cert/files.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"

namespace ombri {
namespace fs = std::filesystem;

namespace {

enum class LinkedFolders { follow, keep_as_links };

// The copy of one directory. A link to a file is copied as the file; a link to a folder is
// followed where `linked` says so (a certificate folder that is a link to where a web server
// reads: the import may change the files there), and kept as a link below, so that no loop of
// links is ever followed; a link to nothing stays a link.
Result<void> copy_tree(const fs::path& source, const fs::path& target, LinkedFolders linked)
{
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec)
        return unexpected(backup_os_error("无法创建备份目录", ec));
    fs::directory_iterator it(source, ec);
    if (ec)
        return unexpected(backup_os_error("读取证书目录失败", ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return unexpected(backup_os_error("读取证书目录失败", ec));
        const fs::path to = target / it->path().filename();
        std::error_code type_ec;
        const fs::file_status own = it->symlink_status(type_ec);
        const fs::file_status seen = fs::is_symlink(own) ? it->status(type_ec) : own;
        std::error_code copy_ec;
        if (fs::is_directory(own) || (fs::is_directory(seen) && linked == LinkedFolders::follow)) {
            if (auto copied = copy_tree(it->path(), to, LinkedFolders::keep_as_links); !copied)
                return copied;
            continue;
        }
        if (fs::is_symlink(own) && !fs::is_regular_file(seen)) {
            fs::remove(to, copy_ec);
            if (!copy_ec)
                fs::copy_symlink(it->path(), to, copy_ec);
        } else {
            fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, copy_ec);
        }
        if (copy_ec)
            return unexpected(backup_os_error("复制文件失败", copy_ec));
    }
    if (ec)
        return unexpected(backup_os_error("读取证书目录失败", ec));
    return {};
}

}  // namespace

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    if (!fs::is_directory(source, ec))
        return {};
    return copy_tree(source, target, LinkedFolders::follow);
}

Result<void> make_safety_copy(AppState& state, const fs::path& dir)
{
    std::error_code ec;
    OMBRI_TRY(snapshot_database(*state.db(), dir / "ssl_cert.db"));
    OMBRI_TRY(copy_dir_recursive(state.certs_dir(), dir / "certs"));
    const fs::path& vault = state.secrets()->path();
    if (fs::is_regular_file(vault, ec)) {
        fs::copy_file(vault, dir / vault.filename(), fs::copy_options::overwrite_existing, ec);
        if (ec)
            return unexpected(backup_os_error("复制文件失败", ec));
    }
    log_info("backup: 导入前已备份当前数据到 {}", path_text(dir));
    return {};
}

}  // namespace ombri
