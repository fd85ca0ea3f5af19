#include "updater/source_documents.hpp"

#include "common/json.hpp"
#include "common/try.hpp"

namespace ombri {

namespace {

using json::Json;
using json::Record;
using json::take;

// A boolean whose missing key reads as false and whose null refuses the document.
Expected<bool, std::string> flag(const Record& record, std::string_view key)
{
    if (!record.find_raw(key))
        return false;
    return record.boolean(key);
}

Expected<ManifestAsset, std::string> read_manifest_asset(const Json& value)
{
    auto record = OMBRI_TRY(Record::open(value, "ManifestAsset", {"url", "size", "sha256"}, 2));
    ManifestAsset asset;
    for (auto step : {take(record.string("url"), asset.url),
                      take(record.unsigned_integer("size"), asset.size),
                      take(record.optional_string("sha256"), asset.sha256)})
        if (!step)
            return unexpected(std::move(step).error());
    return asset;
}

Expected<GhAsset, std::string> read_gh_asset(const Json& value)
{
    auto record = OMBRI_TRY(Record::open(value, "GhAsset", {"name", "browser_download_url", "size"}));
    GhAsset asset;
    for (auto step : {take(record.string("name"), asset.name),
                      take(record.string("browser_download_url"), asset.browser_download_url),
                      take(record.unsigned_integer("size"), asset.size)})
        if (!step)
            return unexpected(std::move(step).error());
    return asset;
}

}  // namespace

Expected<Manifest, std::string> read_manifest(std::string_view body)
{
    auto document = OMBRI_TRY(json::parse_document(body));
    auto record = OMBRI_TRY(Record::open(document, "Manifest", {"version", "notes", "publishedAt", "platforms"}, 1));
    Manifest manifest;
    for (auto step : {take(record.string("version"), manifest.version),
                      take(record.optional_string("notes"), manifest.notes),
                      take(record.optional_string("publishedAt"), manifest.published_at)})
        if (!step)
            return unexpected(std::move(step).error());
    if (const Json* platforms = record.find_raw("platforms")) {
        if (!platforms->is_object())
            return unexpected(json::invalid_type(*platforms, "a map"));
        for (const auto& [key, entry] : platforms->items()) {
            auto asset = OMBRI_TRY(read_manifest_asset(entry));
            manifest.platforms.insert_or_assign(key, std::move(asset));
        }
    }
    return manifest;
}

Expected<GhRelease, std::string> read_release(std::string_view body)
{
    auto document = OMBRI_TRY(json::parse_document(body));
    auto record = OMBRI_TRY(Record::open(document, "GhRelease",
                                         {"tag_name", "body", "published_at", "draft", "prerelease", "assets"}, 1));
    GhRelease release;
    for (auto step : {take(record.string("tag_name"), release.tag_name),
                      take(record.optional_string("body"), release.body),
                      take(record.optional_string("published_at"), release.published_at),
                      take(flag(record, "draft"), release.draft),
                      take(flag(record, "prerelease"), release.prerelease)})
        if (!step)
            return unexpected(std::move(step).error());
    if (const Json* assets = record.find_raw("assets")) {
        if (!assets->is_array())
            return unexpected(json::invalid_type(*assets, "a sequence"));
        for (const Json& entry : *assets) {
            auto asset = OMBRI_TRY(read_gh_asset(entry));
            release.assets.push_back(std::move(asset));
        }
    }
    return release;
}

}  // namespace ombri
