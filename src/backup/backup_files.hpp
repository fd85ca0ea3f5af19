// The file operations that the export and the restore share: the database snapshot, a file
// replaced whole, a free name beside others, and a private temporary directory.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include "error/backend_error.hpp"
#include "platform/durable_file.hpp"
#include "state/app_state.hpp"
#include "storage/database.hpp"

namespace ombri {

// Copies the live database into a new file at `target` (readable by the user alone), with
// VACUUM INTO under the database lock.
Result<void> snapshot_database(SharedDatabase& db, const std::filesystem::path& target);
// The same under the database lock the caller holds.
Result<void> snapshot_locked_database(Database& db, const std::filesystem::path& target);

// Replaces the target's content through "<name>.tmp" in its directory, so that the target
// holds its old content or all of the new; the temporary file never stays behind.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               platform::FileAccess access = platform::FileAccess::default_access);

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
