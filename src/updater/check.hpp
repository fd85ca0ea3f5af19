// The update check: is a newer version offered? It asks the maker's manifest, falls back to the
// repository's latest release, and caches the answer in the settings table for six hours.
#pragma once

#include "layer/application.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "error/backend_error.hpp"
#include "updater/config.hpp"
#include "updater/source_documents.hpp"
#include "updater/update_info.hpp"

namespace ombri {

class AppState;

inline constexpr std::string_view k_info_key = "updater.info";
inline constexpr std::string_view k_last_check_key = "updater.last_check_at";
inline constexpr std::string_view k_etag_key = "updater.etag";
inline constexpr std::string_view k_dismissed_key = "updater.dismissed_version";
inline constexpr std::int64_t k_cache_seconds = 21'600;

using VersionTriple = std::array<std::uint64_t, 3>;

// Trims Unicode white space, drops one leading "v" and any "-suffix"; the first three of the
// "."-separated pieces must be decimal numbers (one "+" allowed) within 64 bits.
std::optional<VersionTriple> parse_version(std::string_view text);

std::optional<UpdateAsset> pick_installer_asset(const std::vector<GhAsset>& assets, const InstallerKind& kind);

// What the body of the maker's manifest offers this build, and the same for the body of the
// latest-release query; ERR_UPDATE_CHECK with the check's own text for a document that cannot be
// read or offers no readable version, or for a draft or pre-release.
Result<UpdateInfo> update_info_from_manifest(std::string_view body, const UpdateConfig& config);
Result<UpdateInfo> update_info_from_release(std::string_view body, const UpdateConfig& config);

// The settings of every request of the check: the User-Agent and its time-outs.
http::Request update_check_request(std::string url);

// The cached answer with the running version put in and `available` worked out anew; nothing
// when there is none or it cannot be read.
std::optional<UpdateInfo> load_cached_update_info(AppState& state);
void save_update_info(AppState& state, const UpdateInfo& info);

// Fails with ERR_UPDATE_CHECK "检查更新失败".
Result<UpdateInfo> check_for_update(AppState& state, bool force, const UpdateConfig& config);

Result<void> dismiss_update(AppState& state, const std::string& version);
std::optional<std::string> get_dismissed_update_version(AppState& state);

}  // namespace ombri
