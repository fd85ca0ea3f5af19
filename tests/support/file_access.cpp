/*
 * Handles a file's POSIX access list as raw extended-attribute bytes and gathers mode, owner,
 * group and list for comparison.
 */
#include "support/file_access.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>

namespace ombri::test {

namespace {

constexpr const char* k_access_list = "system.posix_acl_access";

}  // namespace

std::string access_list_reading_for(uid_t user)
{
    std::string bytes;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // Each entry is tag and permission as 16-bit values, then the id as 32 bits, all
    // little-endian, so the list is 4 + 5 × 8 = 44 bytes.
    auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        bytes.push_back(static_cast<char>(tag & 0xff));
        bytes.push_back(static_cast<char>(tag >> 8));
        bytes.push_back(static_cast<char>(perm & 0xff));
        bytes.push_back(static_cast<char>(perm >> 8));
        put32(id);
    };
    put32(2);                       // version
    entry(0x01, 6, 0xffffffffu);    // owner rw
    entry(0x02, 4, user);           // the named user r
    entry(0x04, 4, 0xffffffffu);    // group r
    entry(0x10, 4, 0xffffffffu);    // mask r
    entry(0x20, 0, 0xffffffffu);    // others nothing
    return bytes;
}

std::optional<std::string> access_list_of(const std::filesystem::path& path)
{
    char buffer[256];
    // Does not follow a link; a list longer than 256 bytes fails here and reads as none.
    const ssize_t n = ::lgetxattr(path.c_str(), k_access_list, buffer, sizeof buffer);
    if (n < 0)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

bool give_access_list(const std::filesystem::path& path, const std::string& list)
{
    return ::setxattr(path.c_str(), k_access_list, list.data(), list.size(), 0) == 0;
}

Ownership ownership_of(const std::filesystem::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // 07777 keeps the permission and setuid, setgid and sticky bits, not the file type; a failed
    // lstat is reported and zeros are returned.
    return {st.st_mode & 07777u, st.st_uid, st.st_gid, access_list_of(path)};
}

}  // namespace ombri::test
