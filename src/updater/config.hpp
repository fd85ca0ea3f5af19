// Where the self-update looks and what bounds it: the two update sources, the release page, the
// clock, the download directory's parent and the limits of a download. The real values come from
// update_config(); tests build their own.
#pragma once

#include "layer/application.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ombri {

// The installer that this build downloads: the manifest entry it takes, the suffixes of the
// release asset names it looks for (best first, compared in lower case), the file name used
// when the asset's name gives none, and the one file type the platform's installer takes (in
// lower case), which every downloaded file must have.
struct InstallerKind {
    std::string_view manifest_key;
    std::array<std::string_view, 3> name_suffixes;
    std::string_view fallback_file_name;
    std::string_view package_suffix;
};

inline constexpr InstallerKind k_windows_installer{
    "windows-x86_64", {"x64-setup.exe", "-setup.exe", ".exe"}, "update-setup.exe", ".exe"};
// The program's Debian package for amd64, opened with the desktop's package installer.
inline constexpr InstallerKind k_debian_installer{
    "linux-x86_64", {"_amd64.deb", "-amd64.deb", ".deb"}, "update_amd64.deb", ".deb"};

inline constexpr std::string_view k_running_version = OMBRI_VERSION;

struct UpdateConfig {
    std::string manifest_url;
    std::string release_query_url;
    std::string release_page_url;
    InstallerKind installer = k_debian_installer;
    // Whole seconds since 1970-01-01T00:00:00Z.
    std::function<std::int64_t()> now;
    // The download directory is made in here, the shared temporary directory.
    std::filesystem::path temp_dir;
    // Where the download directory goes instead, in this order, when the one in `temp_dir` cannot
    // be this user's own (another account made it first): places only this user can write to.
    std::vector<std::filesystem::path> private_temp_dirs;
    // A download that sends more than this is cut off.
    std::uint64_t max_installer_bytes = 1024ull * 1024 * 1024;
    // A download that receives nothing for this long is given up.
    std::chrono::seconds stall_timeout{60};
};

// The real sources, each replaced by its environment variable when that is set and not empty:
// OMBRI_UPDATE_MANIFEST_URL, OMBRI_UPDATE_RELEASE_URL, OMBRI_UPDATE_RELEASE_PAGE_URL.
const UpdateConfig& update_config();

// The system clock in whole seconds, 0 before 1970.
std::int64_t system_seconds();

}  // namespace ombri
