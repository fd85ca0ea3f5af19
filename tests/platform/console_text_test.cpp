/*
 * Checks decode_console_output against a table of byte strings a child process may print, each
 * paired with the text expected after decoding and trimming white space at both ends. The table
 * feeds a value-parameterized test, and each case is named after its label so a failure points at
 * one encoding.
 */
#include "platform/console_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ombri::platform {
namespace {

// One table row: a label used as the test's name, the raw bytes handed to the decoder, and the
// UTF-8 text it must return.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string text;
};

// "中文输出" in the encodings a Windows child may use.
const std::string k_chinese = "中文输出";
const std::string k_utf16le_bom = std::string("\xFF\xFE", 2) + std::string("\x2D\x4E\x87\x65\x93\x8F\xFA\x51", 8);
const std::string k_utf16be_bom = std::string("\xFE\xFF", 2) + std::string("\x4E\x2D\x65\x87\x8F\x93\x51\xFA", 8);
const std::string k_gbk = "\xD6\xD0\xCE\xC4\xCA\xE4\xB3\xF6";

const DecodeCase k_cases[] = {
    {"plain UTF-8", "  Default Web Site\r\n", "Default Web Site"},
    {"UTF-8 Chinese", k_chinese + "\n", k_chinese},
    {"UTF-8 with a mark loses it", "\xEF\xBB\xBF" + k_chinese, k_chinese},
    {"UTF-8 with a mark and an invalid byte", "\xEF\xBB\xBF" "ab\xFF", "ab\xEF\xBF\xBD"},
    {"UTF-16 LE with its mark", k_utf16le_bom, k_chinese},
    {"UTF-16 LE with trailing CR LF", k_utf16le_bom + std::string("\x0D\x00\x0A\x00", 4), k_chinese},
    {"UTF-16 BE with its mark", k_utf16be_bom, k_chinese},
    {"UTF-16 LE with an odd last byte", k_utf16le_bom + std::string("\x41", 1), k_chinese + "\xEF\xBF\xBD"},
    {"GBK without a mark", k_gbk, k_chinese},
    {"GBK with ASCII around it", "\xB4\xED\xCE\xF3: access denied\r\n", "错误: access denied"},
    {"GBK with a cut-off last character", k_gbk + "\xD6", k_chinese + "\xEF\xBF\xBD"},
    {"GBK maps 0x80 to the euro sign", "\x80", "€"},
    {"empty", "", ""},
    {"only white space", " \t\r\n", ""},
};

// Lets googletest print a failing case by its label instead of dumping the raw bytes of each
// field.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DecodeConsoleOutput : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeConsoleOutput, GivesTheText)
{
    EXPECT_EQ(decode_console_output(GetParam().bytes), GetParam().text);
}

// googletest names allow only letters, digits and underscores, so every other character of the
// label becomes an underscore; "UTF-16 LE with its mark" gives "UTF_16_LE_with_its_mark".
INSTANTIATE_TEST_SUITE_P(Encodings, DecodeConsoleOutput, testing::ValuesIn(k_cases),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

}  // namespace
}  // namespace ombri::platform
