// Bytes from outside (DNS answers, file names) turned into valid UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace ombri {

// Valid sequences are copied; each maximal invalid subpart becomes U+FFFD, as the Unicode
// standard recommends (and as Rust's from_utf8_lossy and WHATWG decoders do).
std::string utf8_lossy(std::string_view bytes);

}  // namespace ombri
