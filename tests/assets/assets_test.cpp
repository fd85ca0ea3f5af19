/*
 * Checks how the embedded asset table is served: path lookup, content type by extension, and the
 * page's content security policy built from script hashes. Lookup resolves "/" and "" to the page
 * and otherwise needs an exact, case-sensitive match. The policy keeps the given base, adds a
 * script-src with 'self', and adds one quoted SHA-256 source per script in file-name order. The
 * last test builds a table from a real front-end build directory and compares the result with the
 * policy that build wrote.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/assets.hpp"
#include "lib/app.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

// Views the string's own bytes without copying, so the span is valid only while `text`'s storage
// lives; literals last for the whole program, which makes the table entries below valid.
std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two scripts share the content "abc", so their hash appears twice in the policy. One script is
// empty, and the stylesheet is not a script. The entries are deliberately not in name order, so
// the policy test also checks the sorting.
const std::array<EmbeddedAsset, 5> k_table{{
    {"/index.html", bytes_of("<!doctype html>")},
    {"/assets/index-1a2b.js", bytes_of("abc")},
    {"/assets/api-9f.js", bytes_of("")},
    {"/assets/index-1a2b.css", bytes_of("body{}")},
    {"/assets/AboutView-77.js", bytes_of("abc")},
}};

// One lookup probe and the table path it should land on.
struct LookupCase {
    std::string_view path;
    std::string_view found;  // empty: absent
};

class AssetLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, FindsOnlyTablePaths)
{
    const auto& c = GetParam();
    // An empty `found` means the probe must miss; otherwise the hit must carry that exact table
    // path.
    const EmbeddedAsset* asset = find_asset(k_table, c.path);
    if (c.found.empty()) {
        EXPECT_EQ(asset, nullptr);
    } else {
        // ASSERT rather than EXPECT, because the next line dereferences `asset`.
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->path, c.found);
    }
}

// "/" and "" both fall back to the page. Matching is case-sensitive ("/INDEX.HTML" misses) and
// needs a leading slash. Dot segments are not resolved, so "/assets/../index.html" misses, and a
// directory path misses too.
INSTANTIATE_TEST_SUITE_P(Paths, AssetLookup,
                         testing::Values(LookupCase{"/index.html", "/index.html"}, LookupCase{"/", "/index.html"},
                                         LookupCase{"", "/index.html"},
                                         LookupCase{"/assets/api-9f.js", "/assets/api-9f.js"},
                                         LookupCase{"/assets/missing.js", ""}, LookupCase{"/INDEX.HTML", ""},
                                         LookupCase{"index.html", ""}, LookupCase{"/assets/../index.html", ""},
                                         LookupCase{"/assets/", ""}));

TEST(AssetMime, ByExtensionIgnoringCase)
{
    // ".mjs" shares the JavaScript type, and an upper-case extension maps like a lower-case one. A
    // dot in a directory name does not count as an extension, so "/assets.d/readme" falls back to
    // octet-stream.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"/index.html", "text/html"},          {"/assets/a.js", "text/javascript"},
        {"/assets/a.mjs", "text/javascript"},  {"/assets/a.css", "text/css"},
        {"/assets/logo-1.png", "image/png"},   {"/assets/LOGO.PNG", "image/png"},
        {"/assets/a.svg", "image/svg+xml"},    {"/assets/a.woff2", "font/woff2"},
        {"/assets/a.json", "application/json"}, {"/assets/noext", "application/octet-stream"},
        {"/assets/a.exe", "application/octet-stream"}, {"/assets.d/readme", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        // Names the failing path in the report, since one loop covers every case.
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(mime_type_for(path), type);
    }
}

TEST(AssetPolicy, HashOfKnownBytes)
{
    // SHA-256("abc") and SHA-256("") in Base64.
    EXPECT_EQ(script_hash_source(bytes_of("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    EXPECT_EQ(script_hash_source(bytes_of("")), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(AssetPolicy, ScriptSourcesFollowThePolicyInFileNameOrder)
{
    // The base has no trailing semicolon here; the result joins it to the new directive with "; ".
    const std::string policy = page_security_policy("default-src 'self'; font-src 'self' data:", k_table);
    // AboutView, api, index: names compared without regard to case; only scripts are hashed.
    EXPECT_EQ(policy,
              "default-src 'self'; font-src 'self' data:; script-src 'self' "
              "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=' "
              "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=' "
              "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(AssetPolicy, ChangedScriptNoLongerMatchesItsHash)
{
    // One changed byte ("abd" for "abc") must give a different hash source.
    std::array<EmbeddedAsset, 1> changed{{{"/assets/index-1a2b.js", bytes_of("abd")}}};
    EXPECT_EQ(page_security_policy("default-src 'self';", changed).find("ungWv48B"), std::string::npos);
}

TEST(AssetPolicy, TableWithoutScriptsKeepsTheOwnOrigin)
{
    std::array<EmbeddedAsset, 1> html{{{"/index.html", bytes_of("x")}}};
    // With no scripts, script-src still gets 'self' and no hashes.
    EXPECT_EQ(page_security_policy("default-src 'self'", html), "default-src 'self'; script-src 'self'");
}

}  // namespace
}  // namespace ombri

namespace ombri {
namespace {

// The front end's build writes the policy it expects with its page; the shell's, made from the
// manifest and the built files, must be the same.
TEST(AssetPolicy, MatchesThePolicyOfTheFrontEndBuild)
{
    // The test runs only when the source tree and a built front end with its csp.txt are at hand;
    // otherwise it is skipped, not failed.
    const char* source = std::getenv("OMBRI_SOURCE_DIR");
    if (!source)
        GTEST_SKIP() << "OMBRI_SOURCE_DIR is not set";
    const std::filesystem::path dist = std::filesystem::path(source) / "dist";
    if (!std::filesystem::exists(dist / "csp.txt"))
        GTEST_SKIP() << "no front end build with its policy in " << dist;

    std::vector<std::string> paths;
    std::vector<std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        // csp.txt is the expected output, not an asset, so it stays out of the table.
        if (!entry.is_regular_file() || entry.path().filename() == "csp.txt")
            continue;
        // Paths get a leading slash and forward slashes on every platform, in the form the table's
        // paths take.
        paths.push_back("/" + std::filesystem::relative(entry.path(), dist).generic_string());
        contents.push_back(test::read_file(entry.path()));
    }
    // The table is built only after `contents` is complete. A later push_back could reallocate the
    // vector and move the strings, which would leave the byte views dangling.
    std::vector<EmbeddedAsset> table;
    for (std::size_t i = 0; i < paths.size(); ++i)
        table.push_back({paths[i], bytes_of(contents[i])});

    std::string expected = test::read_file(dist / "csp.txt");
    // Drops a trailing LF or CRLF from the file, which the computed policy does not have.
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r'))
        expected.pop_back();
    // The base policy is the application's own, so this catches drift between the shell and the
    // front-end build.
    EXPECT_EQ(page_security_policy(build_app_context().content_security_policy, table), expected);
}

}  // namespace
}  // namespace ombri
