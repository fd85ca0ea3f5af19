// The self-update's documents from outside: the maker's update manifest and the latest-release
// answer, what the check makes of them (which must survive its own cache unchanged), the cached
// answer itself, version numbers and the installer's file name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/source_documents.hpp"
#include "updater/update_info.hpp"

namespace {

const ombri::UpdateConfig& fuzz_config()
{
    static const ombri::UpdateConfig config = [] {
        ombri::UpdateConfig c;
        c.manifest_url = "https://updates.example.test/manifest.json";
        c.release_query_url = "https://api.example.test/repos/maker/app/releases/latest";
        c.release_page_url = "https://example.test/maker/app/releases";
        return c;
    }();
    return config;
}

// What the check stores reads back from the cache as it was stored.
void check_cached(const ombri::UpdateInfo& info)
{
    const std::string stored = ombri::json::dump(ombri::to_json(info));
    auto cached = ombri::read_update_info(stored);
    FUZZ_CHECK(cached);
    FUZZ_CHECK(*cached == info);
}

bool ends_with_lower(std::string_view name, std::string_view suffix)
{
    if (name.size() < suffix.size())
        return false;
    name = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ombri::UpdateConfig& config = fuzz_config();

    if (auto manifest = ombri::read_manifest(text)) {
        auto info = ombri::update_info_from_manifest(text, config);
        if (info) {
            FUZZ_CHECK(info->latest_version == manifest->version);
            FUZZ_CHECK(info->source == "domestic");
            FUZZ_CHECK(info->asset.has_value() == manifest->platforms.contains(std::string(config.installer.manifest_key)));
            if (info->asset)
                FUZZ_CHECK(info->asset->name.find('/') == std::string::npos);
            check_cached(*info);
        } else {
            FUZZ_CHECK(!ombri::parse_version(manifest->version));
        }
    } else {
        FUZZ_CHECK(!ombri::update_info_from_manifest(text, config));
    }

    if (auto release = ombri::read_release(text)) {
        auto info = ombri::update_info_from_release(text, config);
        if (info) {
            FUZZ_CHECK(!release->draft && !release->prerelease);
            FUZZ_CHECK(!info->latest_version.starts_with('v'));
            FUZZ_CHECK(info->tag_name == release->tag_name);
            FUZZ_CHECK(info->source == "github");
            if (info->asset) {
                bool suffix_matches = false;
                for (std::string_view suffix : config.installer.name_suffixes)
                    suffix_matches = suffix_matches || ends_with_lower(info->asset->name, suffix);
                FUZZ_CHECK(suffix_matches);
                FUZZ_CHECK(!info->asset->sha256);
            }
            check_cached(*info);
        }
    } else {
        FUZZ_CHECK(!ombri::update_info_from_release(text, config));
    }

    // A cached answer that is read is written and read again unchanged.
    if (auto cached = ombri::read_update_info(text))
        check_cached(*cached);

    // A version that is read is the one its own plain writing reads as.
    if (auto version = ombri::parse_version(text)) {
        const std::string plain = fmt::format("{}.{}.{}", (*version)[0], (*version)[1], (*version)[2]);
        FUZZ_CHECK(ombri::parse_version(plain) == version);
    }

    // The installer is saved under a plain file name, never a path.
    const std::string file_name = ombri::installer_file_name(text, config.installer);
    FUZZ_CHECK(!file_name.empty() && file_name != "." && file_name != "..");
    FUZZ_CHECK(file_name.find_first_of("/\\:") == std::string::npos);
    FUZZ_CHECK(std::none_of(file_name.begin(), file_name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }));
    if (ombri::is_sha256_hex(text))
        FUZZ_CHECK(size == 64);
    return 0;
}
