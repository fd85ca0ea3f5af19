/*
 * Tests the JSON layer. parse refuses repeated keys, trailing text and nesting deeper than
 * k_max_depth, and dump writes compact text in member order, which append_string and
 * append_integer must match byte for byte. Record reads named fields from an object or the same
 * fields by position from an array, reporting the first bad field as a fixed message.
 * parse_document also takes depth and value-count bounds, keeps repeated keys so that only a
 * Record naming them refuses them, and reads -0 as floating point.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace ombri::json {
namespace {

TEST(JsonParse, RefusesRepeatedKeysAndTrailingText)
{
    struct Case {
        const char* text;
        const char* error_part;  // empty: parses
    };
    // Repeated keys are refused at any depth, but the same key in separate objects of an array is
    // allowed, and trailing whitespace is accepted.
    const Case cases[] = {
        {R"({"a":1})", ""},
        {"{\"a\":1} \t\r\n", ""},
        {R"({"a":1,"a":1})", "duplicate field `a`"},
        {R"({"x":{"b":1,"b":2}})", "duplicate field `b`"},
        {R"([{"a":1},{"a":2}])", ""},
        {R"({"a":1} x)", "trailing characters at line 1 column"},
        {R"({"a":1}{})", "trailing characters"},
        {R"({"a":)", "parse error"},
        {"", "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse(c.text);
        // An empty error_part means the text must parse.
        if (std::string(c.error_part).empty()) {
            EXPECT_TRUE(parsed) << parsed.error();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
        }
    }
}

// Copying, comparing and writing a value recurse once per level: outside input must not decide
// how deep the stack goes.
TEST(JsonParse, RefusesNestingDeeperThanTheLimit)
{
    struct Case {
        std::size_t depth;
        char open, close;
        bool parses;
    };
    const Case cases[] = {
        {k_max_depth, '[', ']', true},      {k_max_depth + 1, '[', ']', false},
        {k_max_depth, '{', '}', true},      {k_max_depth + 1, '{', '}', false},
        {100'000, '[', ']', false},         {100'000, '{', '}', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + c.open);
        std::string text;
        // For depth 3 this builds "[[[]]]" or {"k":{"k":{}}}, where the innermost object stays
        // empty, so each level but the last holds the key "k".
        for (std::size_t i = 0; i < c.depth; ++i)
            text += c.open == '[' ? std::string("[") : std::string(i + 1 < c.depth ? "{\"k\":" : "{");
        text += std::string(c.depth, c.close);
        auto parsed = parse(text);
        if (c.parses) {
            ASSERT_TRUE(parsed) << parsed.error();
            // Copying and dumping at the maximum depth exercise the recursion the limit protects,
            // and compact output must give the input text back.
            Json copy = *parsed;
            EXPECT_EQ(dump(copy), text);
        } else {
            ASSERT_FALSE(parsed);
            // The limit is 512, so 512 levels parse and 513 don't, and 100000 is refused rather
            // than run down the stack.
            EXPECT_EQ(parsed.error(), "nesting deeper than 512 levels");
        }
    }
}

TEST(JsonDump, IsCompactAndKeepsMemberOrderAndUnicode)
{
    Json v = Json::object();
    v["z"] = "中文";
    v["a"] = Json::array({1, true, nullptr});
    EXPECT_EQ(dump(v), R"({"z":"中文","a":[1,true,null]})");
}

TEST(JsonAppend, WritesStringsAndNumbersAsDumpDoes)
{
    std::vector<std::string> texts = {
        "",
        "plain.example.com",
        "with \"quotes\" and \\ backslash",
        "中文名称.测试",
        "emoji \xF0\x9F\x94\x92 lock",
        "tab\tnew line\ncarriage\rfeed\fback\b",
        std::string("nul \0 inside", 12),
        "\x7F delete",
        // Invalid UTF-8 of several kinds: replaced, as dump() replaces it.
        "lone \x80 continuation",
        "cut \xE4\xB8 short",
        "overlong \xC0\xAF slash",
        "surrogate \xED\xA0\x80 half",
        "\xFF\xFE",
        "valid 中 then bad \xC3",
    };
    // Every ASCII byte at every place of a word, since plain runs are looked at eight at a time.
    for (int b = 0; b < 0x80; ++b) {
        // In a 21-byte string, 0, 3 and 7 fall in the first eight-byte word, 8 and 15 in the
        // second, and 16 and 20 in the partial third.
        for (std::size_t at : {0u, 3u, 7u, 8u, 15u, 16u, 20u}) {
            std::string text(21, 'a');
            text[at] = static_cast<char>(b);
            texts.push_back(text);
        }
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        // Starting with "[" checks that append_string adds to what is already in out.
        std::string out = "[";
        append_string(out, text);
        EXPECT_EQ(out, "[" + dump(Json(text)));
    }
    // INT64_MIN is included because its magnitude does not fit in an int64.
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42}, INT64_MIN, INT64_MAX}) {
        std::string out;
        append_integer(out, n);
        EXPECT_EQ(out, dump(Json(n)));
    }
}

struct RecordCase {
    const char* text;
    const char* error;  // empty: reads, with `domain` "a.com"
};

class RecordReading : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordReading, FollowsTheLenientRules)
{
    const auto& c = GetParam();
    auto value = parse(c.text);
    ASSERT_TRUE(value) << value.error();
    // Reads three fields in order and returns the first error, so each case names the first field
    // that fails.
    auto read = [&]() -> Expected<std::string, std::string> {
        auto rec = Record::open(*value, "Sample", {"domain", "names", "note"});
        if (!rec)
            return unexpected(rec.error());
        auto domain = rec->string("domain");
        if (!domain)
            return unexpected(domain.error());
        auto names = rec->string_list("names");
        if (!names)
            return unexpected(names.error());
        auto note = rec->optional_string("note");
        if (!note)
            return unexpected(note.error());
        return *domain;
    };
    auto got = read();
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, "a.com");
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReading,
    ::testing::Values(
        RecordCase{R"({"domain":"a.com","names":[]})", ""},
        RecordCase{R"({"names":["x"],"extra":{"deep":[1]},"domain":"a.com","note":null})", ""},
        RecordCase{R"(["a.com",["b"],"n"])", ""},
        RecordCase{R"(["a.com",["b"],null])", ""},
        RecordCase{R"({"names":[]})", "missing field `domain`"},
        RecordCase{R"({})", "missing field `domain`"},
        RecordCase{R"({"domain":"a.com"})", "missing field `names`"},
        RecordCase{R"({"domain":null,"names":[]})", "invalid type: null, expected a string"},
        RecordCase{R"({"domain":5,"names":[]})", "invalid type: integer `5`, expected a string"},
        RecordCase{R"({"domain":"a.com","names":"b"})", "invalid type: string \"b\", expected a sequence"},
        RecordCase{R"({"domain":"a.com","names":[1]})", "invalid type: integer `1`, expected a string"},
        RecordCase{R"({"domain":"a.com","names":[],"note":false})",
                   "invalid type: boolean `false`, expected a string"},
        RecordCase{R"(["a.com"])", "invalid length 1, expected struct Sample with 3 elements"},
        RecordCase{R"(["a.com",[],null,1])", "invalid length 4, expected fewer elements in array"},
        RecordCase{R"("a.com")", "invalid type: string \"a.com\", expected struct Sample"}));

TEST(Record, ReadsIntegersAndBooleansWithRangeChecks)
{
    // big is 2^64 - 1, above the int64 range, so integer() refuses it.
    auto v = parse(R"({"n":-3,"big":18446744073709551615,"f":1.5,"b":true})");
    ASSERT_TRUE(v);
    auto rec = Record::open(*v, "Numbers", {"n", "big", "f", "b", "absent"});
    ASSERT_TRUE(rec);
    EXPECT_EQ(*rec->integer("n"), -3);
    EXPECT_FALSE(rec->integer("big"));
    EXPECT_EQ(rec->integer("f").error(), "invalid type: floating point `1.5`, expected i64");
    EXPECT_TRUE(*rec->boolean("b"));
    // An absent optional field gives an empty value, while a required read of the same field gives
    // "missing field".
    EXPECT_FALSE(rec->optional_integer("absent")->has_value());
    EXPECT_EQ(rec->boolean("absent").error(), "missing field `absent`");
}

TEST(ParseDocument, ReadsMinusZeroAsFloatingPointSoNoIntegerMemberTakesIt)
{
    struct Case {
        const char* text;
        const char* error;  // empty: read as 0
    };
    // -0 is read as floating point, like -0.0, so integer() refuses it, while 0 is read as an
    // integer.
    const Case cases[] = {
        {R"({"n":0})", ""},
        {R"({"n":-0})", "invalid type: floating point `-0.0`, expected i64"},
        {R"({"n":-0.0})", "invalid type: floating point `-0.0`, expected i64"},
        {R"([-0])", "invalid type: floating point `-0.0`, expected i64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_document(c.text);
        ASSERT_TRUE(v) << v.error();
        auto rec = Record::open(*v, "Numbers", {"n"});
        ASSERT_TRUE(rec) << rec.error();
        auto n = rec->integer("n");
        // A first byte of NUL means the error string is empty and the value must read as 0.
        if (*c.error == '\0') {
            ASSERT_TRUE(n) << n.error();
            EXPECT_EQ(*n, 0);
        } else {
            ASSERT_FALSE(n);
            EXPECT_EQ(n.error(), c.error);
        }
    }
    auto negative = parse_document("-7");
    ASSERT_TRUE(negative);
    // A negative integer other than -0 stays an integer, even at the top level.
    EXPECT_EQ(negative->get<std::int64_t>(), -7);
}

// Every value counts, containers and scalars at any depth, keys not; the bound holds exactly.
TEST(ParseDocument, RefusesMoreValuesThanItsBound)
{
    struct Case {
        const char* text;
        std::size_t values;  // in the text
    };
    // Keys are not counted. {"a":[],"b":{"c":null}} holds an object, an array, an object and a
    // null, which is 4, and [[[[]]],"x"] holds four arrays and a string, which is 5.
    const Case cases[] = {
        {"0", 1}, {"[]", 1}, {"[0,1,2]", 4}, {R"({"a":[],"b":{"c":null}})", 4}, {"[[[[]]],\"x\"]", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto enough = parse_document(c.text, k_max_depth, c.values);
        EXPECT_TRUE(enough) << enough.error();
        // One fewer than the exact count must fail, so the bound is neither one too loose nor one
        // too strict. For "0" the bound is 0.
        auto fewer = parse_document(c.text, k_max_depth, c.values - 1);
        ASSERT_FALSE(fewer);
        EXPECT_EQ(fewer.error(), "more than " + std::to_string(c.values - 1) + " values");
    }
}

TEST(ParseDocument, RepeatedUnknownKeysPassWhileARepeatedMemberRefusesTheRecord)
{
    // parse_document keeps the repeated key x, and the record passes because it does not read x.
    auto v = parse_document(R"({"x":1,"a":"one","x":2})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(Record::open(*v, "Sample", {"a"}));
    auto twice = parse_document(R"({"a":"one","a":"two"})");
    ASSERT_TRUE(twice) << twice.error();
    // A repeated key that is one of the record's fields refuses the record itself.
    auto rec = Record::open(*twice, "Sample", {"a"});
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error(), "duplicate field `a`");
    auto trailing = parse_document("{} x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 3");
}

TEST(Record, TakeStringMovesTheTextOutOfAMutableValueAndCopiesFromAConstOne)
{
    auto v = parse_document(R"({"a":"long text","b":"kept"})");
    ASSERT_TRUE(v);
    {
        const Json& shared = *v;
        // A record opened on a const value can only copy, so the document still holds "kept".
        auto rec = Record::open(shared, "Sample", {"a", "b"});
        ASSERT_TRUE(rec);
        EXPECT_EQ(*rec->take_string("b"), "kept");
        EXPECT_EQ((*v)["b"], "kept");
    }
    auto rec = Record::open(*v, "Sample", {"a", "b"});
    ASSERT_TRUE(rec);
    // Through the mutable value the text is moved out, which leaves an empty string in the
    // document.
    EXPECT_EQ(*rec->take_string("a"), "long text");
    EXPECT_EQ((*v)["a"], "") << "the text was copied, not moved";
    EXPECT_EQ(rec->take_string("c").error(), "missing field `c`");
}

}  // namespace
}  // namespace ombri::json
