// Files that must survive a crash whole or not at all: written under a temporary name, flushed,
// then moved over the target.
#pragma once

#include "layer/foundation.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"

namespace ombri::platform {

enum class FileAccess {
    // Private keys and key containers: readable and writable by the user alone.
    owner_only,
    // Everything else: the platform's default for new files.
    default_access,
};

// Creates `path` afresh, writes every byte and flushes the data to the disk before it returns.
// Whatever had that name (a file, a symbolic link planted there) is removed first and the new
// file is made exclusively without following a link, so that nothing is ever written through
// a link; a directory of that name fails. With `like` (an existing regular file) the new file
// takes that file's mode, group and access list, and its owner where the process may give it
// (as root, or when the process owns it): a key keeps the readers its earlier file had and never
// gets more, and an owner_only file is never readable by everyone (others' bits go). A group
// that cannot be kept takes the group's permissions away rather than handing them to the
// process's own group. Until then, and without `like`, the file gets `access`.
Expected<void, std::error_code> write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                                  FileAccess access, const std::filesystem::path& like = {});

// The whole content of a file, as bytes.
Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// The same without the flush, for many files that sync_file_system then flushes at once.
Expected<void, std::error_code> write_file_unsynced(const std::filesystem::path& path, std::string_view bytes,
                                                    FileAccess access, const std::filesystem::path& like = {});

// Flushes every written file and directory of the file system that holds `path`.
Expected<void, std::error_code> sync_file_system(const std::filesystem::path& path);

// Flushes the entries of the directory itself (names made, moved or removed in it) to the disk;
// a symbolic link to a directory stands for its target.
Expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// Moves `from` over `to` in one step (both in the same directory), replacing a file of that
// name, and flushes the directory so that the move itself is durable.
Expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// Moves `from` to `to` (both in the same directory) only while nothing has that name, in one
// step, and flushes the directory; when the name is taken nothing moves or is replaced and the
// error is std::errc::file_exists.
Expected<void, std::error_code> move_file_no_replace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

}  // namespace ombri::platform
