#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace ombri {
namespace {

TEST(Utf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement)
{
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"中文 ✓ 😀", "中文 ✓ 😀"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3", r},                               // truncated two-byte sequence
        {"\xE4\xB8", r},                           // truncated three-byte sequence: one subpart
        {"\xE4\xB8" "x", r + "x"},
        {"\xC0\xAF", r + r},                       // overlong lead byte, then a lone continuation
        {"\xED\xA0\x80", r + r + r},               // surrogate: ED A0 is not a valid start
        {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
        {"\xF0\x9F\x98", r},                       // truncated four-byte sequence
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace ombri
