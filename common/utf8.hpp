// UTF-8 checks for text that comes from outside (file names, decrypted bytes).
#pragma once

#include <string>
#include <string_view>

namespace ombri {

bool is_valid_utf8(std::string_view bytes);

// Valid sequences unchanged; every maximal invalid subpart replaced by U+FFFD, as Unicode
// recommends (so one stray byte becomes one replacement character).
std::string utf8_lossy(std::string_view bytes);

}  // namespace ombri
