/*
 * Checks the updater's JSON records both ways. to_json on UpdateInfo and DownloadProgress must
 * write every key in a fixed order, with null for empty optionals, and read_update_info must read
 * that output back unchanged. read_update_info, read_manifest and read_release each run through a
 * table of texts they must accept or refuse, and case_index names each generated test by its row.
 * The rows set rules on required keys, value types, unsigned integer sizes, positional arrays
 * standing in for objects, duplicate keys, trailing text and nesting depth.
 */
#include <gtest/gtest.h>

#include "updater/source_documents.hpp"
#include "updater/update_info.hpp"

namespace ombri::test {
namespace {

// With tagName, notes, publishedAt and asset all empty, each key is still written with null. Once
// an asset and notes are set, the key order stays the same and the asset object carries four
// fields, with sha256 null.
TEST(UpdateInfoWriter, WritesEveryKeyInOrderWithNulls)
{
    UpdateInfo info;
    info.current_version = "0.1.11";
    info.latest_version = "0.1.11";
    info.release_page = "https://example.invalid/r";
    info.source = "github";
    EXPECT_EQ(json::dump(to_json(info)),
              R"({"available":false,"currentVersion":"0.1.11","latestVersion":"0.1.11","tagName":null,)"
              R"("notes":null,"publishedAt":null,"asset":null,"releasePage":"https://example.invalid/r",)"
              R"("source":"github"})");
    info.asset = UpdateAsset{"a.deb", "https://x/a.deb", 5, std::nullopt};
    info.notes = "修复\n\"问题\"\x01/";
    EXPECT_EQ(json::dump(to_json(info)),
              R"({"available":false,"currentVersion":"0.1.11","latestVersion":"0.1.11","tagName":null,)"
              R"("notes":"修复\n\"问题\"\u0001/","publishedAt":null,)"
              R"("asset":{"name":"a.deb","url":"https://x/a.deb","size":5,"sha256":null},)"
              R"("releasePage":"https://example.invalid/r","source":"github"})");
    // A total of 0 is still written as the number 0, not as null, after received.
    EXPECT_EQ(json::dump(to_json(DownloadProgress{65536, 0})), R"({"received":65536,"total":0})");
}

TEST(UpdateInfoReader, ReadsBackWhatItWrites)
{
    // Every optional is filled, including an asset with size 0 and a sha256, so the round trip
    // covers each field; the positional order matches the writer's key order.
    UpdateInfo info{true, "0.1.11", "0.2.0", "v0.2.0", "说明", "2026-01-01", UpdateAsset{"n", "u", 0, "ab"},
                    "p", "domestic"};
    // Spaces, CR, LF and tab after the closing brace must be accepted as trailing whitespace.
    auto read = read_update_info(json::dump(to_json(info)) + " \r\n\t");
    ASSERT_TRUE(read.has_value()) << read.error();
    // The comparison covers the whole record, so every field, the nested asset included, must come
    // back equal.
    EXPECT_EQ(*read, info);
}

// One table row: the text given to a reader and whether the reader must return a value rather than
// an error.
struct ReadCase {
    const char* text;
    bool accepted;
};

// Tests are named by their position in the Values list; the failing text itself is printed by the
// assertion's message.
std::string case_index(const ::testing::TestParamInfo<ReadCase>& info)
{
    return std::to_string(info.index);
}

class UpdateInfoReadCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(UpdateInfoReadCases, AcceptsOrRefuses)
{
    auto read = read_update_info(GetParam().text);
    EXPECT_EQ(read.has_value(), GetParam().accepted) << GetParam().text;
}

// The five keys read_update_info needs; rows append keys to it or spell out a shorter set. It
// stays defined through the depth test below and is undefined after it.
#define REQUIRED R"("available":true,"currentVersion":"a","latestVersion":"b","releasePage":"c","source":"d")"
// Rows in order: leaving out source or setting available to null is refused. asset may be null or
// an object whose size is a non-negative integer; a missing, string, negative or fractional size
// is refused. A four-element asset array passes but three elements do not. Unknown keys may repeat
// and nest, but repeating source or tagName is refused even when the first value was null. A
// nine-element top-level array passes, eight or ten do not. Trailing text, a trailing comma or
// bytes before the brace are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateInfoReadCases,
    ::testing::Values(ReadCase{"{" REQUIRED "}", true},
                      ReadCase{R"({"available":true,"currentVersion":"a","latestVersion":"b","releasePage":"c"})", false},
                      ReadCase{R"({"available":null,"currentVersion":"a","latestVersion":"b","releasePage":"c","source":"d"})", false},
                      ReadCase{"{" REQUIRED R"(,"asset":null})", true},
                      ReadCase{"{" REQUIRED R"(,"asset":{"name":"n","url":"u","size":0}})", true},
                      ReadCase{"{" REQUIRED R"(,"asset":{"name":"n","url":"u"}})", false},
                      ReadCase{"{" REQUIRED R"(,"asset":{"name":"n","url":"u","size":"1"}})", false},
                      ReadCase{"{" REQUIRED R"(,"asset":{"name":"n","url":"u","size":-1}})", false},
                      ReadCase{"{" REQUIRED R"(,"asset":{"name":"n","url":"u","size":1.5}})", false},
                      ReadCase{"{" REQUIRED R"(,"asset":["n","u",1,null]})", true},
                      ReadCase{"{" REQUIRED R"(,"asset":["n","u",1]})", false},
                      ReadCase{"{" REQUIRED R"(,"extra":{"a":[1,{"b":null}]},"extra":2})", true},
                      ReadCase{"{" REQUIRED R"(,"source":"e"})", false},
                      ReadCase{"{" REQUIRED R"(,"tagName":null,"tagName":"x"})", false},
                      ReadCase{R"([true,"a","b",null,null,null,null,"c","d"])", true},
                      ReadCase{R"([true,"a","b",null,null,null,null,"c"])", false},
                      ReadCase{R"([true,"a","b",null,null,null,null,"c","d",null])", false},
                      ReadCase{"{" REQUIRED "} x", false},
                      ReadCase{"{" REQUIRED ",}", false},
                      ReadCase{"\xEF\xBB\xBF{" REQUIRED "}", false}),
    case_index);

TEST(UpdateInfoReader, RefusesNestingDeeperThan128)
{
    // The outer object is one level, so nested(depth) reaches depth+1 levels: 127 brackets give
    // 128 levels and pass, 128 give 129 and are refused.
    auto nested = [](int depth) {
        return "{" REQUIRED R"(,"x":)" + std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    EXPECT_TRUE(read_update_info(nested(127)).has_value());
    EXPECT_FALSE(read_update_info(nested(128)).has_value());
}
#undef REQUIRED

class ManifestReadCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ManifestReadCases, AcceptsOrRefuses)
{
    auto read = read_manifest(GetParam().text);
    EXPECT_EQ(read.has_value(), GetParam().accepted) << GetParam().text;
}

// Only version is required; it must be a string under that exact key and must not repeat, though
// unknown keys may. platforms must be an object when present, and even an unknown platform key is
// refused if its entry lacks size. size must be a plain integer within 64 bits: string, -0, 1e3
// and 2^64 are refused, 18446744073709551615 passes. Entries and the whole manifest may be
// positional arrays. Empty text, an empty array, a bare string, leading bytes, trailing text and a
// trailing comma are refused; trailing whitespace is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestReadCases,
    ::testing::Values(ReadCase{R"({"version":"1.0.0"})", true},
                      ReadCase{R"({"version":"1.0.0","notes":null,"publishedAt":null})", true},
                      ReadCase{R"({"version":"1.0.0","platforms":null})", false},
                      ReadCase{R"({"version":"1.0.0","platforms":[]})", false},
                      ReadCase{R"({"version":"1.0.0","platforms":{"other":{"url":"u"}}})", false},
                      ReadCase{R"({"version":1})", false},
                      ReadCase{R"({"Version":"1.0.0"})", false},
                      ReadCase{R"({"version":"1.0.0","version":"1.0.1"})", false},
                      ReadCase{R"({"version":"1.0.0","x":1,"x":2})", true},
                      ReadCase{R"({"version":"1.0.0","platforms":{"k":{"url":"u","size":0}}})", true},
                      ReadCase{R"({"version":"1.0.0","platforms":{"k":{"url":"u","size":"0"}}})", false},
                      ReadCase{R"({"version":"1.0.0","platforms":{"k":{"url":"u","size":-0}}})", false},
                      ReadCase{R"({"version":"1.0.0","platforms":{"k":{"url":"u","size":1e3}}})", false},
                      ReadCase{R"({"version":"1.0.0","platforms":{"k":{"url":"u","size":18446744073709551616}}})", false},
                      ReadCase{R"({"version":"1.0.0","platforms":{"k":{"url":"u","size":18446744073709551615}}})", true},
                      ReadCase{R"({"version":"1.0.0","platforms":{"k":["u",1]}})", true},
                      ReadCase{R"(["1.0.0"])", true},
                      ReadCase{R"(["1.0.0",null,null,{},null])", false},
                      ReadCase{R"([])", false},
                      ReadCase{"", false},
                      ReadCase{"\xEF\xBB\xBF{\"version\":\"1.0.0\"}", false},
                      ReadCase{"{\"version\":\"1.0.0\"}\n  ", true},
                      ReadCase{"{\"version\":\"1.0.0\"}x", false},
                      ReadCase{"{\"version\":\"1.0.0\",}", false},
                      ReadCase{"\"1.0.0\"", false}),
    case_index);

