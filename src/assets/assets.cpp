/*
 * Serves the front end's embedded file table. find_asset scans it for a request path, and the
 * extension helpers, all built on extension_of, pick the media type and tell scripts from pages.
 * page_security_policy walks the same table and adds a SHA-256 hash source for each script to the
 * caller's policy. Nothing is cached, so every call rescans the table or the type list.
 */
#include "assets/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/sha256.hpp"

namespace ombri {

namespace {

// Only the last path segment is searched for a dot, so "/assets.v2/app" gives "" and
// "/assets/App.MJS" gives "mjs"; a name ending in a dot also gives "".
std::string extension_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    return ascii_lower(name.substr(dot + 1));
}

std::string_view file_name_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A linear scan with exact, case-sensitive comparison; with duplicate paths the first entry wins.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path)
{
    if (path.empty() || path == "/")
        path = "/index.html";
    for (const auto& asset : table) {
        if (asset.path == path)
            return &asset;
    }
    return nullptr;
}

std::string_view mime_type_for(std::string_view path)
{
    // The declared size must match the 18 entries; extensions are stored lowercase because
    // extension_of lowers the one it compares.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> k_types{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain"},
    }};
    const auto ext = extension_of(path);
    for (const auto& [name, type] : k_types) {
        if (name == ext)
            return type;
    }
    return "application/octet-stream";
}

bool is_script_path(std::string_view path)
{
    const auto ext = extension_of(path);
    return ext == "js" || ext == "mjs";
}

bool is_html_path(std::string_view path)
{
    const auto ext = extension_of(path);
    return ext == "html" || ext == "htm";
}

std::string script_hash_source(std::span<const std::uint8_t> bytes)
{
    // A digest that cannot be made gives the hash of no script (all zeros).
    const auto digest = sha256_of(bytes);
    const Sha256::Digest value = digest ? *digest : Sha256::Digest{};
    // SHA-256's 32 bytes encode to 44 Base64 characters, the last one padding.
    return "'sha256-" + base64_encode(std::span<const std::uint8_t>(value)) + "'";
}

std::string page_security_policy(std::string_view policy, std::span<const EmbeddedAsset> table)
{
    std::vector<const EmbeddedAsset*> scripts;
    for (const auto& asset : table) {
        if (is_script_path(asset.path))
            scripts.push_back(&asset);
    }
    // Stable, so scripts whose lowered file names tie, such as "/a/x.js" and "/b/X.js", keep their
    // table order and the policy text stays the same from run to run.
    std::stable_sort(scripts.begin(), scripts.end(), [](const EmbeddedAsset* a, const EmbeddedAsset* b) {
        return ascii_lower(file_name_of(a->path)) < ascii_lower(file_name_of(b->path));
    });

    std::string out(policy);
    // Trailing blanks and semicolons go before the separator is added: "default-src 'self'; "
    // becomes "default-src 'self'; script-src 'self' ...", and an empty policy gives only the
    // script-src directive.
    while (!out.empty() && (out.back() == ' ' || out.back() == ';'))
        out.pop_back();
    if (!out.empty())
        out += "; ";
    out += "script-src 'self'";
    for (const auto* script : scripts) {
        out += ' ';
        out += script_hash_source(script->bytes);
    }
    return out;
}

}  // namespace ombri
