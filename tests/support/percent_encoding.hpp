// Percent-encoding as the tests check it: a second implementation, apart from the clients', to
// take apart and re-encode what a stand-in server received.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombri::test {

// RFC 3986 encoding by libcurl.
std::string curl_escape(const std::string& text);

// Decodes %XX escapes (and nothing else: a "+" stays a "+").
std::string percent_decode(std::string_view text);
// The name=value pairs of a query or form body, decoded, in their order.
std::vector<std::pair<std::string, std::string>> split_pairs(std::string_view text);

}  // namespace ombri::test
