/*
 * Holds each certificate folder an import touches open after a single check, keyed by the folder's
 * path. Files in those folders are then reached through the held folder rather than by path, and
 * still_in_place reports whether any held path has since been swapped out. A folder's files are
 * redirected only after hold has succeeded for it.
 */
#include "backup/held_folders.hpp"

#include <fmt/format.h>

#include "backup/errors.hpp"
#include "cert/files.hpp"
#include "common/utf8.hpp"

namespace ombri {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_not_written = "导入不会写入那里";

}  // namespace

Result<void> HeldCertFolders::hold(const fs::path& dir)
{
    if (m_held.contains(dir))
        return {};
    std::error_code ec;
    // symlink_status does not follow a link, so a link in the folder's place still counts as
    // present and is checked. A missing folder passes unheld, so a later call can hold it once it
    // exists.
    if (!fs::exists(fs::symlink_status(dir, ec)))
        return {};
    auto held = hold_cert_folder(dir, k_not_written);
    if (!held)
        return unexpected(backup_error(held.error().message()).with_detail(held.error().detail().value_or("")));
    m_held.emplace(dir, std::move(*held));
    return {};
}

fs::path HeldCertFolders::reach(const fs::path& path) const
{
    // Only the direct parent is matched: "<held>/cert.pem" becomes the held folder's path plus
    // "cert.pem", while "<held>/sub/cert.pem" comes back unchanged.
    auto held = m_held.find(path.parent_path());
    if (held == m_held.end())
        return path;
    return held->second->path() / path.filename();
}

Result<void> HeldCertFolders::still_in_place() const
{
    for (const auto& [dir, held] : m_held) {
        if (!held->still_shown())
            return unexpected(backup_error("证书目录是无法安全更新的链接")
                                  .with_detail(fmt::format("{}：证书目录在检查之后被替换（例如换成了指向其他目录的链接），{}",
                                                           path_text(dir), k_not_written)));
    }
    return {};
}

}  // namespace ombri
