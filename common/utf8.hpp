// UTF-8 checks for text that arrives as bytes (database values, opened secrets).
#pragma once

#include <string>
#include <string_view>

namespace ombri {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Valid sequences unchanged; every maximal invalid subpart replaced by U+FFFD, as Unicode
// recommends (so one stray byte becomes one replacement character).
std::string utf8_lossy(std::string_view bytes);

}  // namespace ombri
