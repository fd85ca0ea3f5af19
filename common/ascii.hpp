// The case rule of ASCII text (schemes, header names, DNS labels, file suffixes, hex digests),
// the same in every locale: A-Z become a-z, every other byte stays as it is.
#pragma once

#include "layer/foundation.hpp"

#include <string>
#include <string_view>

namespace ombri {

constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text);

}  // namespace ombri
