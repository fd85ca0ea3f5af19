// How certificate directories are named inside a backup. A bundle carries a production
// certificate's directory under its main domain and a staging certificate's under the name of
// its directory, the domain followed by "@staging", so that both survive a round trip.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cert/files.hpp"
#include "error/backend_error.hpp"

namespace ombri {

inline constexpr std::string_view k_staging_suffix = "@staging";

// The bundle name of a certificate row.
std::string bundle_name(std::string_view domain, AcmeDirectory directory);

// One plain file or directory name: not empty, not ".", no "..", no "/", "\", ":" or NUL.
bool is_plain_name(std::string_view name);

// The directory of a bundle name under `certs_dir`. ERR_BACKUP "备份包内含非法文件名" when the
// name (with every "*" as "_") is not one plain name or not a name the certificate folders take.
Result<std::filesystem::path> cert_dir_for_bundle(const std::filesystem::path& certs_dir, std::string_view name);

// The same test for a certificate row's domain.
Result<std::filesystem::path> cert_dir_for_row(const std::filesystem::path& certs_dir, std::string_view domain,
                                               std::string_view directory);

BackendError illegal_backup_name();

}  // namespace ombri
