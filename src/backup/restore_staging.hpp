// The import's files on disk: each new file staged beside its place, and once the tables are
// replaced, moved over it with the earlier file kept beside it until the import counts.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <vector>

#include "backup/restore_journal.hpp"
#include "backup/restore_plan.hpp"
#include "backup/restore_steps.hpp"
#include "error/backend_error.hpp"

namespace ombri {

// Every new file beside its target, all flushed together with the safety copy: thousands of
// files flushed one by one take many seconds.
// The folders the import makes are held in `held` once made; every file is reached through
// the folder `held` holds it in.
Result<void> stage_files(const RestoreJournal& journal, const std::filesystem::path& data_dir,
                         const std::vector<PlannedFile>& files, const std::vector<std::filesystem::path>& removed,
                         HeldCertFolders& held);

// Every staged file over its place, the replaced ones kept beside it, and the files the import
// takes away under their own names; all made durable together before the commit. Only while
// every held folder's path still leads to it (held.still_in_place), before and after the moves.
Result<void> move_files(const RestoreJournal& journal, const std::filesystem::path& data_dir,
                        const std::vector<PlannedFile>& files, const std::vector<std::filesystem::path>& removed,
                        const HeldCertFolders& held, const RestoreFault& fault);

}  // namespace ombri
