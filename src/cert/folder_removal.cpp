#include "cert/folder_removal.hpp"

#include <fmt/format.h>

#include "cert/file_set.hpp"
#include "cert/folder_paths.hpp"
#include "common/utf8.hpp"
#include "platform/durable_file.hpp"

namespace ombri {

namespace fs = std::filesystem;
using namespace cert_folder;

namespace {

BackendError replaced_refusal(const fs::path& dir)
{
    return write_error("无法删除证书目录")
        .with_detail(fmt::format("{}：证书目录在检查之后被替换，未删除任何文件", path_text(dir)));
}

// The names of the folder and of its set-aside form in the folder it lay in when it was held.
fs::path in_parent(const platform::HeldFolder& held, const fs::path& name)
{
    return held.parent_path() / name.filename();
}

}  // namespace

Expected<std::optional<CertDirSetAside>, CertDirNotSetAside> set_cert_dir_aside(const fs::path& certs_dir,
                                                                               std::string_view domain,
                                                                               AcmeDirectory directory)
{
    auto dir = cert_dir_for_domain(certs_dir, domain, directory);
    if (!dir)
        return unexpected(CertDirNotSetAside{std::move(dir).error()});
    if (!exists_here(*dir))
        return std::optional<CertDirSetAside>();
    // The check, and the folder held as it was checked: a folder that another certificate's
    // folder is, holds or lies in would take that certificate's files with it.
    auto held = hold_folder(*dir, true);
    if (!held) {
        if (held.error().replaced)
            return unexpected(CertDirNotSetAside{replaced_refusal(*dir)});
        return unexpected(
            CertDirNotSetAside{write_error("证书目录是无法安全更新的链接").with_detail(std::move(held.error().text))});
    }
    // Setting a link aside would remove only the link and leave the key where it points; such a
    // folder loses its files in place instead, where the link led when it was checked.
    if (!(*held)->is_named(*dir)) {
        if (is_link(*dir))
            return unexpected(CertDirNotSetAside{
                write_error("无法删除证书目录").with_detail("证书目录是指向其他位置的链接"), std::move(*held)});
        return unexpected(CertDirNotSetAside{replaced_refusal(*dir)});
    }
    CertDirSetAside aside{*dir, set_aside_path(*dir), std::move(*held)};
    const fs::path from = in_parent(*aside.held, aside.dir);
    const fs::path to = in_parent(*aside.held, aside.path);
    // One left by an earlier delete whose removal failed holds no row's files.
    if (auto cleared = remove_tree(to); !cleared)
        return unexpected(CertDirNotSetAside{os_error("无法删除证书目录", cleared.error()), aside.held});
    reach_cert_step(CertStep::writing);
    if (auto moved = rename_dir(from, to); !moved)
        return unexpected(CertDirNotSetAside{os_error("无法删除证书目录", moved.error()), aside.held});
    if (!aside.held->is_named(to)) {
        (void)rename_dir(to, from);
        return unexpected(CertDirNotSetAside{replaced_refusal(*dir)});
    }
    return std::optional<CertDirSetAside>(std::move(aside));
}

Result<void> restore_cert_dir_set_aside(const CertDirSetAside& set_aside)
{
    if (auto moved = rename_dir(in_parent(*set_aside.held, set_aside.path), in_parent(*set_aside.held, set_aside.dir));
        !moved)
        return unexpected(os_error("无法保存证书文件", moved.error()));
    return {};
}

Result<void> remove_cert_dir_set_aside(const CertDirSetAside& set_aside)
{
    if (auto removed = remove_tree(in_parent(*set_aside.held, set_aside.path)); !removed)
        return unexpected(os_error("无法删除证书目录", removed.error()));
    return {};
}

Result<void> remove_own_cert_files(const platform::HeldFolder& held)
{
    const fs::path& cert_dir = held.path();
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
