/*
 * Checks whether a newer release of the running program exists, first through a manifest at a
 * configured URL and, when that fails, through the GitHub release query. Either answer becomes an
 * UpdateInfo whose `available` flag compares the offered version triple with the running one. A
 * check that answers stores the info as JSON and the check time in the settings table, and a check
 * that is not forced returns that cache while it is younger than k_cache_seconds. The release
 * query also sends the stored ETag and falls back to the cache on 304 or 403. Every settings
 * access takes the database lock for that one read or write only.
 */
#include "updater/check.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/ascii.hpp"
#include "common/http_client.hpp"
#include "common/product.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"

namespace ombri {

namespace {

// Limits set on every request that update_check_request builds, for both sources.
constexpr auto k_connect_timeout = std::chrono::seconds(6);
constexpr auto k_request_timeout = std::chrono::seconds(30);
constexpr long k_max_redirects = 10;

// Every failure raised here carries ErrorCode::UpdateCheck; the message is the text shown to the
// user.
BackendError failure(const char* message)
{
    return BackendError(ErrorCode::UpdateCheck, message);
}

bool is_success(int status)
{
    return status >= 200 && status <= 299;
}

bool older_than(const VersionTriple& running, const VersionTriple& offered)
{
    return running < offered;
}

// Whether the offered version is newer than the running one; `unreadable` is the failure when the
// offered text has no version triple.
Result<bool> is_newer(std::string_view offered_text, const char* unreadable)
{
    // The offer is parsed first, so an unreadable offer reports its own message even when the
    // running version is also unreadable.
    auto offered = parse_version(offered_text);
    if (!offered)
        return unexpected(failure(unreadable));
    auto running = parse_version(k_running_version);
    if (!running)
        return unexpected(failure("当前应用版本号格式不正确"));
    return older_than(*running, *offered);
}

// Takes an optional leading '+' and then digits only, as an unsigned number: "+7" gives 7, while
// "", "7a" and a value past the 64-bit range give none. Pieces are numbers, so 1.10.0 compares
// above 1.9.0.
std::optional<std::uint64_t> parse_piece(std::string_view piece)
{
    if (piece.starts_with('+'))
        piece.remove_prefix(1);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size())
        return std::nullopt;
    return value;
}

// An ETag kept for the next query: visible ASCII, blanks and tabs only.
bool usable_etag(std::string_view value)
{
    // An empty value passes, but it is then stored as "" and no If-None-Match is sent with it.
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<std::string> read_setting(AppState& state, std::string_view key)
{
    // A database error and a missing row both give none.
    auto db = state.db()->lock();
    auto value = get_setting_value(*db, key);
    return value ? *value : std::nullopt;
}

void write_setting(AppState& state, std::string_view key, std::string_view value)
{
    // A failed write is dropped: the check still returns its answer, and only the cache or ETag is
    // lost.
    auto db = state.db()->lock();
    (void)put_setting_value(*db, key, value);
}

// A check that answers: the time of the check and the answer go in together.
UpdateInfo store(AppState& state, std::int64_t checked_at, UpdateInfo info)
{
    // The check time is written before the info, each under its own lock.
    write_setting(state, k_last_check_key, std::to_string(checked_at));
    save_update_info(state, info);
    return info;
}

Result<UpdateInfo> from_manifest(const UpdateConfig& config)
{
    // The manifest request sends no ETag and is never answered from the cache.
    auto response = http::send(update_check_request(config.manifest_url));
    if (!response)
        return unexpected(failure("连接更新服务器失败"));
    if (!is_success(response->status))
        return unexpected(failure("更新服务器响应异常"));
    if (response->body_error)
        return unexpected(failure("解析更新清单失败"));
    return update_info_from_manifest(response->body, config);
}

Result<UpdateInfo> from_release_query(AppState& state, const UpdateConfig& config)
{
    const std::string stored_etag = read_setting(state, k_etag_key).value_or("");
    http::Request request = update_check_request(config.release_query_url);
    request.headers.push_back({"Accept", "application/vnd.github+json"});
    if (!stored_etag.empty())
        request.headers.push_back({"If-None-Match", stored_etag});

    auto response = http::send(request);
    if (!response)
        return unexpected(failure("无法连接 GitHub"));
    // A 403 or 304 with no readable cache falls through to the status check below and fails as a
    // bad response.
    if (response->status == 403 || response->status == 304) {
        // Not modified, or the query's rate limit: the last answer still stands.
        if (auto cached = load_cached_update_info(state))
            return *cached;
    }
    if (!is_success(response->status))
        return unexpected(failure("GitHub 接口响应异常"));
    if (response->body_error)
        return unexpected(failure("解析 GitHub 响应失败"));
    auto info = update_info_from_release(response->body, config);
    if (!info)
        return info;

    // Kept only with an answer that was taken: an ETag of a refused body would turn the next
    // query into a 304 that brings back nothing new.
    if (const std::string* etag = response->header("ETag"); etag && usable_etag(*etag))
        write_setting(state, k_etag_key, *etag);
    return info;
}

// The installer's name from its URL: the last segment of the URL's path, so that a query or a
// fragment (a download token) is no part of it. A text that is no URL gives its part after the
// last "/", or all of it.
std::string manifest_asset_name(const std::string& url)
{
    const std::string path = http::url_path(url).value_or(url);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<UpdateInfo> update_info_from_manifest(std::string_view body, const UpdateConfig& config)
{
    auto manifest = read_manifest(body);
    if (!manifest)
        return unexpected(failure("解析更新清单失败"));
    // A failure to read the version ends the check with that failure rather than reporting no
    // update.
    auto available = OMBRI_TRY(is_newer(manifest->version, "更新清单版本号格式不正确"));

    UpdateInfo info;
    info.available = available;
    info.current_version = std::string(k_running_version);
    info.latest_version = manifest->version;
    info.notes = manifest->notes;
    info.published_at = manifest->published_at;
    auto entry = manifest->platforms.find(std::string(config.installer.manifest_key));
    // Without an entry for this installer kind the info has no asset; the manifest's sha256 goes
    // with the asset when there is one.
    if (entry != manifest->platforms.end()) {
        const std::string& url = entry->second.url;
        info.asset = UpdateAsset{manifest_asset_name(url), url, entry->second.size, entry->second.sha256};
    }
    info.release_page = config.release_page_url;
    info.source = "domestic";
    return info;
}

Result<UpdateInfo> update_info_from_release(std::string_view body, const UpdateConfig& config)
{
    auto release = read_release(body);
    if (!release)
        return unexpected(failure("解析 GitHub 响应失败"));
    // A draft or prerelease is refused outright rather than reported as not newer.
    if (release->draft || release->prerelease)
        return unexpected(failure("最新 Release 为草稿或预发布版本"));
    auto available = OMBRI_TRY(is_newer(release->tag_name, "Release 版本号格式不正确"));

    UpdateInfo info;
    info.available = available;
    info.current_version = std::string(k_running_version);
    // Every leading 'v' is stripped for the shown version, while tag_name keeps the tag as it
    // came: "v1.4.0" gives "1.4.0".
    std::string_view tag = release->tag_name;
    while (tag.starts_with('v'))
        tag.remove_prefix(1);
    info.latest_version = std::string(tag);
    info.tag_name = release->tag_name;
    info.notes = release->body;
    info.published_at = release->published_at;
    // A release asset has no hash to check, unlike a manifest asset.
    info.asset = pick_installer_asset(release->assets, config.installer);
    info.release_page = config.release_page_url;
    info.source = "github";
    return info;
}

std::optional<VersionTriple> parse_version(std::string_view text)
{
    if (!utf8::is_valid(text))
        return std::nullopt;
    text = utf8::trim_white_space(text);
    if (text.starts_with('v'))
        text.remove_prefix(1);
    // Without a '-' the whole text is kept, since substr up to npos takes everything.
    text = text.substr(0, text.find('-'));
    VersionTriple triple{};
    for (std::size_t i = 0; i < triple.size(); ++i) {
        auto dot = text.find('.');
        if (dot == std::string_view::npos && i < triple.size() - 1)
            return std::nullopt;
        auto piece = parse_piece(text.substr(0, dot));
        if (!piece)
            return std::nullopt;
        triple[i] = *piece;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return triple;
}

std::optional<UpdateAsset> pick_installer_asset(const std::vector<GhAsset>& assets, const InstallerKind& kind)
{
    // Suffixes are tried in their listed order, so an earlier suffix wins over the order of the
    // assets. Only the asset name is lowercased, so a suffix holding capitals never matches.
    for (std::string_view suffix : kind.name_suffixes)
        for (const GhAsset& asset : assets)
            if (ascii_lower(asset.name).ends_with(suffix))
                return UpdateAsset{asset.name, asset.browser_download_url, asset.size, std::nullopt};
    return std::nullopt;
}

http::Request update_check_request(std::string url)
{
    http::Request request;
    request.url = std::move(url);
    request.headers.push_back({"User-Agent", std::string(k_update_user_agent)});
    request.connect_timeout = k_connect_timeout;
    request.timeout = k_request_timeout;
    request.max_redirects = k_max_redirects;
    return request;
}

std::optional<UpdateInfo> load_cached_update_info(AppState& state)
{
    auto text = read_setting(state, k_info_key);
    if (!text)
        return std::nullopt;
    auto info = read_update_info(*text);
    if (!info)
        return std::nullopt;
    // `available` is worked out again against the running version, since the cached value belongs
    // to whatever version stored it; an unreadable running version counts as 0.0.0.
    info->current_version = std::string(k_running_version);
    VersionTriple running = parse_version(k_running_version).value_or(VersionTriple{});
    auto latest = parse_version(info->latest_version);
    info->available = latest && older_than(running, *latest);
    return std::move(*info);
}

void save_update_info(AppState& state, const UpdateInfo& info)
{
    write_setting(state, k_info_key, json::dump(to_json(info)));
}

Result<UpdateInfo> check_for_update(AppState& state, bool force, const UpdateConfig& config)
{
    // The clock comes from the config, and the same `now` is stored as the check time of either
    // source.
    const std::int64_t now = config.now();
    if (!force) {
        if (auto cached = load_cached_update_info(state)) {
            std::int64_t last = 0;
            {
                auto db = state.db()->lock();
                last = get_setting_i64(*db, k_last_check_key, 0);
            }
            // A check time ahead of the clock is no proof of a recent check (the clock was wrong
            // or has been set back), so such a cache is asked anew rather than kept for ever.
            if (last <= now && last > now - k_cache_seconds)
                return *cached;
        }
    }

    auto manifest = from_manifest(config);
    if (manifest)
        return store(state, now, std::move(*manifest));
    // The manifest failure only goes to the log; the error returned below carries the GitHub
    // failure alone.
    log_warn("updater: 国内清单不可用（{}），回退 GitHub 源", manifest.error().to_text());

    auto release = from_release_query(state, config);
    if (!release)
        return unexpected(BackendError(ErrorCode::UpdateCheck, "检查更新失败").with_detail(release.error().to_text()));
    return store(state, now, std::move(*release));
}

Result<void> dismiss_update(AppState& state, const std::string& version)
{
    auto db = state.db()->lock();
    // The version text is stored exactly as given, and unlike write_setting a failed write is
    // reported to the caller.
    auto written = put_setting_value(*db, k_dismissed_key, version);
    if (!written)
        return unexpected(BackendError::from_db(written.error().text()));
    return {};
}

std::optional<std::string> get_dismissed_update_version(AppState& state)
{
    // A database error reads as no dismissed version.
    return read_setting(state, k_dismissed_key);
}

}  // namespace ombri
