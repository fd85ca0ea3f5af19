/*
 * Decodes UTF-8 one sequence at a time with decode_at, which accepts only the well-formed byte
 * ranges of the Unicode standard, and builds every walker here on it. Each loop advances by the
 * length decode_at reports, so an invalid sequence is passed over as one maximal invalid subpart
 * and never stalls a loop. Lower-casing maps ASCII directly and otherwise uses ICU's root-locale
 * case map.
 */
#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <unicode/ucasemap.h>

#include "common/ascii.hpp"

namespace ombri::utf8 {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes consumed; for an invalid sequence the maximal invalid subpart
    bool valid;
};

// Returns the code point at i, or U+FFFD with the bytes of an invalid start; requires i <
// s.size(). Lead bytes C0, C1 and F5-FF are refused at once; E0, ED, F0 and F4 narrow the second
// byte's range to exclude overlong forms, surrogates and code points above U+10FFFF.
Decoded decode_at(std::string_view s, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80)
        return {b0, 1, true};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // A text that ends mid-sequence consumes the k bytes seen so far; e.g. E2 82 at the end
        // gives length 2.
        if (i + k >= s.size())
            return {0xFFFD, k, false};
        unsigned char b = byte(i + k);
        // The byte out of range is not consumed: with E2 41 the length is 1, and the next step
        // decodes 41 as 'A'.
        if (b < lo || b > hi)
            return {0xFFFD, k, false};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, k, true};
}

// The mark of a cut, which names the whole size.
std::string cut_mark(std::string_view text)
{
    return "… (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

bool is_valid(std::string_view bytes)
{
    // Keeps the top bit of each of eight bytes; a zero result means all eight are ASCII.
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    for (std::size_t i = 0; i < bytes.size();) {
        // Most texts are ASCII throughout: pass over such bytes without decoding them, eight at
        // a time where they are.
        std::uint64_t word;
        if (i + sizeof word <= bytes.size()) {
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & high_bits) == 0) {
                i += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        Decoded d = decode_at(bytes, i);
        if (!d.valid)
            return false;
        i += d.length;
    }
    return true;
}

std::string to_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Decoded d = decode_at(bytes, i);
        // Valid sequences are copied unchanged and each invalid subpart becomes the three bytes of
        // U+FFFD, so the output can grow past the reserved size.
        if (d.valid)
            out.append(bytes.substr(i, d.length));
        else
            out.append("\xEF\xBF\xBD");
        i += d.length;
    }
    return out;
}

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        Decoded d = decode_at(text, begin);
        // An invalid sequence decodes as U+FFFD, which is not white space, so it ends the trim.
        if (!is_white_space(d.code_point))
            break;
        begin += d.length;
    }
    std::size_t end = begin;
    // Scans forward and remembers the end of the last code point that is not white space, so
    // trailing white space is dropped without decoding backwards.
    for (std::size_t i = begin; i < text.size();) {
        Decoded d = decode_at(text, i);
        i += d.length;
        if (!is_white_space(d.code_point))
            end = i;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    std::optional<std::size_t> word_begin;
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decode_at(text, i);
        if (is_white_space(d.code_point)) {
            if (word_begin)
                words.push_back(text.substr(*word_begin, i - *word_begin));
            word_begin.reset();
        } else if (!word_begin) {
            word_begin = i;
        }
        i += d.length;
    }
    if (word_begin)
        words.push_back(text.substr(*word_begin));
    return words;
}

std::string_view first_code_points(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    // Each step takes one sequence or one invalid subpart, so the cut never splits a valid
    // sequence.
    for (std::size_t n = 0; n < count && i < text.size(); ++n)
        i += decode_at(text, i).length;
    return text.substr(0, i);
}

std::string_view first_bytes(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    std::size_t cut = max_bytes;
    // A continuation byte at the cut belongs to a sequence begun before it; a sequence is at most
    // four bytes long, so at most three steps back.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    return text.substr(0, cut);
}

std::string excerpt(std::string_view text, std::size_t max_bytes)
{
    const std::string_view kept = first_bytes(text, max_bytes);
    std::string out(kept);
    if (kept.size() < text.size())
        out += cut_mark(text);
    return out;
}

std::string printable_ascii(std::string_view text, std::size_t max_bytes)
{
    std::string out;
    for (unsigned char c : text.substr(0, max_bytes))
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return text.size() > max_bytes ? out + "..." : out;
}

std::string excerpt_within(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return std::string(text);
    const std::string mark = cut_mark(text);
    // The mark's bytes come out of the budget: a 1000-byte text with max_bytes 100 gets the
    // 16-byte mark "… (1000 bytes)" and at most 84 bytes of text.
    return std::string(first_bytes(text, max_bytes - std::min(max_bytes, mark.size()))) + mark;
}

std::optional<std::size_t> first_ascii_control(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f)
            return i;
    }
    return std::nullopt;
}

namespace {
bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<std::string> to_lower(std::string_view text)
{
    // ASCII text, where the mapping is A-Z to a-z alone, is mapped without ICU, which would first
    // load its case data.
    if (is_ascii(text))
        return ascii_lower(text);
    UErrorCode status = U_ZERO_ERROR;
    // An empty locale id with no options selects the root locale's mappings.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status))
        return std::nullopt;
    // Lower-casing can lengthen UTF-8, so the first buffer allows three times the input plus four;
    // on overflow ICU reports the length it needs, the buffer is resized to it and the mapping
    // runs once more.
    std::string out(text.size() * 3 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                              static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status))
            return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

}  // namespace ombri::utf8

namespace ombri {

std::string path_text(const std::filesystem::path& path)
{
    // The native bytes are repaired rather than converted, so a name that is already valid UTF-8
    // comes back as it is.
    return utf8::to_lossy(path.native());
}

}  // namespace ombri
