// UTF-8 helpers for texts that come from outside: validity, lossy decoding, Unicode white space.
#pragma once

#include "layer/foundation.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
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

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a multi-byte
// sequence (any text: only the cut point is looked at).
std::string_view first_bytes(std::string_view text, std::size_t max_bytes);

// `text` unchanged when it fits in `max_bytes`, else its first_bytes() followed by a mark of the
// cut that names the whole size: "… (N bytes)". For outside texts that are kept or passed on.
std::string excerpt(std::string_view text, std::size_t max_bytes);
// The same with the mark counted: at most `max_bytes` bytes in all, so that cutting a text twice
// changes it once.
std::string excerpt_within(std::string_view text, std::size_t max_bytes);

// `text` with every byte that is not printable ASCII shown as "?", cut after `max_bytes` bytes
// with "..." appended: a peer's text that a message may quote whatever it holds.
std::string printable_ascii(std::string_view text, std::size_t max_bytes);

// The offset of the first C0 control character or DEL in `text` (any bytes), if there is one.
std::optional<std::size_t> first_ascii_control(std::string_view text);

// The Unicode full lower-case mapping of the root locale, so that the result never depends on the
// user's locale (a Turkish locale would otherwise turn "I" into a dotless i); nullopt when the
// case data cannot be loaded.
std::optional<std::string> to_lower(std::string_view text);

}  // namespace ombri::utf8

namespace ombri {

// A path as the text that is stored and shown: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace ombri
