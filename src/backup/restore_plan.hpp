// What an import will write and change, worked out before anything changes: every file of the
// backup with its target, its place and how it may be read, the secrets it drops, and the
// journal's description of it all.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/held_folders.hpp"
#include "backup/payload.hpp"
#include "backup/restore_journal.hpp"
#include "error/backend_error.hpp"
#include "platform/durable_file.hpp"

namespace ombri {

// One certificate file of the backup on its way to its target.
struct PlannedFile {
    std::filesystem::path target;  // its name in the certificate folder
    std::filesystem::path place;   // where it is written: the target, or where the user's link of that name leads
    std::filesystem::path staged;  // beside the place (staged_path)
    const CertFile* source = nullptr;
    std::string_view bundle;
    bool existed = false;
    platform::FileAccess access = platform::FileAccess::owner_only;
};

// Whether anything (a file, a link, a folder) has that name; a link is not followed.
bool is_here(const std::filesystem::path& path);

// Every bundle's directory and file names, before anything changes. A name of the program's
// own temporaries is refused, and so is a second file for one target (within a bundle, or from
// two bundle names of one folder, "*.a.test" and "_.a.test", or "A.test" and "a.test": each
// bundle goes to the folder of its name's normal form): which of them the folder should
// hold is not for the import to guess, and the later one may be another certificate's key.
// A file whose name stays in its folder but cannot be taken here (bundle_file_verdict) stays out:
// `left_out` names it as "<bundle>/<name>", for the warning once the import counts.
struct FilePlan {
    std::vector<PlannedFile> files;
    std::vector<std::string> left_out;
};
Result<FilePlan> plan_files(const std::filesystem::path& certs_dir, const BackupPayload& payload);

// Where each file goes and how it may be read, before anything changes; read after a recovery,
// which may have put files back. A file that is there is replaced by one with its mode, owner,
// group and access list, where a link of the user's leads when it is one; a key and a key
// container never get others' bits. A new file is readable by the user alone unless it is one of
// the program's own public files: the backup carries no modes, and a file of the user's may be a
// key. Each certificate folder there is checked and held in `held`, and the places of its files
// are reached through it.
Result<void> locate_files(std::vector<PlannedFile>& files, HeldCertFolders& held);

// The secrets of the replaced providers that no provider of the backup keeps, and no entry of
// the backup sets: removed with the same rewrite of the vault.
std::vector<std::string> orphaned_secrets(const std::vector<std::string>& live_refs,
                                          const std::vector<std::string>& snapshot_refs, const BackupPayload& payload);

// What the restore is about to replace, before it changes anything.
RestoreJournal describe_restore(const std::filesystem::path& data_dir, const std::filesystem::path& certs_dir,
                                const std::vector<PlannedFile>& files, const std::vector<std::filesystem::path>& removed,
                                const BackupPayload& payload, const std::vector<std::string>& dropped_secrets);

}  // namespace ombri
