/*
 * Encodes bytes as padded standard Base64 or unpadded base64url, and decodes both strictly. Both
 * encoders share encode, which takes an alphabet and a pad flag. Each decoder maps characters
 * through a 256-entry reverse table, built once per function, and hands the unpadded symbols to
 * decode_symbols. Standard decoding first requires a length that is a multiple of four, then
 * strips at most two '='.
 */
#include "common/base64.hpp"

#include <array>

namespace ombri {
namespace {

constexpr std::string_view k_standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view k_url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad)
{
    std::string out;
    // Reserves the padded size: for 5 bytes, (5 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes form a 24-bit group that is split into four 6-bit indices. For example,
        // "Man" is 0x4D616E, which gives 19, 22, 5, 46, or "TWFu".
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte needs two symbols (12 bits) and two bytes need three (18 bits); padding
    // then fills the group to four.
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad)
            out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad)
            out += '=';
    }
    return out;
}

std::array<int, 256> reverse_table(std::string_view alphabet)
{
    std::array<int, 256> table{};
    // -1 marks every character outside the alphabet, '=' included.
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return table;
}

// Decodes unpadded symbols; `text` must hold only alphabet characters.
std::optional<Bytes> decode_symbols(std::string_view text, const std::array<int, 256>& table)
{
    // A length of 1 mod 4 leaves a lone symbol of 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0)
            return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // A byte is emitted once 8 bits have gathered; the bits above are shifted out later. For
        // example, "TQ" gives 19 << 6 | 16 = 0x4D0 over 12 bits, so the byte is 0x4D with 4 zero
        // bits left.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, so each byte string has exactly one encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, k_standard, true); }
std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

std::optional<Bytes> base64_decode(std::string_view text)
{
    static const auto table = reverse_table(k_standard);
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t pad = 0;
    // Stripping stops at two. In "a===", the third '=' stays in the symbols and is then rejected
    // by the table.
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    return decode_symbols(text.substr(0, text.size() - pad), table);
}

std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, k_url, false); }
std::string base64url_encode(std::string_view data) { return base64url_encode(as_bytes(data)); }

std::optional<Bytes> base64url_decode(std::string_view text)
{
    static const auto table = reverse_table(k_url);
    // No multiple-of-four rule applies here; any length except 1 mod 4 can decode.
    return decode_symbols(text, table);
}

bool is_base64url(std::string_view text)
{
    // Only the characters are checked, not the length, and empty text passes.
    static const auto table = reverse_table(k_url);
    for (char c : text)
        if (table[static_cast<unsigned char>(c)] < 0)
            return false;
    return true;
}

}  // namespace ombri
