// The removal of a certificate's folder when its row is deleted: set aside first, so that a kill
// in between leaves a folder the next start recognises, or emptied of the program's own files
// where it cannot be moved.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "cert/folder_names.hpp"
#include "common/expected.hpp"
#include "error/backend_error.hpp"
#include "platform/held_folder.hpp"

namespace ombri {

// A certificate folder set aside for its deletion, held open since its check: it is given back,
// or removed, where it was set aside (in the folder it lay in when it was checked), whatever has
// been put in the place of that folder or of the certificate folder's name meanwhile.
struct CertDirSetAside {
    std::filesystem::path dir;    // the folder's own path
    std::filesystem::path path;   // where it lies now, beside it
    std::shared_ptr<const platform::HeldFolder> held;
};

// A folder that was not set aside. With `in_place` the folder, as checked and held, cannot be
// moved (a link of the user's stands for it, a mount point, an immutable folder): its own files
// are to go in place, through it. Without, the delete ends with `error` and nothing is removed:
// the folder is another certificate's too ("证书目录是无法安全更新的链接"), or what its path led
// to changed after the check (ERR_CERT_WRITE "无法删除证书目录" with the detail
// "<dir>：证书目录在检查之后被替换，未删除任何文件"), or its name makes no folder of its own.
struct CertDirNotSetAside {
    BackendError error;
    std::shared_ptr<const platform::HeldFolder> in_place = {};
};

// Checks the certificate folder (hold_cert_folder: a folder of its own, held open as checked) and
// renames it, through the folder it lay in then, to its set-aside name (set_aside_name:
// "<folder>@deleting" where that fits) before its row is deleted, so that a kill in between
// leaves a folder the next start recognises; gives none when there is no folder. No certificate
// folder's name ends in "@deleting", so the name can never be a certificate's. When what was
// moved aside is not the folder checked (a link put in its place meanwhile), it gets its name
// back and nothing is removed.
Expected<std::optional<CertDirSetAside>, CertDirNotSetAside>
set_cert_dir_aside(const std::filesystem::path& certs_dir, std::string_view domain, AcmeDirectory directory);
// Gives the certificate's folder set aside back its name, when the row was not deleted after all.
Result<void> restore_cert_dir_set_aside(const CertDirSetAside& set_aside);
// Removes a folder set aside; a failure is ERR_CERT_WRITE "无法删除证书目录" with the OS text
// as detail.
Result<void> remove_cert_dir_set_aside(const CertDirSetAside& set_aside);
// Removes the program's own files (and their temporaries) from the held certificate folder that
// cannot be set aside, such as a mount point or an immutable folder: the private key and cert.pfx
// first, then the chain and the readme, then flushes, each through the folder held since its check.
// The folder and everything else in it stay; a missing file is success. Stops at the first file
// that cannot be removed: ERR_CERT_WRITE "无法删除证书文件" with that file's path and the OS text
// as detail.
Result<void> remove_own_cert_files(const platform::HeldFolder& held);

}  // namespace ombri
