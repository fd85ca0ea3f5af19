// What a kill left of the changes of the certificate folders, settled at the start and before
// a certificate's files are read, and the sweep of the temporaries a run cut off left.
#pragma once

#include "layer/domain.hpp"

#include <cstddef>
#include <filesystem>
#include <vector>

#include "error/backend_error.hpp"

namespace ombri {

class Database;

// The start-up step for what a kill left of those changes, before anything else uses the
// folders: a folder's journal is finished or undone as its rows say, a folder set aside for
// deletion is given back when a row still owns it, else removed. The whole-folder swap of earlier
// releases ("<folder>@staged", "<folder>@replaced") is settled by the same rule: the folder gets
// its earlier name back and the staged set goes into it, file by file, when its leaf ends at a
// row's expiry, else it is dropped. Before all that, a folder that an earlier release gave a long
// name under its shortened form of then (earlier_folder_name) gets its present name, unless
// another row's own folder has that name, and the rows that named it by the earlier name
// (cert_chain_path, private_key_path) name it by the present one; a kill in between is finished
// by the next start. Where both names are there, the folder whose leaf ends at a row's expiry
// keeps (or takes) the present name and the other is set aside with the leftovers of the start;
// when neither's does, both stay. Reads the rows only when a name that long exists; failures are
// logged and left for settle_certificate_folder to retry.
void recover_certificate_folders(Database& db, const std::filesystem::path& certs_dir);

// The gate before a certificate's files are read (deploy package, IIS, backup export, a job's
// new set): finishes or undoes what recover_certificate_folders could not, for the folder `dir`.
// Call it under the database lock. While that cannot be done it fails with ERR_CERT_WRITE
// "证书文件的上次更新尚未完成" and the folder and the cause as detail. A journal that cannot be
// read (a directory of that name, a file this release does not understand) is never taken for
// one cut off while written: it stays, with every earlier file kept beside it, and the detail
// names it and says what to do. While the database may read otherwise than its file (a save
// failed on the disk, Database::reads_settled), nothing pending is settled: the change stays
// under its journal, or set aside, with "证书文件的上次更新尚未完成" and a detail that says why,
// until a commit has reached the disk since or the next start settles it.
Result<void> settle_certificate_folder(Database& db, const std::filesystem::path& certs_dir,
                                       const std::filesystem::path& dir);
// The same for every folder under `certs_dir`.
Result<void> settle_certificate_folders(Database& db, const std::filesystem::path& certs_dir);

// Removes the temporaries that a run cut off while writing left: in every certificate folder
// under `certs_dir` without a journal, the temporary and kept names of the certificate files
// (nothing else: a user's own "*.tmp" stays), then such a folder that holds nothing (never a
// link that stands for one), and the files named in `others` (the vault's and the import
// journal's temporaries). Gives the number of files removed; failures are
// only logged.
std::size_t sweep_temporary_files(const std::filesystem::path& certs_dir,
                                  const std::vector<std::filesystem::path>& others);

}  // namespace ombri
