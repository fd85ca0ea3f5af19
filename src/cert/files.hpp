// The files of one certificate on disk: PEM chain and key, the PKCS#12 file for IIS, and the
// readme, in the certificate's directory under `certs` in the data directory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"
#include "error/backend_error.hpp"
#include "platform/durable_file.hpp"

namespace ombri {

class Database;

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

// A change to a certificate's files is made beside its folder, so that the certificate's row and
// its folder change together, whatever moment a kill picks: the new set is staged in
// "<folder>@staged", the row committed, then the set swapped in (the old one passes through
// "<folder>@replaced"); a deleted certificate's folder is first renamed "<folder>@deleting",
// then its row deleted, then the folder removed. "@" never occurs in a certificate folder's
// name except in "@staging" at its end, so none of these names can be a certificate's.
// recover_certificate_folders finishes or undoes at start-up what a kill left in between.
struct StagedCertFiles {
    std::filesystem::path staged_dir;
    std::filesystem::path final_dir;
    // Where fullchain.pem and privkey.pem are once the set is swapped in.
    CertFilePaths final_paths;
};

// Writes fullchain.pem and privkey.pem (the key readable by the user alone) into a new
// "<folder>@staged" (one left by an earlier attempt is removed first), synced. cert.pfx and the
// readme go into `staged_dir` too.
Result<StagedCertFiles> stage_cert_files(const std::filesystem::path& certs_dir, std::string_view domain,
                                         AcmeDirectory directory, std::string_view chain_pem,
                                         std::string_view key_pem);
// Puts the staged set in the folder's place, once the row that describes it is committed; the
// earlier set is removed. A step that fails is left for the next start to finish.
Result<void> swap_in_staged_cert_files(const StagedCertFiles& staged);
// Removes a staged set whose row was not committed.
void drop_staged_cert_files(const StagedCertFiles& staged);

// Renames the certificate folder to "<folder>@deleting" before its row is deleted; gives that
// path, or none when there is no folder.
Result<std::optional<std::filesystem::path>> set_cert_dir_aside(const std::filesystem::path& certs_dir,
                                                                std::string_view domain, AcmeDirectory directory);
// Gives a folder set aside back its name, when the row was not deleted after all.
Result<void> restore_cert_dir_set_aside(const std::filesystem::path& set_aside);
// Removes a folder set aside; a failure is ERR_CERT_WRITE "无法删除证书目录" with the OS text
// as detail.
Result<void> remove_cert_dir_set_aside(const std::filesystem::path& set_aside);
// Removes the program's own files (and their temporaries) from a certificate folder that cannot
// be set aside, such as a mount point or an immutable folder: the private key and cert.pfx first,
// then the chain and the readme, then flushes. The folder and everything else in it stay; a
// missing file is success. Stops at the first file that cannot be removed: ERR_CERT_WRITE
// "无法删除证书文件" with that file's path and the OS text as detail.
Result<void> remove_own_cert_files(const std::filesystem::path& cert_dir);

// The start-up step for what a kill left of those changes, before anything else uses the
// folders: a staged set whose row is committed (a row owns the folder and ends when the staged
// leaf ends) is swapped in, any other is dropped and an old set half swapped out is put back; a
// folder set aside for deletion is given back when a row still owns it, else removed. Reads the
// rows only when such a folder exists; failures are logged.
void recover_certificate_folders(Database& db, const std::filesystem::path& certs_dir);

// The moments between the steps of those changes (and between a renewal's status change and its
// job's start), where tests hold a change or end the process.
enum class CertStep { renewal_marked, staged, committed, half_swapped, set_aside, row_deleted };
using CertStepHook = std::function<void(CertStep)>;
// Returns the hook it replaces; an empty hook does nothing.
CertStepHook set_cert_step_hook(CertStepHook hook);
void reach_cert_step(CertStep step);

// Removes the "*.tmp" files that a run cut off while writing left anywhere under `data_dir`
// (half-written certificate files, a key no row knows, secrets.tmp), and first puts back an
// earlier chain whose replacement was cut off before the matching key was moved. Symbolic links
// are not followed. Gives the number of files removed; failures are only logged.
std::size_t sweep_temporary_files(const std::filesystem::path& data_dir);

}  // namespace ombri
