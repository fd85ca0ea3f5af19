#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace ombri {
namespace {

TEST(Utf8, ValidityAndLossyDecoding)
{
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"plain", true, "plain"},
        {"验证 ü", true, "验证 ü"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xE9\xAA", false, "\xEF\xBF\xBD"},              // truncated three-byte sequence: one replacement
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
        EXPECT_EQ(utf8::to_lossy(c.bytes), c.lossy);
    }
}

TEST(Utf8, WhiteSpace)
{
    EXPECT_EQ(utf8::trim_white_space("\xE3\x80\x80 \t a b\xC2\x85\xC2\xA0"), "a b");
    EXPECT_EQ(utf8::trim_white_space(" \n "), "");
    EXPECT_EQ(utf8::split_white_space("GET\xC2\xA0/x  HTTP/1.1 "),
              (std::vector<std::string_view>{"GET", "/x", "HTTP/1.1"}));
    EXPECT_TRUE(utf8::split_white_space("   ").empty());
    EXPECT_EQ(utf8::first_code_points("a验b", 2), "a验");
    EXPECT_EQ(utf8::first_code_points("ab", 5), "ab");
}

TEST(Utf8, PrintableAscii)
{
    EXPECT_EQ(utf8::printable_ascii("EC PRIVATE KEY", 64), "EC PRIVATE KEY");
    EXPECT_EQ(utf8::printable_ascii("a\x1b[2Jb\x7f\xE9", 64), "a?[2Jb??");
    EXPECT_EQ(utf8::printable_ascii("abcdef", 3), "abc...");
    EXPECT_EQ(utf8::printable_ascii("abc", 3), "abc");
}

// Names are compared lower-cased: one mapping, the full one of no language, for every caller.
TEST(Utf8, LowerCaseIsTheFullMappingOfNoLanguage)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Example.COM", "example.com"},
        {"B\xC3\x9C" "CHER.Example", "b\xC3\xBC" "cher.example"},  // Ü
        {"\xC4\xB0", "i\xCC\x87"},                                  // İ: i and a combining dot, not a dotless i
        {"\xE4\xB8\xAD\xE6\x96\x87.CN", "\xE4\xB8\xAD\xE6\x96\x87.cn"},  // no case: unchanged
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8::to_lower(c.in), std::optional<std::string>(c.out));
    }
}

// A cut that counts its mark leaves at most the bound, never splits a character, and changes an
// already cut text no more.
TEST(Utf8, ExcerptWithinCountsItsMark)
{
    struct Case {
        std::string text;
        std::size_t max_bytes;
        std::string cut;
    };
    const Case cases[] = {
        {"short", 16, "short"},
        {std::string(16, 'a'), 16, std::string(16, 'a')},
        {std::string(40, 'a'), 20, "aaaaaa… (40 bytes)"},
        {"验验验验验验验验验验验验", 19, "验… (36 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string cut = utf8::excerpt_within(c.text, c.max_bytes);
        EXPECT_EQ(cut, c.cut);
        EXPECT_LE(cut.size(), c.max_bytes);
        EXPECT_EQ(utf8::excerpt_within(cut, c.max_bytes), cut);
    }
}

}  // namespace
}  // namespace ombri
