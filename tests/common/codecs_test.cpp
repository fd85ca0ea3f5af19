/*
 * Checks the shared codecs: standard and URL-safe base64 with strict decoding, RFC 3339 writing
 * and reading with time conversion to and from Unix seconds, and random version 4 UUIDs. The codec
 * tests pair each encode with its decode, so every accepted value must round-trip.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "common/base64.hpp"
#include "common/time_format.hpp"
#include "common/uuid.hpp"

namespace ombri {
namespace {

using namespace std::chrono;

TEST(Base64, EncodesAndDecodesRfc4648Vectors)
{
    struct Case {
        std::string plain, standard, url;
    };
    // The URL form drops padding and uses "-" and "_" where the standard form uses "+" and "/";
    // the last case produces both characters.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"\xfb\xff", "+/8=", "-_8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64_encode(c.plain), c.standard);
        EXPECT_EQ(base64url_encode(c.plain), c.url);
        auto back = base64_decode(c.standard);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
        auto back_url = base64url_decode(c.url);
        ASSERT_TRUE(back_url);
        EXPECT_EQ(std::string(back_url->begin(), back_url->end()), c.plain);
    }
}

TEST(Base64, RefusesAnythingButTheCanonicalForm)
{
    // Refused inputs include missing or short padding, a newline, a space, excess padding,
    // URL-alphabet characters, and "Zh==", whose last character leaves unused bits set.
    for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Zh==", "-_8=", "Z===", "Zm9vY==="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad));
    }
    // Refused inputs include padding, standard-alphabet characters, a single character (a length
    // no byte count can produce) and "Zh", whose unused bits are set.
    for (const char* bad : {"Zg==", "+/8", "Z", "Zh"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64url_decode(bad));
    }
    EXPECT_TRUE(is_base64url("abc-_XYZ09"));
    EXPECT_FALSE(is_base64url("abc/"));
    EXPECT_FALSE(is_base64url("abc="));
}

TEST(Rfc3339, WritesUtcWithOffsetAndOnlyNeededFraction)
{
    SystemTime base = sys_days{year{2026} / 12 / 15} + hours{4} + minutes{7} + seconds{5};
    struct Case {
        nanoseconds extra;
        const char* text;
    };
    // A whole number of milliseconds is written with three digits, and anything finer with six. No
    // fraction is written at all when it is zero.
    const Case cases[] = {
        {nanoseconds{0}, "2026-12-15T04:07:05+00:00"},
        {milliseconds{120}, "2026-12-15T04:07:05.120+00:00"},
        {microseconds{123456}, "2026-12-15T04:07:05.123456+00:00"},
        {microseconds{1}, "2026-12-15T04:07:05.000001+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The extra time is cast to microseconds, the finest fraction the expected texts carry, so
        // the parse round-trip compares equal.
        auto t = base + duration_cast<microseconds>(c.extra);
        EXPECT_EQ(format_rfc3339_utc(t), c.text);
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, t);
    }
}

TEST(Rfc3339, ReadsOtherOffsetsAndRefusesMalformedText)
{
    SystemTime expected = sys_days{year{2027} / 1 / 1} + hours{0};
    // The parser accepts Z or a signed offset, a space instead of T, and lowercase t and z; all
    // five texts name the same instant.
    for (const char* text : {"2027-01-01T00:00:00Z", "2027-01-01T08:00:00+08:00", "2026-12-31T19:00:00-05:00",
                             "2027-01-01 00:00:00+00:00", "2027-01-01t00:00:00z"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, expected);
    }
    // Refused inputs include a date alone, no offset, month 13, February 30, a dot with no digits,
    // an offset without its colon, and trailing text.
    for (const char* text : {"", "2027-01-01", "2027-01-01T00:00:00", "2027-13-01T00:00:00Z",
                             "2027-02-30T00:00:00Z", "2027-01-01T00:00:00.Z", "2027-01-01T00:00:00+0800",
                             "2027-01-01T00:00:00Zjunk"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_rfc3339(text));
    }
}

// Far dates are real: RFC 5280 writes "no expiry" as 9999-12-31T23:59:59Z, and a count of
// nanoseconds since 1970 ends in 2262.
TEST(Rfc3339, KeepsEveryFourDigitYearAndRefusesWhatCannotBeWritten)
{
    struct Case {
        const char* text;
        const char* written;  // nullptr: refused
    };
    // Offsets are applied before writing, so 2263-01-01T00:00+01:00 is written as
    // 2262-12-31T23:00Z. Nanoseconds are cut to microseconds. A leap second is refused, as is any
    // offset that moves the instant outside years 0000 to 9999.
    const Case cases[] = {
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
        {"1600-02-29T12:00:00Z", "1600-02-29T12:00:00+00:00"},
        {"2263-01-01T00:00:00+01:00", "2262-12-31T23:00:00+00:00"},
        {"2026-12-15T04:07:05.123456789Z", "2026-12-15T04:07:05.123456+00:00"},
        {"9999-12-31T23:59:59-00:01", nullptr},
        {"9999-12-31T23:59:60Z", nullptr},
        {"0000-01-01T00:00:00+00:01", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_rfc3339(c.text);
        if (!c.written) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(format_rfc3339_utc(*parsed), c.written);
    }
    // The far date must compare later than now rather than wrapping into the past.
    EXPECT_GT(*parse_rfc3339("9999-12-31T23:59:59Z"), system_now());
    ASSERT_TRUE(from_unix_seconds(253402300799));
    EXPECT_EQ(format_rfc3339_utc(*from_unix_seconds(253402300799)), "9999-12-31T23:59:59+00:00");
    // 253402300800 is one second past the last accepted second, 9999-12-31T23:59:59Z.
    EXPECT_FALSE(from_unix_seconds(253402300800));
    // Back to seconds without the system clock's nanoseconds, which end in 2262.
    EXPECT_EQ(unix_seconds(*parse_rfc3339("9999-12-31T23:59:59+00:00")), 253402300799);
    // Half a second before 1970 gives -1, so conversion rounds down rather than toward zero.
    EXPECT_EQ(unix_seconds(*parse_rfc3339("1969-12-31T23:59:59.5+00:00")), -1);
}

TEST(Uuid, IsVersionFourAndUnique)
{
    // The pattern requires the version digit 4 and a variant digit of 8, 9, a or b; a set of 100
    // ids confirms that none repeat.
    std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = uuid_v4();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace ombri
