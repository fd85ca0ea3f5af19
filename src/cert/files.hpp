// The files of one certificate on disk: PEM chain and key, the PKCS#12 file for IIS, and the
// readme, in the certificate's directory under `certs` in the data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"
#include "error/backend_error.hpp"
#include "platform/durable_file.hpp"

namespace ombri {

// Which ACME directory a certificate came from: its row's `directory` text.
enum class AcmeDirectory { production, staging };

// "production" or "staging"; anything else is none.
std::optional<AcmeDirectory> parse_acme_directory(std::string_view text);

enum class PfxWritten { yes, no };

struct CertFilePaths {
    std::filesystem::path chain;  // fullchain.pem
    std::filesystem::path key;    // privkey.pem
};

inline constexpr std::string_view k_fullchain_file = "fullchain.pem";
inline constexpr std::string_view k_privkey_file = "privkey.pem";
inline constexpr std::string_view k_pfx_file = "cert.pfx";
inline constexpr std::string_view k_readme_file = "证书说明.txt";
inline constexpr std::string_view k_pfx_friendly_name = "brevanto";

// `certs_dir` joined with the main domain, every `*` replaced by `_` (so *.example.com lives in
// _.example.com). A staging certificate lives beside it in "<name>@staging": "@" never occurs
// in a domain name, so the two can never overwrite or delete each other's files, while the
// production layout (and every backup made of it) stays as it always was. Touches no file.
// The name must make one plain folder inside `certs_dir` (see cert_dir_named); anything else
// fails with ERR_CERT_WRITE "证书目录名无效" and the refused text as detail.
Result<std::filesystem::path> cert_dir_for_domain(const std::filesystem::path& certs_dir,
                                                  std::string_view domain, AcmeDirectory directory);

// The one guard for every certificate folder name, whether made from a row's domain or read from
// a backup: dot-separated labels of ASCII letters, digits, "-" and "_" (no empty label, so no
// "." or ".."), optionally followed by "@staging", at most 255 bytes. Anything else (a "/", a
// "\", an absolute path, a NUL, other characters) is refused before any file is touched.
Result<std::filesystem::path> cert_dir_named(const std::filesystem::path& certs_dir, std::string_view folder_name);

// Creates the target's directory (with parents) and writes the text, flushed, to the target's
// temporary name (the name followed by ".tmp"), which it returns; it does not move the file.
Result<std::filesystem::path> write_pem_file(const std::filesystem::path& target,
                                             std::string_view text, platform::FileAccess access);

// Writes fullchain.pem and privkey.pem (the key readable by the user alone) as given, byte for
// byte. Either both files are replaced or, on failure, neither: the earlier pair stays
// and no temporary file is left behind.
Result<CertFilePaths> write_cert_files(const std::filesystem::path& certs_dir, std::string_view domain,
                                       AcmeDirectory directory, std::string_view chain_pem,
                                       std::string_view key_pem);

// Builds cert.pfx in `cert_dir` (readable by the user alone): the key, the leaf certificate and
// the rest of the chain in order, protected by `password` with the crypto library's PKCS#12
// defaults (PBES2 AES-256-CBC, SHA-256 MAC, 2,048 iterations each).
Result<std::filesystem::path> write_cert_pfx(const std::filesystem::path& cert_dir,
                                             std::string_view chain_pem, std::string_view key_pem,
                                             std::string_view password);

// Writes 证书说明.txt (UTF-8 with byte-order mark, CR LF lines) into an existing `cert_dir`.
Result<std::filesystem::path> write_cert_readme(const std::filesystem::path& cert_dir,
                                                std::string_view domain, std::string_view password,
                                                PfxWritten pfx);

// The SHA-1 digest of the DER form of the certificate that `pfx_path` holds for its key, as 40
// upper-case hexadecimal digits: the name the Windows certificate store gives it. The error is
// a text for the user that says which step failed.
Expected<std::string, std::string> read_pfx_thumbprint(const std::filesystem::path& pfx_path,
                                                       std::string_view password);

// Removes the certificate directory with everything in it; a missing directory is success. A
// name that cert_dir_for_domain refuses fails with its error and removes nothing; a failed
// removal is ERR_CERT_WRITE "无法删除证书目录" with the OS text as detail.
Result<void> remove_cert_dir(const std::filesystem::path& certs_dir, std::string_view domain,
                             AcmeDirectory directory);

// Removes the "*.tmp" files that a run cut off while writing left anywhere under `data_dir`
// (half-written certificate files, a key no row knows, secrets.tmp), and first puts back an
// earlier chain whose replacement was cut off before the matching key was moved. Symbolic links
// are not followed. Gives the number of files removed; failures are only logged.
std::size_t sweep_temporary_files(const std::filesystem::path& data_dir);

}  // namespace ombri
