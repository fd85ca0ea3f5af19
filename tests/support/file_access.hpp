// Who may read a file: its mode, owner, group and POSIX access list, as tests give and compare
// them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace ombri::test {

// The POSIX access list as the kernel stores it: the file's owner, group and others by their
// mode bits, one named user who may read, and the mask.
std::string access_list_reading_for(uid_t user);

// The file's access list as the kernel stores it; none when it has none.
std::optional<std::string> access_list_of(const std::filesystem::path& path);

// Sets the access list; false where the file system keeps none.
bool give_access_list(const std::filesystem::path& path, const std::string& list);

struct Ownership {
    unsigned mode;
    uid_t owner;
    gid_t group;
    std::optional<std::string> access_list;
    bool operator==(const Ownership&) const = default;
};

// Of the file itself, a link not followed.
Ownership ownership_of(const std::filesystem::path& path);

}  // namespace ombri::test
