// The names that a change of a certificate's files uses in its folder and beside its files (the
// temporaries, the kept copies, the journal, the marks of a folder set aside), where each file of
// the set really lives, and the file steps that the change, its recovery and the removal share.
// For src/cert alone.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "cert/folder_names.hpp"
#include "common/expected.hpp"
#include "error/backend_error.hpp"
#include "platform/durable_file.hpp"
#include "platform/held_folder.hpp"

namespace ombri::cert_folder {

// The files of a set in the order they are put in place. The chain goes first: the moment
// between it and the key is the one a kill can leave half done, and recovery knows it.
inline constexpr std::string_view k_set_files[] = {k_fullchain_file, k_privkey_file, k_pfx_file, k_readme_file};
// The journal of a set being put in place, and the suffix of an earlier file kept meanwhile.
// Both end in ".tmp", which a backup never carries.
inline constexpr std::string_view k_journal_file = "cert-update.journal.tmp";
inline constexpr std::string_view k_kept_suffix = ".old.tmp";

// ERR_CERT_WRITE with the message, and with the OS text as detail.
BackendError write_error(const char* message);
BackendError os_error(const char* message, const std::error_code& ec);

// The target's name followed by ".tmp".
std::filesystem::path temporary_name(const std::filesystem::path& target);
// The target's name followed by ".old.tmp".
std::filesystem::path kept_name(const std::filesystem::path& target);
std::filesystem::path journal_path(const std::filesystem::path& dir);
std::filesystem::path named_in(const std::filesystem::path& dir, std::string_view name);
// The folder's name followed by `mark`, beside it.
std::filesystem::path marked(const std::filesystem::path& dir, std::string_view mark);
// Where the certificate folder is set aside for its deletion: beside it, under set_aside_name.
std::filesystem::path set_aside_path(const std::filesystem::path& dir);
bool is_set_file(std::string_view name);
// The access a new file of the set gets under that name: the key and cert.pfx its owner's alone.
platform::FileAccess access_of(std::string_view name);

// Whether anything (a file, a link, a folder) has that name; a link is not followed.
bool exists_here(const std::filesystem::path& path);
void remove_quietly(const std::filesystem::path& path);
Expected<void, std::error_code> rename_dir(const std::filesystem::path& from, const std::filesystem::path& to);
Expected<void, std::error_code> remove_tree(const std::filesystem::path& path);
// A missing file is no error; the error names the file.
Expected<void, std::string> remove_file(const std::filesystem::path& path);
// Renames a file that the program made (a temporary or a kept copy); anything but a regular file
// under that name is refused, so that no link planted there is ever moved into the set.
Expected<void, std::string> move_own_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Where the file of the set named `name` lives: in the folder, or where a link that only the
// program's user controls leads, unless that is another certificate's folder or elsewhere in the
// certificates directory; the error is the text for the user that names the link.
Expected<std::filesystem::path, std::string> place_of(const std::filesystem::path& dir, std::string_view name);
// The same for the link at `path` (a name of the set, or a link the change moved aside) of the
// certificate folder `dir`: the link's file when the rule lets it be followed, `path` itself when
// it is no link.
Expected<std::filesystem::path, std::string> followed_place(const std::filesystem::path& dir,
                                                            const std::filesystem::path& path);
// Whether the certificate folder `dir` is a folder of its own: when it is a link (or lies under
// one), its real path must neither be, hold nor lie inside another certificate folder's under the
// same certificates directory, nor lie elsewhere among them or hold them all. Otherwise one
// certificate's renewal would write, and its deletion remove, another's files. The error is the
// text for the user that names both folders. A missing folder passes.
Expected<void, std::string> check_own_folder(const std::filesystem::path& dir);
// Why a folder could not be held: the text for the user that names it, and whether what its path
// leads to changed between the check and the open (a link or another folder put on the path).
struct HoldRefusal {
    std::string text;
    bool replaced = false;
};
// The certificate folder `dir` held open (platform::HeldFolder) where its links lead, resolved
// once: a change of its set is made through the held folder's path from then on, so that a link
// put in the folder's place later leads it nowhere. With `own`, only when the folder passes
// check_own_folder as resolved then. What is opened is the folder that was resolved and checked:
// a link put on its path in between (the folder's own name or any folder above it, such as the
// certificates directory) or another folder moved there is refused, `replaced`.
Expected<std::shared_ptr<const platform::HeldFolder>, HoldRefusal> hold_folder(const std::filesystem::path& dir,
                                                                              bool own);
// "<dir>：证书目录在检查之后被替换（例如换成了指向其他目录的链接），" followed by what was not done.
std::string replaced_text(const std::filesystem::path& dir, std::string_view consequence);
// The path for a text: a name reached through a held folder under the folder's own path.
std::string shown_text(const std::filesystem::path& path);

// Whether `path` is a symbolic link (which is not followed).
bool is_link(const std::filesystem::path& path);
// Renames the link `from` (never what it leads to); anything but a link under that name is refused.
Expected<void, std::string> move_link(const std::filesystem::path& from, const std::filesystem::path& to);
// Gives the user's link moved aside under `kept` its name in the folder back, over whatever the
// change put there; when both names are already the one link, the kept one goes.
Expected<void, std::string> put_link_back(const std::filesystem::path& kept, const std::filesystem::path& name);
// ERR_CERT_WRITE "证书文件是无法安全更新的链接" with that text.
BackendError link_refused(const std::string& detail);

// The folder made for a set goes with it when nothing else came into it meanwhile.
void remove_created_dir(const std::filesystem::path& dir);
// The same for the held folder, known as `dir`, removed from the folder it lay in when it was
// held, and only while it has its name there: never what a link put in its place leads to.
void remove_created_dir(const platform::HeldFolder& held, const std::filesystem::path& dir);
// `to` made a second name for the file `from` where the file system allows it, else a flushed
// copy that has the mode, owner, group and access list of `from`; an earlier `to` goes first.
Expected<void, std::error_code> link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to,
                                             platform::FileAccess access);

}  // namespace ombri::cert_folder
