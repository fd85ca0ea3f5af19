// UTF-8 helpers for texts that come from outside: validity, lossy decoding, Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombri::utf8 {

bool is_valid(std::string_view bytes);

// Every invalid sequence becomes U+FFFD, one per maximal invalid subpart (as browsers and most
// standard libraries decode).
std::string to_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);
std::vector<std::string_view> split_white_space(std::string_view text);

// At most the first `count` code points of valid UTF-8 `text`.
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace ombri::utf8

namespace ombri {

// The store's name for utf8::is_valid.
inline bool is_valid_utf8(std::string_view text)
{
    return utf8::is_valid(text);
}

}  // namespace ombri
