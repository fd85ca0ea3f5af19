/*
 * Lowercases a copy byte by byte with the single-character ascii_lower.
 */
#include "common/ascii.hpp"

namespace ombri {

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

}  // namespace ombri
