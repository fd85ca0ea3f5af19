// Standard Base64 (RFC 4648 section 4, padded) and base64url (section 5, unpadded).
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombri {

using Bytes = std::vector<std::uint8_t>;

std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
// Strict: only the standard alphabet, padding required, no white space, no non-zero trailing bits.
std::optional<Bytes> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> data);
std::string base64url_encode(std::string_view data);
// Unpadded base64url; a trailing '=' is refused, as are characters outside the alphabet.
std::optional<Bytes> base64url_decode(std::string_view text);
bool is_base64url(std::string_view text);

}  // namespace ombri
