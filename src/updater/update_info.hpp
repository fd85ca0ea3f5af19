// The records of the self-update that the program writes itself: the answer of an update check
// (cached as text and read back), the installer it offers, and the progress of a download.
#pragma once

#include "layer/application.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace ombri {

struct UpdateAsset {
    std::string name;
    std::string url;
    std::uint64_t size = 0;
    // Hexadecimal SHA-256 exactly as the source gave it; only the maker's manifest gives one.
    std::optional<std::string> sha256;

    bool operator==(const UpdateAsset&) const = default;
};

struct UpdateInfo {
    bool available = false;
    std::string current_version;
    std::string latest_version;
    std::optional<std::string> tag_name;
    std::optional<std::string> notes;
    std::optional<std::string> published_at;
    std::optional<UpdateAsset> asset;
    std::string release_page;
    // "domestic" (the maker's manifest) or "github" (the release query).
    std::string source;

    bool operator==(const UpdateInfo&) const = default;
};

struct DownloadProgress {
    std::uint64_t received = 0;
    std::uint64_t total = 0;
};

// Every key is written, absent values as null, in the order of the members above.
json::Json to_json(const UpdateAsset& asset);
json::Json to_json(const UpdateInfo& info);
json::Json to_json(const DownloadProgress& progress);

// Strict reader of the cached text: object form (unknown keys skipped, a known key twice
// refused) or positional form of exactly nine (asset: four) values. Errors are the reader's text.
Expected<UpdateInfo, std::string> read_update_info(std::string_view text);

}  // namespace ombri
