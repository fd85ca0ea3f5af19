// The files of one certificate on disk: PEM chain and key, the PKCS#12 file for IIS, and the
// readme, in the certificate's directory under `certs` in the data directory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/expected.hpp"
#include "error/backend_error.hpp"
#include "platform/durable_file.hpp"

namespace ombri {

class Database;

// Which ACME directory a certificate came from: its row's `directory` text.
enum class AcmeDirectory { production, staging };

// The one reading of a row's or a request's `directory` text: "production" is the production
// directory, any other text staging (as the issuance has always taken it).
AcmeDirectory acme_directory_of(std::string_view text);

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
// temporary name (the name followed by ".tmp"), made afresh, which it returns; it does not move
// the file. The temporary takes the mode, owner, group and access list of an existing target.
Result<std::filesystem::path> write_pem_file(const std::filesystem::path& target,
                                             std::string_view text, platform::FileAccess access);

// The SHA-1 digest of the DER form of the certificate that `pfx_path` holds for its key, as 40
// upper-case hexadecimal digits: the name the Windows certificate store gives it. The error is
// a text for the user that says which step failed.
Expected<std::string, std::string> read_pfx_thumbprint(const std::filesystem::path& pfx_path,
                                                       std::string_view password);

// A change to a certificate's files is made inside its folder, file by file, so that whatever
// else the folder holds stays as it was: the user's own files and sub-folders, the folder's mode,
// group and access lists, a symbolic link that stands for the folder. The new files are written
// under their temporary names ("<name>.tmp") beside the files they replace (stage_cert_files,
// stage_cert_pfx, stage_cert_readme), each made afresh (never opened through a link) with the
// mode, owner, group and access list of the file it replaces. A file of the set that the user
// made a symbolic link (to where a web server reads it) is replaced where the link leads, when
// only the program's own user could have made the link or can change where it leads (the link,
// the file and its folder are that user's, and no one else may write in the folder); any other
// such link fails the change before anything is written, with ERR_CERT_WRITE
// "证书文件是无法安全更新的链接" and a detail that names the link and says to link the folder
// instead. Then, under the database lock and before the row that
// describes them is written, a journal naming the set goes into the folder, each earlier file is
// kept under "<name>.old.tmp" and each new one renamed over it, and the folder is flushed
// (put_staged_cert_files_in_place). The row's commit decides: once it is made the kept files and
// the journal go (finish_cert_files), when it fails the kept files go back (undo_cert_files). A
// kill in between is finished or undone by the same rule at the next start: a set whose expiry
// is a row's of the folder stays, any other is undone. cert.pfx is part of the set: when no new
// one could be made the earlier one goes with it, so that no cert.pfx holds another leaf.
struct StagedCertFiles {
    // The certificate folder (through a symbolic link when it is one).
    std::filesystem::path dir;
    // Where fullchain.pem and privkey.pem are once the set is in place.
    CertFilePaths final_paths;
    // The expiry the row gets with this set (RFC 3339), by which the start-up recovery knows
    // whether the row was committed.
    std::string expires_at;
    // The folder was made for this set: undoing it removes the folder when nothing else is in it.
    bool created_dir = false;
    bool pfx = false;
    bool readme = false;
};

// Writes fullchain.pem.tmp and privkey.pem.tmp (a key without an earlier file readable by the
// user alone) into the certificate folder, creating it (with certs_dir) when missing; the
// temporaries are flushed. Fails with "证书目录名无效", "证书文件是无法安全更新的链接",
// "无法创建证书目录" or "无法写入证书文件" and then leaves nothing.
Result<StagedCertFiles> stage_cert_files(const std::filesystem::path& certs_dir, std::string_view domain,
                                         AcmeDirectory directory, std::string_view chain_pem,
                                         std::string_view key_pem, std::string_view expires_at);
// The DER bytes of cert.pfx: the key, the leaf certificate and the rest of the chain in order,
// protected by `password` with the crypto library's PKCS#12 defaults (PBES2 AES-256-CBC, SHA-256
// MAC, 2,048 iterations each). A key or chain that the library refuses fails with its text
// ("私钥解析失败", "证书链解析失败", "证书链为空", "无法构建证书链", "PFX 生成失败",
// "PFX 序列化失败"); the set then goes without a cert.pfx.
Result<std::string> build_cert_pfx(std::string_view chain_pem, std::string_view key_pem, std::string_view password);
// cert.pfx.tmp of the set, those bytes. A file that cannot be written fails with
// "无法写入 PFX 文件", like any other file of the set.
Result<void> stage_cert_pfx(StagedCertFiles& staged, std::string_view pfx_der);
// 证书说明.txt.tmp of the set: UTF-8 with byte-order mark, CR LF lines, naming the PFX password
// when cert.pfx was built.
Result<void> stage_cert_readme(StagedCertFiles& staged, std::string_view domain, std::string_view password,
                               PfxWritten pfx);
// Removes the temporaries of a set never put in place (and the folder made for it, when empty).
void drop_staged_cert_files(const StagedCertFiles& staged);
// Puts the set in place as described above; call it under the database lock, just before the
// row is written. A file that cannot be moved fails with "无法保存证书文件", "无法保存私钥文件",
// "无法保存 PFX 文件" or "无法保存说明文件" (the OS text as detail) after the earlier files have
// been put back; should that fail too, the journal stays for the next start (or the next
// reader's settle_certificate_folder).
Result<void> put_staged_cert_files_in_place(const StagedCertFiles& staged);
// After the row's commit: removes the earlier files kept aside and the journal.
void finish_cert_files(const StagedCertFiles& staged);
// The row was not written after all: puts the earlier files back.
void undo_cert_files(const StagedCertFiles& staged);

// Renames the certificate folder to "<folder>@deleting" before its row is deleted, so that a
// kill in between leaves a folder the next start recognises; gives that path, or none when
// there is no folder. "@" never occurs in a certificate folder's name but in "@staging" at its
// end, so the name can never be a certificate's.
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
// folders: a folder's journal is finished or undone as its rows say, a folder set aside for
// deletion is given back when a row still owns it, else removed. The whole-folder swap of earlier
// releases ("<folder>@staged", "<folder>@replaced") is settled by the same rule: the folder gets
// its earlier name back and the staged set goes into it, file by file, when its leaf ends at a
// row's expiry, else it is dropped. Reads the rows only when such a folder exists; failures are
// logged and left for settle_certificate_folder to retry.
void recover_certificate_folders(Database& db, const std::filesystem::path& certs_dir);

// The gate before a certificate's files are read (deploy package, IIS, backup export, a job's
// new set): finishes or undoes what recover_certificate_folders could not, for the folder `dir`.
// Call it under the database lock. While that cannot be done it fails with ERR_CERT_WRITE
// "证书文件的上次更新尚未完成" and the folder and the cause as detail. A journal that cannot be
// read (a directory of that name, a file this release does not understand) is never taken for
// one cut off while written: it stays, with every earlier file kept beside it, and the detail
// names it and says what to do.
Result<void> settle_certificate_folder(Database& db, const std::filesystem::path& certs_dir,
                                       const std::filesystem::path& dir);
// The same for every folder under `certs_dir`.
Result<void> settle_certificate_folders(Database& db, const std::filesystem::path& certs_dir);

// The moments between the steps of those changes (and between a renewal's status change and its
// job's start), where tests hold a change or end the process.
// staged: the temporaries are written; journaled: the journal is written and the earlier files
// kept; half_swapped: fullchain.pem is replaced, privkey.pem not yet; swapped: the whole set is in
// place, its row not yet written; committed: the row is written, the kept files not yet removed.
enum class CertStep { renewal_marked, staged, journaled, half_swapped, swapped, committed, set_aside, row_deleted };
using CertStepHook = std::function<void(CertStep)>;
// Returns the hook it replaces; an empty hook does nothing.
CertStepHook set_cert_step_hook(CertStepHook hook);
void reach_cert_step(CertStep step);

// Removes the temporaries that a run cut off while writing left: in every certificate folder
// under `certs_dir` without a journal, the temporary and kept names of the certificate files
// (nothing else: a user's own "*.tmp" stays), and the files named in `others` (the vault's
// and the import journal's temporaries). Gives the number of files removed; failures are
// only logged.
std::size_t sweep_temporary_files(const std::filesystem::path& certs_dir,
                                  const std::vector<std::filesystem::path>& others);

}  // namespace ombri
