// How the certificate folders are left by an import, decided before anything changes: what of
// them is taken away so that each folder's files are one certificate's, and that every folder
// the import writes to keeps a key that is its chain's.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <vector>

#include "backup/restore_plan.hpp"
#include "backup/restore_snapshot.hpp"
#include "error/backend_error.hpp"

namespace ombri {

// What of the certificate folders as they are would end up beside files of another certificate,
// taken away by the import (into the safety copy) so that a folder's files are one
// certificate's: the cert.pfx of a folder that gets a new chain without one, and the files of a
// folder that gets no chain when their leaf is no restored row's of that folder (its files then
// count as missing). A cert.pfx of the backup without its chain is not written either. Gives
// the files to take away; `files` loses the cert.pfx it does not write.
std::vector<std::filesystem::path> settle_folders(std::vector<PlannedFile>& files, const std::vector<SnapshotRow>& rows);

// What the import takes away goes aside under its own name, a link as the link (whatever it leads
// to stays as it is): only a folder or the like under that name is refused.
Result<void> check_removed_places(const std::vector<std::filesystem::path>& removed);

// Before anything changes: every folder the import writes to is left with a key that is its
// chain's leaf's, so that no restored folder serves one certificate with another's key. A chain
// without a readable certificate has no leaf to hold a key against.
Result<void> check_restored_keys(const std::vector<PlannedFile>& files, const std::vector<std::filesystem::path>& removed);

}  // namespace ombri
