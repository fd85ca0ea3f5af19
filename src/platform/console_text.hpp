// The text of a helper program's output stream. Windows programs print UTF-8, UTF-16 with a
// byte-order mark, or the console's code page, which on the Simplified Chinese systems this
// program serves is GBK (code page 936).
#pragma once

#include "layer/foundation.hpp"

#include <string>
#include <string_view>

namespace ombri::platform {

// Valid UTF-8 as it is; otherwise by byte-order mark (UTF-8, UTF-16 LE or BE, the mark
// dropped) or else as GBK, every malformed sequence U+FFFD. Then trimmed of white space at both
// ends, and of byte-order marks left at the start.
std::string decode_console_output(std::string_view bytes);

}  // namespace ombri::platform
