// The HTTP-01 responder's handling of the bytes a connection sent: the end of the header block,
// the path of the request line and the answer for it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "http01/server.hpp"

namespace {

std::string served_key_authorization(std::string_view token)
{
    return fmt::format("{}.key-authorization", token);
}

std::string ok_answer(std::string_view body)
{
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The listener never passes on more than its request limit.
    const std::string_view request(reinterpret_cast<const char*>(data),
                                   std::min(size, ombri::k_challenge_request_limit));

    const std::string path = ombri::challenge_request_path(request);
    FUZZ_CHECK(!path.empty());
    FUZZ_CHECK(ombri::utf8::is_valid(path));
    FUZZ_CHECK(ombri::utf8::split_white_space(path).size() == 1);

    // With every token served, a path under the challenge prefix is answered with its token's key
    // authorization, asked for exactly once; any other path is not found.
    int lookups = 0;
    std::string asked;
    const std::string answer = ombri::challenge_answer(request, [&](std::string_view token) {
        ++lookups;
        asked = std::string(token);
        return std::optional<std::string>(served_key_authorization(token));
    });
    if (path.starts_with(ombri::k_challenge_path_prefix)) {
        FUZZ_CHECK(lookups == 1);
        FUZZ_CHECK(asked == std::string_view(path).substr(ombri::k_challenge_path_prefix.size()));
        FUZZ_CHECK(answer == ok_answer(served_key_authorization(asked)));
    } else {
        FUZZ_CHECK(lookups == 0);
        FUZZ_CHECK(answer == ombri::k_challenge_not_found);
    }

    // A token that is not served is never answered with anything but "not found".
    const std::string refused =
        ombri::challenge_answer(request, [](std::string_view) { return std::optional<std::string>(); });
    FUZZ_CHECK(refused == ombri::k_challenge_not_found);

    // Once the header block has ended, more bytes do not un-end it.
    if (ombri::challenge_request_complete(request.substr(0, request.size() / 2)))
        FUZZ_CHECK(ombri::challenge_request_complete(request));

    // A well-formed request for the input as a token (one word of valid UTF-8) reaches that token.
    const std::string_view token(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 200));
    auto words = ombri::utf8::split_white_space(token);
    if (ombri::utf8::is_valid(token) && words.size() == 1 && words[0] == token) {
        const std::string built = fmt::format("GET {}{} HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n",
                                              ombri::k_challenge_path_prefix, token);
        FUZZ_CHECK(ombri::challenge_request_complete(built));
        FUZZ_CHECK(ombri::challenge_request_path(built) == fmt::format("{}{}", ombri::k_challenge_path_prefix, token));
        const std::string served = ombri::challenge_answer(built, [&](std::string_view asked_token) {
            return asked_token == token ? std::optional<std::string>(served_key_authorization(token))
                                        : std::optional<std::string>();
        });
        FUZZ_CHECK(served == ok_answer(served_key_authorization(token)));
    }
    return 0;
}