// A repeated platform key is not refused the way a repeated version is: the second entry, an array
// of url, size and sha256, replaces the first.
TEST(ManifestReader, LaterEntryOfAPlatformWins)
{
    auto read = read_manifest(
        R"({"version":"1","platforms":{"linux-x86_64":{"url":"a","size":1},"linux-x86_64":["b",2,"d"]}})");
    ASSERT_TRUE(read.has_value()) << read.error();
    const ManifestAsset& entry = read->platforms.at("linux-x86_64");
    EXPECT_EQ(entry.url, "b");
    EXPECT_EQ(entry.size, 2u);
    EXPECT_EQ(entry.sha256, "d");
}

class ReleaseReadCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReleaseReadCases, AcceptsOrRefuses)
{
    auto read = read_release(GetParam().text);
    EXPECT_EQ(read.has_value(), GetParam().accepted) << GetParam().text;
}

// tag_name must be a string. body and published_at may be null, but draft, prerelease and assets
// may not, and assets must be an array. Each asset needs name, browser_download_url and size, or a
// three-element array. Unknown keys such as author, uploader and created_at are skipped. The
// seven-element top-level array is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseReadCases,
    ::testing::Values(ReadCase{R"({"tag_name":"v1.0.0"})", true},
                      ReadCase{R"({"tag_name":1})", false},
                      ReadCase{R"({"tag_name":"v1","body":null,"published_at":null})", true},
                      ReadCase{R"({"tag_name":"v1","draft":null})", false},
                      ReadCase{R"({"tag_name":"v1","prerelease":null})", false},
                      ReadCase{R"({"tag_name":"v1","assets":null})", false},
                      ReadCase{R"({"tag_name":"v1","assets":{}})", false},
                      ReadCase{R"({"tag_name":"v1","assets":[]})", true},
                      ReadCase{R"({"tag_name":"v1","assets":[{"name":"a","browser_download_url":"u"}]})", false},
                      ReadCase{R"({"tag_name":"v1","assets":[{"name":null,"browser_download_url":"u","size":1}]})", false},
                      ReadCase{R"({"tag_name":"v1","assets":[["a","u",1]]})", true},
                      ReadCase{R"({"tag_name":"v1","assets":[["a","u"]]})", false},
                      ReadCase{R"({"tag_name":"v1","author":{"login":"x","id":5},"assets":[{"name":"a",)"
                               R"("browser_download_url":"u","size":1,"uploader":{"a":[1,2]},"created_at":"2026"}]})",
                               true},
                      ReadCase{R"(["v1",null,null,false,false,[],1])", false}),
    case_index);

}  // namespace
}  // namespace ombri::test
