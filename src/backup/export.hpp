// The export of the whole state into one encrypted backup file, and the file helpers that the
// import uses as well.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error/backend_error.hpp"
#include "platform/durable_file.hpp"
#include "state/app_state.hpp"

namespace ombri {

// Gathers the snapshot, the certificate directories and the secrets, seals them under the
// pass phrase and writes the file into `destination` under a name no other file has. Jobs run
// on meanwhile: the rows, the snapshot and every certificate folder are read under one hold of
// the database lock, so a folder renewed meanwhile is in the backup wholly old or wholly new,
// as its row is. Refused while an import runs or a certificate or provider is being changed.
// Gives the file's path.
// The database snapshot is staged in a private directory under `temp_dir`.
Result<std::filesystem::path> export_backup(AppState& state, std::string_view passphrase,
                                            const std::filesystem::path& destination,
                                            const std::filesystem::path& temp_dir);

// The moments of an export where tests end the process: the backup's bytes are synced under
// its temporary name, and the file has its final name but the export has not answered yet.
enum class ExportStep { temp_written, moved };
using ExportStepHook = std::function<void(ExportStep)>;
// Returns the hook it replaces; an empty hook does nothing.
ExportStepHook set_export_step_hook(ExportStepHook hook);

// Copies the live database into a new file at `target` (readable by the user alone), with
// VACUUM INTO under the database lock.
Result<void> snapshot_database(SharedDatabase& db, const std::filesystem::path& target);

// Replaces the target's content through "<name>.tmp" in its directory, so that the target
// holds its old content or all of the new; the temporary file never stays behind.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               platform::FileAccess access = platform::FileAccess::default_access);

// The machine's host name when it is valid UTF-8, else empty.
std::string source_host_name();

// A path as the program shows and stores it: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// `directory` joined with `stem` + `extension` when no such entry exists, else with the
// first free "stem-2" + extension, "stem-3", ... (the stem and extension as given).
std::filesystem::path unused_path(const std::filesystem::path& directory, const std::string& stem,
                                  std::string_view extension);

// A new directory in `temp_dir` readable by the user alone, removed with its
// contents when this dies. It is locked (flock) while this lives, so that the start-up sweep of
// what a killed process left (leftovers.hpp) tells it from an abandoned one.
class PrivateTempDir {
public:
    static Result<PrivateTempDir> create(const std::filesystem::path& temp_dir, std::string_view prefix);
    PrivateTempDir(PrivateTempDir&& other) noexcept : m_path(std::move(other.m_path)), m_lock(other.m_lock)
    {
        other.m_path.clear();
        other.m_lock = -1;
    }
    PrivateTempDir& operator=(PrivateTempDir&&) = delete;
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    ~PrivateTempDir();

    const std::filesystem::path& path() const { return m_path; }

private:
    PrivateTempDir(std::filesystem::path path, int lock) : m_path(std::move(path)), m_lock(lock) {}
    std::filesystem::path m_path;
    int m_lock = -1;
};

}  // namespace ombri
