// The front end's files as the program carries them, and how the shell serves them: lookup by
// path, the media type by file name, and the page's security policy with the script sources.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombri {

struct EmbeddedAsset {
    std::string_view path;  // as served, with a leading '/': "/index.html", "/assets/x.js"
    std::span<const std::uint8_t> bytes;
};

// The entry of `path`; the empty path and "/" mean "/index.html". Null when the table lacks it.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// Chosen by the file name's extension (letter case ignored); "application/octet-stream" for
// any other name.
std::string_view mime_type_for(std::string_view path);

bool is_script_path(std::string_view path);
bool is_html_path(std::string_view path);

// "'sha256-<Base64 of the SHA-256 of bytes>'".
std::string script_hash_source(std::span<const std::uint8_t> bytes);

// `policy` with a `script-src` directive added: the page's own origin and the hash of every
// script of the table, ordered by file name compared without regard to letter case. The
// origin stays in the list because WebKit matches hash sources against inline scripts only, so
// hashes alone would refuse the page's own module files.
std::string page_security_policy(std::string_view policy, std::span<const EmbeddedAsset> table);

}  // namespace ombri
