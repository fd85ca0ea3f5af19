#include "updater/update_info.hpp"

#include "common/try.hpp"

namespace ombri {

namespace {

// Deeper nesting than this in the cached text is refused, whatever it holds.
constexpr std::size_t k_max_depth = 128;

json::Json optional_text(const std::optional<std::string>& text)
{
    return text ? json::Json(*text) : json::Json(nullptr);
}

Expected<UpdateAsset, std::string> read_asset(const json::Json& value)
{
    auto record = OMBRI_TRY(json::Record::open(value, "UpdateAsset", {"name", "url", "size", "sha256"}));
    UpdateAsset asset;
    for (auto step : {json::take(record.string("name"), asset.name), json::take(record.string("url"), asset.url),
                      json::take(record.unsigned_integer("size"), asset.size),
                      json::take(record.optional_string("sha256"), asset.sha256)})
        if (!step)
            return unexpected(std::move(step).error());
    return asset;
}

}  // namespace

json::Json to_json(const UpdateAsset& asset)
{
    json::Json out = json::Json::object();
    out["name"] = asset.name;
    out["url"] = asset.url;
    out["size"] = asset.size;
    out["sha256"] = optional_text(asset.sha256);
    return out;
}

json::Json to_json(const UpdateInfo& info)
{
    json::Json out = json::Json::object();
    out["available"] = info.available;
    out["currentVersion"] = info.current_version;
    out["latestVersion"] = info.latest_version;
    out["tagName"] = optional_text(info.tag_name);
    out["notes"] = optional_text(info.notes);
    out["publishedAt"] = optional_text(info.published_at);
    out["asset"] = info.asset ? to_json(*info.asset) : json::Json(nullptr);
    out["releasePage"] = info.release_page;
    out["source"] = info.source;
    return out;
}

json::Json to_json(const DownloadProgress& progress)
{
    json::Json out = json::Json::object();
    out["received"] = progress.received;
    out["total"] = progress.total;
    return out;
}

Expected<UpdateInfo, std::string> read_update_info(std::string_view text)
{
    auto document = OMBRI_TRY(json::parse_document(text, k_max_depth));
    auto record = OMBRI_TRY(json::Record::open(document, "UpdateInfo",
                                               {"available", "currentVersion", "latestVersion", "tagName", "notes",
                                                "publishedAt", "asset", "releasePage", "source"}));

    UpdateInfo info;
    for (auto step : {json::take(record.boolean("available"), info.available),
                      json::take(record.string("currentVersion"), info.current_version),
                      json::take(record.string("latestVersion"), info.latest_version),
                      json::take(record.optional_string("tagName"), info.tag_name),
                      json::take(record.optional_string("notes"), info.notes),
                      json::take(record.optional_string("publishedAt"), info.published_at),
                      json::take(record.string("releasePage"), info.release_page),
                      json::take(record.string("source"), info.source)})
        if (!step)
            return unexpected(std::move(step).error());
    if (const json::Json* asset = record.find("asset")) {
        auto read = OMBRI_TRY(read_asset(*asset));
        info.asset = std::move(read);
    }
    return info;
}

}  // namespace ombri
