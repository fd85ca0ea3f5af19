// The change of one certificate's files in its folder: the new set staged beside the earlier
// one, put in place under a journal just before its row is written, then finished or undone as
// the row's write decides.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cert/file_formats.hpp"
#include "cert/folder_names.hpp"
#include "common/expected.hpp"
#include "error/backend_error.hpp"
#include "platform/durable_file.hpp"
#include "platform/held_folder.hpp"

namespace ombri {

struct CertFilePaths {
    std::filesystem::path chain;  // fullchain.pem
    std::filesystem::path key;    // privkey.pem
};

// Creates the target's directory (with parents) and writes the text, flushed, to the target's
// temporary name (the name followed by ".tmp"), made afresh, which it returns; it does not move
// the file. The temporary takes the mode, owner, group and access list of an existing target.
Result<std::filesystem::path> write_pem_file(const std::filesystem::path& target,
                                             std::string_view text, platform::FileAccess access);

// A change to a certificate's files is made inside its folder, file by file, so that whatever
// else the folder holds stays as it was: the user's own files and sub-folders, the folder's mode,
// group and access lists, a symbolic link that stands for the folder. The new files are written
// under their temporary names ("<name>.tmp") beside the files they replace (stage_cert_files,
// stage_cert_pfx, stage_cert_readme), each made afresh (never opened through a link) with the
// mode, owner, group and access list of the file it replaces. A file of the set that the user
// made a symbolic link (to where a web server reads it) is replaced where the link leads, when
// only the program's own user could have made the link or can change where it leads (the link,
// the file and its folder are that user's, and no one else may write in the folder) and the file
// is not another certificate's (it lies in the certificate's own folder or outside the
// certificates directory); any other such link fails the change before anything is written
// (check_cert_file_links, at the job's start), with ERR_CERT_WRITE
// "证书文件是无法安全更新的链接" and a detail that names the link and says to link the folder
// instead. The folder is checked once and held open from then on (cert_folder::hold_folder):
// every temporary, the journal, every kept copy and the moves of the set are made through it,
// so that a link put in the folder's place meanwhile (to another certificate's folder) is never
// written through, and the set goes in only while the folder's path still leads to the held
// folder (else ERR_CERT_WRITE "证书目录是无法安全更新的链接", the set undone where it was). Then,
// under the database lock and before the row that describes them is written, a journal naming the set goes into the folder, each earlier file is
// kept under "<name>.old.tmp" and each new one renamed over it, and the folder is flushed
// (put_staged_cert_files_in_place). The row's commit decides: once it is made the kept files and
// the journal go (finish_cert_files), when it fails the kept files go back (undo_cert_files). A
// kill in between is finished or undone by the same rule at the next start: a set whose expiry
// is a row's of the folder stays, any other is undone. cert.pfx is part of the set: when no new
// one could be made the earlier one goes with it, so that no cert.pfx holds another leaf; when it
// is a link of the user's, the link itself is moved aside and goes once the row is stored, the
// file it leads to left as it was (as an import does), so that no link is left leading nowhere.
// The same recovery settles
// what the release before this one left of a linked file: its new file beside the link or over
// it, the user's link kept as a second name of the link.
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
    // The folder held open since it was checked (cert_folder::hold_folder): every file of the
    // set is written, moved and removed through it, never through `dir` again, and the set goes
    // in only while `dir` still leads to it.
    std::shared_ptr<const platform::HeldFolder> held = {};
};

// Where the file `name` of the certificate folder `dir` really lives: the file in the folder, or
// where a symbolic link of that name leads when the rule above lets it be followed; any other
// link fails with "证书文件是无法安全更新的链接" and a detail that names it.
Result<std::filesystem::path> cert_file_place(const std::filesystem::path& dir, std::string_view name);

// The certificate folder `dir` is a folder of its own (a link that stands for it leads where no
// other certificate folder is, holds or lies: cert_folder::check_own_folder), else ERR_CERT_WRITE
// "证书目录是无法安全更新的链接" with a detail that names both folders. Renewals, issues, deletes
// and imports check it before anything is ordered or written.
Result<void> check_cert_folder(const std::filesystem::path& dir);

// The certificate folder `dir` checked as check_cert_folder does, its links resolved once, and
// held open as it was then (platform::HeldFolder): what is written through the held folder's
// path lands in that folder, whatever is put in its place later. Fails as check_cert_folder does,
// also for a folder that cannot be opened so; one whose path led elsewhere by the open than by
// the check (a link put in its place or in the place of a folder above it) is refused with the
// detail "<dir>：证书目录在检查之后被替换（例如换成了指向其他目录的链接），" and `consequence`.
Result<std::shared_ptr<const platform::HeldFolder>> hold_cert_folder(const std::filesystem::path& dir,
                                                                    std::string_view consequence = "本次更新不会写入那里");

// The folder passes check_cert_folder and every file of the set in it that is a link passes the
// rule above; the first that does not is the error, "证书文件是无法安全更新的链接". A job checks it
// before its order, so that a refused link costs no certificate.
Result<void> check_cert_file_links(const std::filesystem::path& dir);

// Writes fullchain.pem.tmp and privkey.pem.tmp (a key without an earlier file readable by the
// user alone) into the certificate folder, creating it (with certs_dir) when missing; the
// temporaries are flushed. Fails with "证书目录名无效", "证书文件是无法安全更新的链接",
// "无法创建证书目录" or "无法写入证书文件" and then leaves nothing.
Result<StagedCertFiles> stage_cert_files(const std::filesystem::path& certs_dir, std::string_view domain,
                                         AcmeDirectory directory, std::string_view chain_pem,
                                         std::string_view key_pem, std::string_view expires_at);
// cert.pfx.tmp of the set, those bytes. A file that cannot be written fails with
// "无法写入 PFX 文件", like any other file of the set.
Result<void> stage_cert_pfx(StagedCertFiles& staged, std::string_view pfx_der);
// 证书说明.txt.tmp of the set: UTF-8 with byte-order mark, CR LF lines, naming the PFX password
// when cert.pfx was built.
Result<void> stage_cert_readme(StagedCertFiles& staged, std::string_view domain, std::string_view password,
                               PfxWritten pfx, std::string_view lifetime = {});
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

// The moments between the steps of those changes (and between a renewal's status change and its
// job's start), where tests hold a change or end the process.
// staged: the temporaries are written; journaled: the journal is written and the earlier files
// kept; half_swapped: fullchain.pem is replaced, privkey.pem not yet; swapped: the whole set is in
// place, its row not yet written; committed: the row is written, the kept files not yet removed;
// writing: a file of the folder is about to be written, moved or removed (a temporary of the
// set, the folder set aside or a file of it removed for a delete), the folder checked and held;
// folder_renamed: the start moved a folder of an earlier release's name (to today's, or aside),
// the rows not yet naming where it is now; key_sealed: the key of an order the authority made
// valid is in the vault, its kept row not yet written; order_kept: that row is written too;
// folder_checked: a folder's path is resolved and checked, the folder not yet opened.
enum class CertStep {
    renewal_marked,
    staged,
    journaled,
    half_swapped,
    swapped,
    committed,
    set_aside,
    row_deleted,
    folder_renamed,
    writing,
    key_sealed,
    order_kept,
    folder_checked
};
using CertStepHook = std::function<void(CertStep)>;
// Returns the hook it replaces; an empty hook does nothing.
CertStepHook set_cert_step_hook(CertStepHook hook);
void reach_cert_step(CertStep step);

}  // namespace ombri
