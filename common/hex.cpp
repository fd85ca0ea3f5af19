/*
 * Turns bytes into hexadecimal text, two digits per byte with the high nibble first, in lower- or
 * upper-case letters.
 */
#include "common/hex.hpp"

namespace ombri {

void append_hex(std::string& out, std::uint8_t byte, HexDigits digits)
{
    const char* table = digits == HexDigits::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Example: byte 0xA7 gives table[10] then table[7], so "a7" or "A7".
    out += table[byte >> 4];
    out += table[byte & 0x0F];
}

std::string to_hex(std::span<const std::uint8_t> bytes, HexDigits digits)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes)
        append_hex(out, byte, digits);
    return out;
}

}  // namespace ombri
