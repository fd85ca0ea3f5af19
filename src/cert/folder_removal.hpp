// The removal of a certificate's folder when its row is deleted: set aside first, so that a kill
// in between leaves a folder the next start recognises, or emptied of the program's own files
// where it cannot be moved.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

#include "cert/folder_names.hpp"
#include "error/backend_error.hpp"

namespace ombri {

// Renames the certificate folder to its set-aside name (set_aside_name: "<folder>@deleting"
// where that fits) before its row is deleted, so that a kill in between leaves a folder the next
// start recognises; gives that path, or none when there is no folder. No certificate folder's
// name ends in "@deleting", so the name can never be a certificate's. The folder is held open
// first: when what was moved aside is not that folder (a link put in its place meanwhile), it
// gets its name back and the deletion fails with "无法删除证书目录".
Result<std::optional<std::filesystem::path>> set_cert_dir_aside(const std::filesystem::path& certs_dir,
                                                                std::string_view domain, AcmeDirectory directory);
// Gives the certificate's folder set aside back its name, when the row was not deleted after all.
Result<void> restore_cert_dir_set_aside(const std::filesystem::path& certs_dir, std::string_view domain,
                                        AcmeDirectory directory);
// Removes a folder set aside; a failure is ERR_CERT_WRITE "无法删除证书目录" with the OS text
// as detail.
Result<void> remove_cert_dir_set_aside(const std::filesystem::path& set_aside);
// Removes the program's own files (and their temporaries) from a certificate folder that cannot
// be set aside, such as a mount point or an immutable folder: the private key and cert.pfx first,
// then the chain and the readme, then flushes, each through the folder held open once it passed
// check_own_folder (a folder that fails it, "证书目录是无法安全更新的链接", loses nothing). The
// folder and everything else in it stay; a missing file or folder is success. Stops at the first file that cannot be removed: ERR_CERT_WRITE
// "无法删除证书文件" with that file's path and the OS text as detail.
Result<void> remove_own_cert_files(const std::filesystem::path& cert_dir);

}  // namespace ombri
