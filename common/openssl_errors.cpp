/*
 * Pops this thread's OpenSSL error queue until ERR_get_error returns zero, formatting each code
 * into a 256-byte buffer, where ERR_error_string_n truncates a longer text.
 */
#include "common/openssl_errors.hpp"

#include <openssl/err.h>

namespace ombri {

std::string drain_openssl_errors(std::string_view when_empty)
{
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string(when_empty) : text;
}

}  // namespace ombri
