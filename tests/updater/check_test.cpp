/*
 * Tests the update check: parsing version triples, choosing an installer asset from a release's
 * files, the six-hour cache of the last answer, the domestic manifest and its fallback to the
 * GitHub release query, ETag handling, and the dismissed-version setting. Each fixture test
 * scripts the HTTP answers for the manifest and release paths and calls check_for_update with the
 * fixture's state and config. It then inspects the returned UpdateInfo or error, how many requests
 * each path received, and the settings rows the check wrote. store_cache and put_row seed those
 * rows before a call, so order within a test matters: a later check sees whatever an earlier one
 * stored.
 */
#include <gtest/gtest.h>

#include "support/scoped_locale.hpp"
#include "update_fixture.hpp"
#include "updater/check.hpp"

namespace ombri::test {
namespace {

// Builds an answer with the given body and headers and leaves every other field, the status
// included, at its default.
StandinAnswer json_answer(std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
{
    StandinAnswer a;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
}

// Builds an answer that sets only the status and leaves the body at its default, for cases where
// the code must react to the status alone.
StandinAnswer status_answer(int status)
{
    StandinAnswer a;
    a.status = status;
    return a;
}

// A release query body for tag v0.1.12, neither draft nor prerelease, with two .deb assets that
// differ in architecture and case. The fallback test expects the second one, AMD64 in capitals,
// even though the arm64 one is listed first.
const char* k_release_v0112 =
    R"({"tag_name":"v0.1.12","body":"notes","published_at":"2026-12-01T00:00:00Z","draft":false,)"
    R"("prerelease":false,"assets":[{"name":"ombri_0.1.12_arm64.deb","browser_download_url":"https://d/arm",)"
    R"("size":1},{"name":"Ombri_0.1.12_AMD64.deb","browser_download_url":"https://d/amd","size":2}]})";

class UpdateCheckTest : public UpdateFixture {
protected:
    // Its current version 0.0.1 differs from the running one, so a test can see that a cache hit
    // rewrites current_version; CacheBoundary expects 0.1.11 there.
    UpdateInfo cached_info()
    {
        return UpdateInfo{true, "0.0.1", "0.2.0", std::nullopt, "cached", std::nullopt, std::nullopt,
                          "https://example.invalid/old", "domestic"};
    }
    // Saves cached_info, and writes the last-check row only when a time is given. With nullopt the
    // time row keeps whatever it held, which CacheBoundary relies on after clearing the settings
    // table.
    void store_cache(std::optional<std::string> last_check)
    {
        save_update_info(*state, cached_info());
        if (last_check)
            put_row(k_last_check_key, *last_check);
    }
};

TEST(ParseVersion, ReadsTriplesByTheRules)
{
    // Each row pairs an input with the triple it should give, or nullopt. Surrounding whitespace
    // is stripped, including U+3000 and U+00A0, as is a single lower-case v or a single plus. A
    // '-' suffix or a fourth number after the triple is ignored, but '+build' is refused. Each
    // part must be decimal and fit in 64 bits, so UINT64_MAX parses and one more does not. Leading
    // zeros are accepted, so 02 reads as 2.
    struct Case {
        const char* text;
        std::optional<VersionTriple> triple;
    } cases[] = {
        {" v1.2.3\t", VersionTriple{1, 2, 3}},
        {"\u3000v1.2.3\u00a0", VersionTriple{1, 2, 3}},
        {"1.2.3-rc.2", VersionTriple{1, 2, 3}},
        {"1.2.3.4", VersionTriple{1, 2, 3}},
        {"+1.02.3", VersionTriple{1, 2, 3}},
        {"0.1.11", VersionTriple{0, 1, 11}},
        {"18446744073709551615.0.0", VersionTriple{UINT64_MAX, 0, 0}},
        {"1.2", std::nullopt},
        {"1..3", std::nullopt},
        {"V1.2.3", std::nullopt},
        {"vv1.2.3", std::nullopt},
        {"1.2.3+build", std::nullopt},
        {"1.2.x", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        {"++1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Puts the input into any failure message, since every case shares one EXPECT.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_version(c.text), c.triple);
    }
    // Triples compare numerically part by part, not as text: 0.1.9 is below 0.1.11 even though '9'
    // sorts after '1'.
    EXPECT_LT(*parse_version("0.1.9"), *parse_version("0.1.11"));
    EXPECT_GT(*parse_version("0.10.0"), *parse_version("0.9.99"));
    // The pre-release suffix is dropped while parsing, so 1.0.0-rc.1 and 1.0.0 give equal triples.
    EXPECT_EQ(*parse_version("1.0.0-rc.1"), *parse_version("1.0.0"));
}

// Release assets of these names, each of 7 bytes at https://d/<name>.
std::vector<GhAsset> assets(const std::vector<std::string>& names)
{
    std::vector<GhAsset> out;
    for (const auto& n : names)
        out.push_back({n, "https://d/" + n, 7});
    return out;
}

TEST(PickInstallerAsset, TakesTheBestNameInListOrder)
{
    // Names are listed in the order a release gives them. A name matching an earlier suffix of the
    // kind beats one listed earlier, as App_X64-Setup.EXE beats setup.exe. Case is ignored. When
    // nothing matches, the result is nullopt.
    struct Case {
        const InstallerKind* kind;
        std::vector<std::string> names;
        std::optional<std::string> picked;
    } cases[] = {
        {&k_windows_installer, {"setup.exe", "App_X64-Setup.EXE", "notes.txt"}, "App_X64-Setup.EXE"},
        {&k_windows_installer, {"a-setup.exe", "b.exe"}, "a-setup.exe"},
        {&k_windows_installer, {"notes.txt"}, std::nullopt},
        {&k_debian_installer, {"ombri.deb", "Ombri_0.2.0_AMD64.deb", "ombri-amd64.deb"}, "Ombri_0.2.0_AMD64.deb"},
        {&k_debian_installer, {"ombri.deb", "ombri-amd64.deb"}, "ombri-amd64.deb"},
        {&k_debian_installer, {"setup.exe", "ombri.deb"}, "ombri.deb"},
        {&k_debian_installer, {"setup.exe", "ombri.rpm"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.front());
        auto picked = pick_installer_asset(assets(c.names), *c.kind);
        // Asserted first so a wrong presence stops the test before picked is dereferenced.
        ASSERT_EQ(picked.has_value(), c.picked.has_value());
        if (picked) {
            EXPECT_EQ(picked->name, *c.picked);
            EXPECT_EQ(picked->url, "https://d/" + *c.picked);
            EXPECT_EQ(picked->size, 7u);
            // An asset taken from a release listing never carries a digest.
            EXPECT_FALSE(picked->sha256.has_value());
        }
    }
}

// The suffix rule is ASCII's in every locale. Under a Turkish one the C library lower-cases a
// capital I to itself (its lower case there is the dotless one, which is no single byte), and a
// wide-character rule makes it U+0131: either way a name whose suffix holds an I would no longer
// end in the suffix. The kinds are this build's and one whose suffixes hold an i.
TEST(PickInstallerAsset, CaseRuleIgnoresTheProcessLocale)
{
    static constexpr InstallerKind k_installer_with_i{"windows-x86_64", {"-win64.msi", ".msi", ".exe"}, "update.msi",
                                                      ".msi"};
    // Switches the process locale for the scope of the test. When the system lacks that locale,
    // the test is skipped rather than passing without having checked anything.
    test::ScopedLocale turkish("tr_TR");
    if (!turkish.active())
        GTEST_SKIP() << "no Turkish locale available";
    const struct Case {
        const InstallerKind* kind;
        std::vector<std::string> names;
        std::string picked;
    } cases[] = {
        {&k_windows_installer, {"OMBRI_LINUX.DEB", "OMBRI-SETUP.EXE"}, "OMBRI-SETUP.EXE"},
        {&k_debian_installer, {"OMBRI-SETUP.EXE", "OMBRI_LINUX.DEB"}, "OMBRI_LINUX.DEB"},
        {&k_installer_with_i, {"OMBRI.EXE", "OMBRI.MSI", "OMBRI-WIN64.MSI"}, "OMBRI-WIN64.MSI"},
        {&k_installer_with_i, {"OMBRI.EXE", "OMBRI.MSI"}, "OMBRI.MSI"},
        {&k_installer_with_i, {"OMBRI.EXE", "ombri.Msi"}, "ombri.Msi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picked);
        const auto picked = pick_installer_asset(assets(c.names), *c.kind);
        ASSERT_TRUE(picked.has_value());
        EXPECT_EQ(picked->name, c.picked);
    }
}

// Not forced: the cache answers while younger than six hours; a check time that is missing,
// unreadable or ahead of the clock counts as stale.
TEST_F(UpdateCheckTest, CacheBoundary)
{
    // Six hours is 21,600 seconds, so an age of 21,599 seconds is still fresh and exactly 21,600
    // is stale. A time one second ahead of now, the smallest int64, a non-number and a number with
    // a leading space all count as stale.
    struct Case {
        std::optional<std::string> last_check;
        bool from_cache;
    } cases[] = {
        {std::to_string(k_now - 21'599), true},
        {std::to_string(k_now), true},
        {std::to_string(k_now - 21'600), false},
        {std::to_string(k_now + 1), false},
        {std::to_string(INT64_MIN), false},
        {std::nullopt, false},
        {"abc", false},
        {" " + std::to_string(k_now), false},
    };
    // Every stale case asks the manifest, so one answer serves them all.
    answer(k_manifest_path, json_answer(R"({"version":"0.1.12"})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_check.value_or("missing"));
        store_cache(c.last_check);
        // Counted before the call so each case measures only its own request.
        const std::size_t asked = requests_to(k_manifest_path);
        auto info = check_for_update(*state, false, config);
        ASSERT_TRUE(info.has_value()) << info.error().to_text();
        EXPECT_EQ(requests_to(k_manifest_path), asked + (c.from_cache ? 0 : 1));
        if (c.from_cache) {
            UpdateInfo expected = cached_info();
            // A cache hit reports the running version, not the stored 0.0.1.
            expected.current_version = "0.1.11";
            EXPECT_EQ(*info, expected);
            // A cache hit leaves the stored check time as it was, so reading the cache never
            // extends its life.
            EXPECT_EQ(row(k_last_check_key), c.last_check);
        } else {
            EXPECT_EQ(info->latest_version, "0.1.12");
            // A fresh answer stamps the check time with now.
            EXPECT_EQ(row(k_last_check_key), std::to_string(k_now));
        }
        {
            // Clearing the settings between cases keeps one case's answer and time out of the
            // next. The lock is released at the end of the block, before the next check runs.
            auto db = state->db()->lock();
            (void)db->execute_script("DELETE FROM settings");
        }
    }
}

TEST_F(UpdateCheckTest, ForcedOrUnreadableCacheAsksTheSources)
{
    answer(k_manifest_path, json_answer(R"({"version":"0.1.12"})"));
    // A cache one second old is still bypassed when the check is forced.
    store_cache(std::to_string(k_now - 1));
    ASSERT_TRUE(check_for_update(*state, true, config).has_value());
    EXPECT_EQ(requests_to(k_manifest_path), 1u);
    // An info row that is not JSON cannot serve as a cache, even with a fresh check time, so the
    // unforced check asks the manifest again.
    put_row(k_info_key, "{not json");
    put_row(k_last_check_key, std::to_string(k_now - 1));
    ASSERT_TRUE(check_for_update(*state, false, config).has_value());
    EXPECT_EQ(requests_to(k_manifest_path), 2u);
}

TEST_F(UpdateCheckTest, ManifestAnswerIsBuiltAndStored)
{
    // The version keeps its v prefix and -beta suffix in latest_version, as given. Only the
    // linux-x86_64 entry becomes the asset: its name is the last path part of its URL, and its
    // digest is passed through unchanged.
    answer(k_manifest_path,
           json_answer(R"({"version":"v0.2.0-beta","notes":"新版本","platforms":{)"
                       R"("windows-x86_64":{"url":"https://d/setup.exe","size":3},)"
                       R"("linux-x86_64":{"url":"https://d/dl/ombri_0.2.0_amd64.deb","size":9,"sha256":"AB"}}})"));
    auto info = check_for_update(*state, false, config);
    ASSERT_TRUE(info.has_value()) << info.error().to_text();
    // available is true because 0.2.0 exceeds 0.1.11 once the prefix and suffix are dropped. The
    // release page URL is the same one open_release_page opens.
    UpdateInfo expected{true, "0.1.11", "v0.2.0-beta", std::nullopt, "新版本", std::nullopt,
                        UpdateAsset{"ombri_0.2.0_amd64.deb", "https://d/dl/ombri_0.2.0_amd64.deb", 9, "AB"},
                        "https://example.invalid/releases", "domestic"};
    EXPECT_EQ(*info, expected);
    // The stored row is exactly the JSON of the returned value, so a later cache hit reproduces
    // it.
    EXPECT_EQ(row(k_info_key), json::dump(to_json(expected)));
    EXPECT_EQ(row(k_last_check_key), std::to_string(k_now));
    // A usable manifest means the release query is never asked.
    EXPECT_EQ(requests_to(k_release_path), 0u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].header("User-Agent"));
    EXPECT_EQ(*requests[0].header("User-Agent"), "Kelvra");
    // With no ETag stored, the only request sent carries no If-None-Match.
    EXPECT_EQ(requests[0].header("If-None-Match"), nullptr);
}

TEST_F(UpdateCheckTest, ManifestAssetNameComesFromTheUrl)
{
    // The name is the last path segment once the query and fragment are removed, so a slash inside
    // the query does not move the cut. Percent escapes stay as they are and the port is ignored. A
    // path ending in a slash, or no path after the host, gives an empty name.
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {{"https://d/a/", ""},
                 {"plain.deb", "plain.deb"},
                 {"https://d/x/y.deb", "y.deb"},
                 // A download token or an anchor is no part of the file's name.
                 {"https://d/x/y.deb?token=1", "y.deb"},
                 {"https://d/x/y.deb?next=/a/b.exe", "y.deb"},
                 {"https://d/x/y.deb#top", "y.deb"},
                 {"https://d:8443/y%20z.deb?a=b", "y%20z.deb"},
                 {"https://d?x=/y.deb", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Version 0.1.11 equals the running one, so an asset is still built while available stays
        // false.
        answer(k_manifest_path, json_answer(std::string(R"({"version":"0.1.11","platforms":{"linux-x86_64":{"url":")") +
                                            c.url + R"(","size":1}}})"));
        // Forced, so each case asks the manifest instead of reusing the previous case's stored
        // answer.
        auto info = check_for_update(*state, true, config);
        ASSERT_TRUE(info.has_value() && info->asset.has_value());
        EXPECT_EQ(info->asset->name, c.name);
        EXPECT_FALSE(info->available);
    }
}

TEST_F(UpdateCheckTest, ManifestWithoutThisPlatformStillAnswers)
{
    // Platform keys are matched with their case, so Linux-x86_64 finds no asset. A manifest
    // without this platform is still an answer and does not fall back.
    answer(k_manifest_path, json_answer(R"({"version":"0.1.12","platforms":{"Linux-x86_64":{"url":"u","size":1}}})"));
    auto info = check_for_update(*state, true, config);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->source, "domestic");
    EXPECT_FALSE(info->asset.has_value());
    EXPECT_EQ(requests_to(k_release_path), 0u);
}

// Every failure of the manifest falls back to the release query, with one warning that names it.
TEST_F(UpdateCheckTest, FallbackToTheReleaseQuery)
{
    // The failures covered are a bad status, a version that is not a triple, a platform entry
    // without a size, and an empty body. Each yields its own message inside the one warning line.
    struct Case {
        StandinAnswer manifest;
        const char* message;
    } cases[] = {
        {status_answer(500), "更新服务器响应异常"},
        {json_answer(R"({"version":"0.2"})"), "更新清单版本号格式不正确"},
        {json_answer(R"({"version":"0.2.0","platforms":{"x":{"url":"u"}}})"), "解析更新清单失败"},
        {json_answer(""), "解析更新清单失败"},
    };
    // The release answer is the same for every case, so each fallback yields v0.1.12.
    answer(k_release_path, json_answer(k_release_v0112));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Logs are cleared so each case sees exactly its own single warning.
        clear_logs();
        answer(k_manifest_path, c.manifest);
        auto info = check_for_update(*state, true, config);
        ASSERT_TRUE(info.has_value()) << info.error().to_text();
        EXPECT_EQ(info->source, "github");
        EXPECT_EQ(info->tag_name, "v0.1.12");
        // tag_name keeps the v while latest_version drops it.
        EXPECT_EQ(info->latest_version, "0.1.12");
        EXPECT_TRUE(info->available);
        EXPECT_EQ(info->notes, "notes");
        ASSERT_TRUE(info->asset.has_value());
        // Of the two .deb assets, the AMD64 one suits this platform's kind.
        EXPECT_EQ(info->asset->name, "Ombri_0.1.12_AMD64.deb");
        EXPECT_EQ(log_lines(), std::vector<std::string>{std::string("WARN updater: 国内清单不可用（ERR_UPDATE_CHECK: ") +
                                                        c.message + "），回退 GitHub 源"});
    }
}

TEST_F(UpdateCheckTest, UnreachableManifestFallsBack)
{
    // Nothing is expected to listen on port 1, so the manifest request fails while connecting, and
    // that falls back like any other manifest error.
    config.manifest_url = "http://127.0.0.1:1/updates/latest.json";
    answer(k_release_path, json_answer(k_release_v0112));
    auto info = check_for_update(*state, true, config);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(log_lines(), std::vector<std::string>{"WARN updater: 国内清单不可用（ERR_UPDATE_CHECK: 连接更新服务器失败），回退 GitHub 源"});
}

TEST_F(UpdateCheckTest, ReleaseQueryFailuresEndTheCheck)
{
    // A 404 is treated like a 500, and an object without tag_name fails to parse. Drafts and
    // prereleases are refused. The tag is read by parse_version's rules, so V0.2.0 and vv0.2.0 are
    // refused.
    struct Case {
        StandinAnswer release;
        const char* message;
    } cases[] = {
        {status_answer(500), "GitHub 接口响应异常"},
        {status_answer(404), "GitHub 接口响应异常"},
        {json_answer("{}"), "解析 GitHub 响应失败"},
        {json_answer(R"({"tag_name":"v0.2.0","draft":true})"), "最新 Release 为草稿或预发布版本"},
        {json_answer(R"({"tag_name":"v0.2.0","prerelease":true})"), "最新 Release 为草稿或预发布版本"},
        {json_answer(R"({"tag_name":"V0.2.0"})"), "Release 版本号格式不正确"},
        {json_answer(R"({"tag_name":"vv0.2.0"})"), "Release 版本号格式不正确"},
    };
    // The manifest fails every time, so each case reaches the release query.
    answer(k_manifest_path, status_answer(503));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        answer(k_release_path, c.release);
        auto info = check_for_update(*state, true, config);
        ASSERT_FALSE(info.has_value());
        // The message is fixed; the specific cause goes in detail, behind the code prefix.
        EXPECT_EQ(json::dump(info.error().to_json()),
                  json::dump(json::Json{{"code", "ERR_UPDATE_CHECK"},
                                        {"message", "检查更新失败"},
                                        {"detail", std::string("ERR_UPDATE_CHECK: ") + c.message}}));
        // A failed check stores neither an answer nor a check time, so the next unforced check
        // asks again.
        EXPECT_EQ(row(k_info_key), std::nullopt);
        EXPECT_EQ(row(k_last_check_key), std::nullopt);
    }
}

TEST_F(UpdateCheckTest, OlderOrSameTagIsNotOffered)
{
    answer(k_manifest_path, status_answer(500));
    // A tag equal to the running version and an older one with a v prefix both succeed with
    // available false.
    for (const char* tag : {"0.1.11", "v0.1.10"}) {
        SCOPED_TRACE(tag);
        answer(k_release_path, json_answer(std::string(R"({"tag_name":")") + tag + "\"}"));
        auto info = check_for_update(*state, true, config);
        ASSERT_TRUE(info.has_value());
        EXPECT_FALSE(info->available);
    }
}

// 304 (not modified) and 403 (rate limit) bring back the cached answer, stored again with the new
// check time; without a cache they fail.
TEST_F(UpdateCheckTest, NotModifiedAndForbiddenAnswers)
{
    // The manifest fails so every check goes to the release query.
    answer(k_manifest_path, status_answer(500));
    for (int status : {304, 403}) {
        SCOPED_TRACE(status);
        {
            // Each status starts with no cached answer, so the first check shows how it fails
            // without one.
            auto db = state->db()->lock();
            (void)db->execute_script("DELETE FROM settings");
        }
        answer(k_release_path, status_answer(status));
        auto failed = check_for_update(*state, true, config);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().detail(), "ERR_UPDATE_CHECK: GitHub 接口响应异常");

        // The cached answer is stale and the check is forced, so the 304 or 403 is what brings it
        // back.
        store_cache(std::to_string(k_now - 99'999));
        auto info = check_for_update(*state, true, config);
        ASSERT_TRUE(info.has_value()) << info.error().to_text();
        // The result is the cached answer, source domestic included, not anything from the
        // release.
        EXPECT_EQ(info->source, "domestic");
        EXPECT_EQ(info->notes, "cached");
        EXPECT_EQ(info->current_version, "0.1.11");
        // This path rewrites the check time to now.
        EXPECT_EQ(row(k_last_check_key), std::to_string(k_now));
    }
}

TEST_F(UpdateCheckTest, EtagIsKeptOnlyWithAnAcceptedAnswerAndSentBack)
{
    answer(k_manifest_path, status_answer(500));
    // A refused body leaves the stored ETag alone.
    answer(k_release_path, json_answer(R"({"tag_name":"v0.2.0","draft":true})", {{"ETag", "\"refused\""}}));
    ASSERT_FALSE(check_for_update(*state, true, config).has_value());
    // The draft was refused, so its ETag was not stored.
    EXPECT_EQ(row(k_etag_key), std::nullopt);

    // An accepted body stores its ETag verbatim, with the W/ prefix, the quotes and the space.
    answer(k_release_path, json_answer(k_release_v0112, {{"ETag", "W/\"abc 1\""}}));
    ASSERT_TRUE(check_for_update(*state, true, config).has_value());
    EXPECT_EQ(row(k_etag_key), "W/\"abc 1\"");

    // The stored ETag goes out as If-None-Match. The 304 then returns the answer the previous
    // check stored, which came from github.
    answer(k_release_path, status_answer(304));
    auto info = check_for_update(*state, true, config);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->source, "github");
    auto requests = server.requests();
    EXPECT_EQ(requests.back().path(), k_release_path);
    ASSERT_TRUE(requests.back().header("If-None-Match"));
    EXPECT_EQ(*requests.back().header("If-None-Match"), "W/\"abc 1\"");
    ASSERT_TRUE(requests.back().header("Accept"));
    // The release request asks for the GitHub JSON media type.
    EXPECT_EQ(*requests.back().header("Accept"), "application/vnd.github+json");

    // A value with a byte outside visible ASCII is not kept.
    answer(k_release_path, json_answer(k_release_v0112, {{"ETag", "\"caf\xC3\xA9\""}}));
    // The body was accepted, but the ETag with a non-ASCII byte leaves the previous one in place.
    ASSERT_TRUE(check_for_update(*state, true, config).has_value());
    EXPECT_EQ(row(k_etag_key), "W/\"abc 1\"");

    // An empty value is kept, and then no If-None-Match goes out.
    answer(k_release_path, json_answer(k_release_v0112, {{"ETag", ""}}));
    // An empty ETag does replace the stored one.
    ASSERT_TRUE(check_for_update(*state, true, config).has_value());
    EXPECT_EQ(row(k_etag_key), "");
    ASSERT_TRUE(check_for_update(*state, true, config).has_value());
    // With an empty ETag stored, the header is left out rather than sent empty.
    EXPECT_EQ(server.requests().back().header("If-None-Match"), nullptr);
}

TEST_F(UpdateCheckTest, UnreachableReleaseQueryFails)
{
    // Both sources point at a port with nothing listening. The manifest failure only leads to the
    // fallback, and the error reports the release query's connection failure.
    config.manifest_url = "http://127.0.0.1:1/m";
    config.release_query_url = "http://127.0.0.1:1/r";
    auto info = check_for_update(*state, true, config);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().detail(), "ERR_UPDATE_CHECK: 无法连接 GitHub");
}

TEST_F(UpdateCheckTest, CachedAnswerFollowsTheRunningVersion)
{
    // Loading recomputes the current version and the available flag against the running 0.1.11.
    // Latest 0.1.12 is offered, an equal or older version is not, and an unparsable one is never
    // offered.
    struct Case {
        const char* latest;
        bool available;
    } cases[] = {{"0.1.12", true}, {"0.1.11", false}, {"garbage", false}, {"v0.1.10", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latest);
        // The stored flag is the opposite of the expected one and the stored current version is
        // 9.9.9, so a pass proves both are recomputed, not read back.
        UpdateInfo stored{!c.available, "9.9.9", c.latest, "t", std::nullopt, std::nullopt, std::nullopt, "p", "github"};
        save_update_info(*state, stored);
        auto loaded = load_cached_update_info(*state);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->current_version, "0.1.11");
        EXPECT_EQ(loaded->available, c.available);
        // Fields the recomputation does not touch come back as stored.
        EXPECT_EQ(loaded->tag_name, "t");
    }
}

TEST_F(UpdateCheckTest, DismissedVersionIsStoredAsGiven)
{
    EXPECT_EQ(get_dismissed_update_version(*state), std::nullopt);
    ASSERT_TRUE(dismiss_update(*state, "0.1.12").has_value());
    EXPECT_EQ(get_dismissed_update_version(*state), "0.1.12");
    // An empty dismissal is stored and read back as an empty string, which is distinct from no
    // dismissal at all.
    ASSERT_TRUE(dismiss_update(*state, "").has_value());
    EXPECT_EQ(get_dismissed_update_version(*state), "");
}

}  // namespace
}  // namespace ombri::test
