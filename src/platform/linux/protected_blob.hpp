// The protected values' cipher: a blob of a version byte, a 12-byte nonce, the AES-256-GCM
// ciphertext and its 16-byte tag, with the version byte and the entropy text as associated data,
// so that neither can be changed without the blob failing to open. And the drawing of a new
// master key.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"

namespace ombri::platform {

Expected<std::vector<std::uint8_t>, std::string> seal(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> plain, std::string_view entropy);
// The plain bytes are cleansed on every failing path, a failed tag check included.
Expected<SecretBytes, std::string> open_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob,
                                             std::string_view entropy);

// A new random master key.
Expected<SecretBytes, std::string> random_key();

}  // namespace ombri::platform
