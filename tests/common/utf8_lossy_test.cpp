/*
 * Checks that lossy conversion puts one `r` in place of each maximal invalid subpart. A well-begun
 * but truncated sequence gives one `r`. Overlong, surrogate and above-range forms give one `r` per
 * byte.
 */
#include "common/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ombri {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xef\xbf\xbd";
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"证书 café", "证书 café"},
        {"\xf0\x9f\x94\x92", "\xf0\x9f\x94\x92"},
        {"a\xffz", "a" + r + "z"},
        {"\xe2\x82", r},                       // truncated three-byte sequence: one replacement
        {"\xe2\x82z", r + "z"},
        {"\xc0\xaf", r + r},                   // overlong: each byte on its own
        {"\xed\xa0\x80", r + r + r},           // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
        {"\xf0\x9f\x94", r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8::to_lossy(c.in), c.out);
        // Whatever the input, the lossy output must itself pass validation.
        EXPECT_TRUE(utf8::is_valid(utf8::to_lossy(c.in)));
        // Validity holds exactly when conversion leaves the input unchanged.
        EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out);
    }
}

}  // namespace
}  // namespace ombri
