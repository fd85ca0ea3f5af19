// Base64, base64url, RFC 3339 times and the UTF-8 helpers, with their round trips.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::span<const std::uint8_t> bytes(data, size);

    // Encoding then decoding gives the bytes back; a text that decodes is the encoding of what
    // it decodes to (the decoders are strict).
    FUZZ_CHECK(ombri::base64_decode(ombri::base64_encode(bytes)) == ombri::Bytes(bytes.begin(), bytes.end()));
    FUZZ_CHECK(ombri::base64url_decode(ombri::base64url_encode(bytes)) == ombri::Bytes(bytes.begin(), bytes.end()));
    if (auto decoded = ombri::base64_decode(text))
        FUZZ_CHECK(ombri::base64_encode(*decoded) == text);
    if (auto decoded = ombri::base64url_decode(text)) {
        FUZZ_CHECK(ombri::base64url_encode(*decoded) == text);
        FUZZ_CHECK(ombri::is_base64url(text));
    }

    // A time that is read is written in the program's own form, which reads back to the same.
    if (auto time = ombri::parse_rfc3339(text)) {
        const std::string written = ombri::format_rfc3339_utc(*time);
        auto again = ombri::parse_rfc3339(written);
        FUZZ_CHECK(again && *again == *time);
        FUZZ_CHECK(ombri::format_rfc3339_utc(*again) == written);
    }

    // Lossy decoding always gives valid UTF-8 and leaves valid UTF-8 as it is.
    const std::string lossy = ombri::utf8::to_lossy(text);
    FUZZ_CHECK(ombri::utf8::is_valid(lossy));
    if (ombri::utf8::is_valid(text)) {
        FUZZ_CHECK(lossy == text);
        const std::string_view trimmed = ombri::utf8::trim_white_space(text);
        FUZZ_CHECK(ombri::utf8::is_valid(trimmed));
        for (std::string_view word : ombri::utf8::split_white_space(text))
            FUZZ_CHECK(!word.empty() && ombri::utf8::is_valid(word));
        FUZZ_CHECK(ombri::utf8::is_valid(ombri::utf8::first_code_points(text, size / 2)));
        FUZZ_CHECK(ombri::utf8::is_valid(ombri::utf8::first_bytes(text, size / 2)));
    }
    FUZZ_CHECK(ombri::utf8::first_bytes(text, size / 2).size() <= size / 2);
    return 0;
}
