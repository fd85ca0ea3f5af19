// Flushing the several file systems that one change spans: a data directory whose certificate
// folders, or the whole certificates directory, are links to other disks.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/expected.hpp"

namespace ombri::platform {

// Flushes every written file and directory of each file system that holds one of `paths`, each
// file system once however many of the paths it holds. A path that does not exist is passed
// over; the first failing flush is the error.
Expected<void, std::error_code> sync_file_systems(const std::vector<std::filesystem::path>& paths);

// True when both paths (which must exist) lie on one file system, so that one can be renamed
// into the other's place; false also when either cannot be looked at.
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ombri::platform
