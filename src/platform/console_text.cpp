/*
 * Turns a helper's raw output bytes into trimmed UTF-8. decode_console_output chooses the
 * decoding: valid UTF-8 is kept as it stands, a byte-order mark selects UTF-8 or UTF-16, and
 * anything else goes through ICU as code page 936. convert_to_utf8 uses ICU in two steps, bytes to
 * UTF-16 and then UTF-16 to UTF-8. It falls back to lossy UTF-8 on any ICU failure.
 */
#include "platform/console_text.hpp"

#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include "common/utf8.hpp"

namespace ombri::platform {
namespace {

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// ICU's converter by name; bytes it cannot map become U+FFFD. Should ICU fail altogether, the
// bytes are kept as lossy UTF-8 rather than lost.
std::string convert_to_utf8(const char* encoding, std::string_view bytes)
{
    // Empty input returns at once, without opening a converter.
    if (bytes.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(encoding, &status));
    if (U_FAILURE(status) || !converter)
        return utf8::to_lossy(bytes);
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);

    // Every input byte gives at most one UTF-16 unit, the replacement included.
    std::u16string units(bytes.size() + 1, u'\0');
    const int32_t unit_count = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(units.data()),
                                             static_cast<int32_t>(units.size()), bytes.data(),
                                             static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return utf8::to_lossy(bytes);

    // Each UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair is two units giving
    // four bytes), plus one for the terminator; for example, 10 units reserve 31 bytes.
    std::string out(static_cast<std::size_t>(unit_count) * 3 + 1, '\0');
    int32_t length = 0;
    int32_t substitutions = 0;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(units.data()), unit_count, 0xFFFD, &substitutions, &status);
    if (U_FAILURE(status))
        return utf8::to_lossy(bytes);
    // Cuts the string to the bytes written, dropping the terminator and the spare room.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

bool starts_with(std::string_view bytes, std::string_view prefix)
{
    // substr clamps to the input, so input shorter than the prefix simply fails the comparison.
    return bytes.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string decode_console_output(std::string_view bytes)
{
    std::string text;
    // Checked before the marks, so valid UTF-8 that starts with a mark keeps it here; the loop
    // below removes it.
    if (utf8::is_valid(bytes))
        text = bytes;
    else if (starts_with(bytes, "\xEF\xBB\xBF"))
        text = utf8::to_lossy(bytes.substr(3));
    else if (starts_with(bytes, "\xFF\xFE"))
        text = convert_to_utf8("UTF-16LE", bytes.substr(2));
    else if (starts_with(bytes, "\xFE\xFF"))
        text = convert_to_utf8("UTF-16BE", bytes.substr(2));
    else
        text = convert_to_utf8("windows-936", bytes);

    std::string_view trimmed = utf8::trim_white_space(text);
    constexpr std::string_view k_bom = "\xEF\xBB\xBF";
    // A loop, so that every repeated mark at the start is removed.
    while (starts_with(trimmed, k_bom))
        trimmed.remove_prefix(k_bom.size());
    return std::string(trimmed);
}

}  // namespace ombri::platform
