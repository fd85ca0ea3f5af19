// How certificate directories are named inside a backup. A bundle carries a production
// certificate's directory under its main domain and a staging certificate's under the name of
// its directory, the domain followed by "@staging", so that both survive a round trip.
#pragma once

#include "layer/domain.hpp"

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

// True for the name of a file that the program writes only while it changes a certificate
// folder: a set's temporaries, the earlier files kept aside meanwhile and the change's journal
// all end in ".tmp" (the names the start-up sweep removes). The export never packs one, and
// the import refuses a bundle that carries one: the next start would take it for a change cut
// off and delete the restored files beside it.
bool is_write_in_progress_name(std::string_view name);

// Whether a bundle carries a file of this name and the import takes it: a plain name, at most
// 255 bytes (the longest file name), and not one of a write in progress.
bool is_bundle_file_name(std::string_view name);

// What an import does with a bundle's file of that name. `taken`: is_bundle_file_name. `left_out`:
// a name that stays in its folder but that the import cannot take, a ":" or a ".." within it
// (earlier releases packed such files of the user's): that file alone stays out, with a warning.
// `refused`: anything else, a name that would leave its folder (empty, "." or ".." as the whole
// name, a "/", "\" or NUL in it), one longer than a file name, one of a write in progress: the
// whole backup is refused.
enum class BundleFileVerdict { taken, left_out, refused };
BundleFileVerdict bundle_file_verdict(std::string_view name);

// The directory of a bundle name under `certs_dir`. ERR_BACKUP "备份包内含非法文件名" when the
// name (with every "*" as "_") is not one plain name or not a name the certificate folders take.
Result<std::filesystem::path> cert_dir_for_bundle(const std::filesystem::path& certs_dir, std::string_view name);

// The same test for a certificate row's domain.
Result<std::filesystem::path> cert_dir_for_row(const std::filesystem::path& certs_dir, std::string_view domain,
                                               std::string_view directory);

BackendError illegal_backup_name();

// A certificate row's name as the import takes it: in the one normal form of a request's names
// (trimmed, lower case, the ASCII form), so that a name written otherwise ("CASE.example.test")
// comes to the folder, the renewals and the comparisons of its normal form, never beside it.
// ERR_BACKUP "备份中的证书域名无效" with the name and the rule it breaks as detail.
Result<std::string> imported_name(std::string_view domain);
// The folder of a backup's certificate row: the name must pass the folder guard as it stands
// (cert_dir_for_row), then the folder is that of its normal form.
Result<std::filesystem::path> imported_cert_dir(const std::filesystem::path& certs_dir, std::string_view domain,
                                                std::string_view directory);
// A bundle name as the import takes it: it must pass the folder guard as it stands; a domain
// the request rules take is then in its normal form, so that the bundle's files go where its
// row's folder is. A name they refuse is no row's folder and stays as it is.
Result<std::string> imported_bundle_name(std::string_view name);
Result<std::filesystem::path> imported_bundle_dir(const std::filesystem::path& certs_dir, std::string_view name);

}  // namespace ombri
