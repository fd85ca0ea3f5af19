// Protection of secret values for the current user, in the manner of an OS data-protection
// service: protect() gives an opaque blob; unprotect() opens it again only for the same user and
// the same entropy text. It never prompts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"

namespace ombri::platform {

class DataProtection {
public:
    virtual ~DataProtection() = default;

    // Errors are the platform's own text; callers choose the user-facing message.
    virtual Expected<std::vector<std::uint8_t>, std::string> protect(std::span<const std::uint8_t> plain,
                                                                    std::string_view entropy) = 0;
    virtual Expected<SecretBytes, std::string> unprotect(std::span<const std::uint8_t> blob,
                                                         std::string_view entropy) = 0;
};

// The implementation for this platform (on Linux: a per-user master key kept in the Secret
// Service, or in a key file readable by the user alone where no Secret Service answers).
std::shared_ptr<DataProtection> default_data_protection();

}  // namespace ombri::platform
