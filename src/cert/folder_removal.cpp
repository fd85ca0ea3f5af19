#include "cert/folder_removal.hpp"

#include <fmt/format.h>

#include "cert/file_set.hpp"
#include "cert/folder_paths.hpp"
#include "common/utf8.hpp"
#include "platform/durable_file.hpp"

namespace ombri {

namespace fs = std::filesystem;
using namespace cert_folder;

Result<std::optional<fs::path>> set_cert_dir_aside(const fs::path& certs_dir, std::string_view domain,
                                                   AcmeDirectory directory)
{
    auto dir = cert_dir_for_domain(certs_dir, domain, directory);
    if (!dir)
        return unexpected(std::move(dir).error());
    if (!exists_here(*dir))
        return std::optional<fs::path>();
    // Setting a link aside would remove only the link and leave the key where it points; such a
    // folder loses its files in place instead.
    std::error_code link_ec;
    if (fs::is_symlink(*dir, link_ec))
        return unexpected(write_error("无法删除证书目录").with_detail("证书目录是指向其他位置的链接"));
    // Held from here: what is moved aside must be this folder, not a link put in its place.
    auto held = hold_folder(*dir, false);
    if (!held)
        return unexpected(write_error("无法删除证书目录").with_detail(std::move(held).error()));
    const fs::path aside = set_aside_path(*dir);
    // One left by an earlier delete whose removal failed holds no row's files.
    if (auto cleared = remove_tree(aside); !cleared)
        return unexpected(os_error("无法删除证书目录", cleared.error()));
    reach_cert_step(CertStep::writing);
    if (auto moved = rename_dir(*dir, aside); !moved)
        return unexpected(os_error("无法删除证书目录", moved.error()));
    if (!(*held)->is_named(aside)) {
        (void)rename_dir(aside, *dir);
        return unexpected(write_error("无法删除证书目录")
                              .with_detail(fmt::format("{}：证书目录在检查之后被替换，未删除任何文件", path_text(*dir))));
    }
    return std::optional<fs::path>(aside);
}

Result<void> restore_cert_dir_set_aside(const fs::path& certs_dir, std::string_view domain, AcmeDirectory directory)
{
    auto dir = cert_dir_for_domain(certs_dir, domain, directory);
    if (!dir)
        return unexpected(std::move(dir).error());
    if (auto moved = rename_dir(set_aside_path(*dir), *dir); !moved)
        return unexpected(os_error("无法保存证书文件", moved.error()));
    return {};
}

Result<void> remove_cert_dir_set_aside(const fs::path& set_aside)
{
    if (auto removed = remove_tree(set_aside); !removed)
        return unexpected(os_error("无法删除证书目录", removed.error()));
    return {};
}

Result<void> remove_own_cert_files(const fs::path& shown_dir)
{
    std::error_code missing_ec;
    if (!fs::exists(fs::symlink_status(shown_dir, missing_ec)))
        return {};
    // Checked once and held: nothing put in the folder's place later loses its files.
    auto held = hold_cert_folder(shown_dir);
    if (!held)
        return unexpected(std::move(held).error());
    const fs::path& cert_dir = (*held)->path();
    // The key and the container that holds it go first: a failure later leaves no key behind.
    for (std::string_view name : {k_privkey_file, k_pfx_file, k_fullchain_file, k_readme_file}) {
        reach_cert_step(CertStep::writing);
        const fs::path file = cert_dir / fs::u8path(name);
        for (const fs::path& path : {file, temporary_name(file), kept_name(file)}) {
            std::error_code ec;
            fs::remove(path, ec);
            if (ec)
                return unexpected(write_error("无法删除证书文件")
                                      .with_detail(fmt::format("{}: {}", shown_text(path), ec.message())));
        }
    }
    // A journal of an unfinished change names files that are gone now.
    std::error_code journal_ec;
    fs::remove(journal_path(cert_dir), journal_ec);
    if (journal_ec)
        return unexpected(write_error("无法删除证书文件")
                              .with_detail(fmt::format("{}: {}", shown_text(journal_path(cert_dir)),
                                                       journal_ec.message())));
    // The removals are flushed before the caller deletes the row, so that a power cut cannot
    // bring the key back without it.
    if (auto synced = platform::sync_file_system(cert_dir); !synced)
        return unexpected(os_error("无法删除证书文件", synced.error()));
    return {};
}

}  // namespace ombri
