/*
 * Encodes through libcurl and decodes by hand, so the two directions share no code. split_pairs
 * breaks a query or form body at each "&", then at the first "=" of each piece, and decodes both
 * sides with percent_decode.
 */
#include "support/percent_encoding.hpp"

#include <curl/curl.h>

namespace ombri::test {
namespace {

// Gives the value of one hex digit in either case, or -1 for any other character, which
// percent_decode reads as "not an escape".
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string curl_escape(const std::string& text)
{
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    // A null result from libcurl becomes an empty string instead of being read.
    std::string out(escaped ? escaped : "");
    curl_free(escaped);
    return out;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 < size keeps both digits inside the text, so a "%" near the end, or one before a
        // non-hex digit such as "%4G", is copied as it stands. For example, "a%41" gives "aA",
        // while "a%4" stays "a%4".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> split_pairs(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    // An empty piece between two "&" adds a pair of empty strings. A trailing "&" adds nothing,
    // because the loop stops on empty text.
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        const auto eq = piece.find('=');
        pairs.emplace_back(percent_decode(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1)));
        if (amp == std::string_view::npos)
            break;
        text.remove_prefix(amp + 1);
    }
    return pairs;
}

}  // namespace ombri::test
