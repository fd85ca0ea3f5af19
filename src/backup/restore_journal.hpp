// The journal of a restore: what an import is about to replace and where the safety copy of the
// earlier state is, written durably before the first change. The database commit, which writes
// the journal's id into the settings, is the one point after which the new state counts: a
// restore cut off before it is put back from the safety copy, one cut off after it is finished,
// whether in the running import or at the next start.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "backup/held_folders.hpp"
#include "error/backend_error.hpp"
#include "secret/keyring.hpp"
#include "storage/database.hpp"

namespace ombri {

// The settings key whose value is the id of the last committed import. It belongs to this
// machine and is never taken from a backup.
inline constexpr std::string_view k_import_marker_key = "last_import_id";

struct RestoreJournal {
    enum class Phase {
        copying,   // the safety copy and the staged files are being made; nothing live changed
        changing,  // the copy is whole: the vault and the files may be changed from here on
        cleanup,   // everything is put back; only the copy, the staged files and the journal remain
    };
    struct File {
        std::string path;  // relative to the data directory, "certs/<folder>/<name>"
        bool existed = false;
        // The import takes the file away (it belongs to no restored row) instead of writing it.
        bool removed = false;
    };

    std::string id;
    Phase phase = Phase::copying;
    std::string safety_dir;                 // its name in the data directory
    std::vector<File> files;                // every file the import writes or takes away
    std::vector<std::string> created_dirs;  // relative to the data directory, outermost first
    std::vector<std::string> secrets;       // every vault name the import sets or removes
    std::vector<std::string> bundle_dirs;   // certificate folders the import writes into
    std::vector<std::string> prior_dirs;    // certificate folders there before the import
};

std::filesystem::path restore_journal_path(const std::filesystem::path& data_dir);

// Beside each file the import changes, in the file's own folder and so on its file system
// (certificate folders may be links to other disks): the new file until it is moved into
// place, and the file it replaces until the import counts: "<name>..import-new" and
// "<name>..import-old", shortened for a name too long for them (marked_file_name). No name a
// backup may hold contains "..", so neither is ever one of a backup's files.
std::filesystem::path staged_path(const std::filesystem::path& target);
std::filesystem::path replaced_path(const std::filesystem::path& target);

// Where the certificate folder's file at `path` really lives, which the import writes, keeps
// aside and puts back in place of `path`: `path` itself when nothing or a regular file has that
// name, or where a symbolic link of that name leads when the certificate files' rule lets it be
// followed (so the user's link stays). Any other link, and a folder or anything else that is not
// a regular file under that name, is refused (ERR_BACKUP, the path named in the detail). A file
// the import takes away is taken under its own name, a link as the link, so that nothing it did
// not make is moved; only a folder or the like is refused there (took_away_here).
Result<std::filesystem::path> restored_place(const std::filesystem::path& path);
Result<void> took_away_here(const std::filesystem::path& path);

// Replaces the journal durably: on return it is on the disk.
Result<void> write_restore_journal(const std::filesystem::path& data_dir, const RestoreJournal& journal);
// None when there is no journal; the error names what could not be read.
Expected<std::optional<RestoreJournal>, std::string> read_restore_journal(const std::filesystem::path& data_dir);

// True when the database holds the journal's commit.
bool restore_committed(Database& db, const RestoreJournal& journal);

// The changes in one rewrite of the vault (none: nothing written); the values are wiped after.
Result<void> apply_secret_changes(SecretStore& vault, std::vector<SecretStore::SecretChange>& changes);

// Puts back the secrets the import changed, from the safety copy, and the files it replaced or
// took away, from beside them; removes the files it added, then the copy, the staged files and
// the journal. On failure the journal stays, so that the next start or import tries again.
// Within the import that made the change, the files of the folders it holds are reached through
// them (`held`).
Result<void> roll_back_restore(const std::filesystem::path& data_dir, SecretStore& vault, RestoreJournal journal,
                               const HeldCertFolders* held = nullptr);

// After the commit: removes the replaced files (the safety copy holds them) and moves the
// certificate folders no row owns, which were there before the import and took nothing from
// it, into the safety copy; removes the journal. `held` as for roll_back_restore.
Result<void> finish_restore(const std::filesystem::path& data_dir, const std::filesystem::path& certs_dir,
                            Database& db, const RestoreJournal& journal, const HeldCertFolders* held = nullptr);

// What the user is told when an import cannot yet be put back or finished: the failure, and
// what to do so that the next start or import can complete it.
std::string unfinished_import_advice(const BackendError& failure, const std::filesystem::path& safety_dir);

// Finishes or puts back an import that a kill, a crash or a failing disk cut off, so that its
// rows, files and secrets are wholly the old or the new ones: at start-up, before anything else
// reads the state, and before the next import. `db` and `vault` are those of `data_dir` (its
// certificates directory is "certs" in it). Failures are logged and given back as a text for
// the user that says what is in the way and what to do; the journal then stays.
Expected<void, std::string> recover_interrupted_import(const std::filesystem::path& data_dir, Database& db,
                                                       SecretStore& vault);

}  // namespace ombri
