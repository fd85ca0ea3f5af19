// The two documents the update check reads from outside: the maker's update manifest and the
// answer of the repository's latest-release query. Only read, never stored.
#pragma once

#include "layer/application.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace ombri {

struct ManifestAsset {
    std::string url;
    std::uint64_t size = 0;
    std::optional<std::string> sha256;
};

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> published_at;
    // By platform key; a key given twice keeps its later entry.
    std::map<std::string, ManifestAsset> platforms;
};

struct GhAsset {
    std::string name;
    std::string browser_download_url;
    std::uint64_t size = 0;
};

struct GhRelease {
    std::string tag_name;
    std::optional<std::string> body;
    std::optional<std::string> published_at;
    bool draft = false;
    bool prerelease = false;
    std::vector<GhAsset> assets;
};

// Strict readers of a complete response body (object or positional form; unknown keys skipped,
// a known key twice refused). Errors are the reader's text, which the check does not pass on.
Expected<Manifest, std::string> read_manifest(std::string_view body);
Expected<GhRelease, std::string> read_release(std::string_view body);

}  // namespace ombri
