// Bytes as hexadecimal digits, two a byte, the high half first.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace ombri {

enum class HexDigits { Lower, Upper };

std::string to_hex(std::span<const std::uint8_t> bytes, HexDigits digits = HexDigits::Lower);
void append_hex(std::string& out, std::uint8_t byte, HexDigits digits = HexDigits::Lower);

}  // namespace ombri
