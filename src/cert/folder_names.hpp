// Where each certificate's files live: the folder named after its main domain (and ACME
// directory) under `certs` in the data directory, and the names of the files in it.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/backend_error.hpp"

namespace ombri {

// Which ACME directory a certificate came from: its row's `directory` text.
enum class AcmeDirectory { production, staging };

// The one reading of a row's or a request's `directory` text: "production" is the production
// directory, any other text staging (as the issuance has always taken it).
AcmeDirectory acme_directory_of(std::string_view text);

inline constexpr std::string_view k_fullchain_file = "fullchain.pem";
inline constexpr std::string_view k_privkey_file = "privkey.pem";
inline constexpr std::string_view k_pfx_file = "cert.pfx";
inline constexpr std::string_view k_readme_file = "证书说明.txt";

// `certs_dir` joined with the main domain, every `*` replaced by `_` (so *.example.com lives in
// _.example.com). A staging certificate lives beside it in "<name>@staging": "@" never occurs
// in a domain name, so the two can never overwrite or delete each other's files, while the
// production layout (and every backup made of it) stays as it always was. A name whose folder
// name would pass 255 bytes (a staging one near the longest a name may be) gets a shorter one:
// its first bytes, "@", 32 hex digits of its SHA-256 and the suffix, 246 bytes in all, so that
// the marks a change adds to the folder's name fit too; the "@", which no name holds, keeps it
// apart from the folder of every name short enough to have its own. Touches no file.
// The name must make one plain folder inside `certs_dir` (see cert_dir_named); anything else
// fails with ERR_CERT_WRITE "证书目录名无效" and the refused text as detail, and so does a long
// name whose digest cannot be made.
Result<std::filesystem::path> cert_dir_for_domain(const std::filesystem::path& certs_dir,
                                                  std::string_view domain, AcmeDirectory directory);

// The shortened folder name that earlier releases gave such a long name: a dot where the "@"
// now is, which another name's own folder could have too. None for a name that is not shortened.
// The start-up gives such a folder its present name (adopt_earlier_folder_names).
std::optional<std::string> earlier_folder_name(std::string_view domain, AcmeDirectory directory);

// The name of the certificate's folder followed by `after`, in `base`, for what is named after the
// folder (the deployment package "<folder>-deploy-<date>"): as it reads where it fits in a file
// name, else the shortened form of the folder's name (as above) that leaves room for `after`.
// Fails as cert_dir_for_domain does.
Result<std::filesystem::path> cert_dir_name_with(const std::filesystem::path& base, std::string_view domain,
                                                 AcmeDirectory directory, std::string_view after);

// The one guard for every certificate folder name, whether made from a row's domain or read from
// a backup: dot-separated labels of ASCII letters, digits, "-" and "_" (no empty label, so no
// "." or ".."), optionally followed by "@staging" (and then, before it, optionally by "@" and 32
// hex digits: a shortened name), at most 255 bytes. Anything else (a "/", a
// "\", an absolute path, a NUL, other characters) is refused before any file is touched.
Result<std::filesystem::path> cert_dir_named(const std::filesystem::path& certs_dir, std::string_view folder_name);

// The name a certificate folder is set aside under for its deletion, beside it: the folder's name
// followed by "@deleting" where that fits in a file name (as it always was), else the folder
// name's first 213 bytes, "@", 32 hex digits of the folder name's SHA-256 and "@deleting",
// 255 bytes. No certificate folder's name ends in "@deleting", and a folder's plain set-aside
// name never has an "@" where a shortened one has it (the byte 213, which in the plain one of a
// shortened folder's name falls among its hex digits), so no two folders share one.
std::string set_aside_name(std::string_view folder_name);
// The folder whose set-aside name that is, when the name shows it (the plain form); none for a
// shortened one, whose folder only the rows' folders can tell, or for any other name.
std::optional<std::string> folder_shown_by_set_aside_name(std::string_view name);
// Whether the name has the form of a shortened set-aside name (which no other name of a
// folder the program makes has; a name of the user's almost never).
bool is_shortened_set_aside_name(std::string_view name);

// The name of a file kept beside a file of a certificate folder while a change of the folder is
// under way: the file's name followed by `mark` (a mark with ".." in it, which no name a backup
// carries has) where that fits in a file name, else the file name's first bytes (never half a
// character), "@", 32 hex digits of its SHA-256 and the mark, at most 255 bytes. A digest that
// cannot be made ends the process (set_aside_name too): a name shared by two would be worse.
std::string marked_file_name(std::string_view file_name, std::string_view mark);

}  // namespace ombri
