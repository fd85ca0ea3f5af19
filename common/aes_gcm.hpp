// AES-256-GCM over one buffer, the one cipher of the backups and of the secret vault: a 32-byte
// key, a 12-byte nonce, a 16-byte tag, and associated data given in pieces. OpenSSL's error
// queue is left to the caller, which tells its own failures apart.
#pragma once

#include "layer/foundation.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace ombri {

inline constexpr std::size_t k_gcm_key_size = 32;
inline constexpr std::size_t k_gcm_nonce_size = 12;
inline constexpr std::size_t k_gcm_tag_size = 16;

enum class GcmOutcome {
    done,
    // The cipher could not be set up with the key, the nonce and the associated data.
    set_up_failed,
    // The cipher failed on the text itself, or (opening) the tag could not be set.
    cipher_failed,
    // Opening only: the tag does not verify (a wrong key, or altered data).
    tag_mismatch,
};

// Encrypts `plain` into `out` (as long as `plain`; it may be `plain` itself) and writes the tag.
GcmOutcome gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                    std::initializer_list<std::span<const std::uint8_t>> associated,
                    std::span<const std::uint8_t> plain, std::uint8_t* out, std::span<std::uint8_t> tag);

// Decrypts `cipher_text` into `out` (as long as it; it may be `cipher_text` itself). Whatever
// it wrote to `out` must not be used unless it gives done.
GcmOutcome gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                    std::initializer_list<std::span<const std::uint8_t>> associated,
                    std::span<const std::uint8_t> cipher_text, std::uint8_t* out, std::span<const std::uint8_t> tag);

// Whether the plain text of `cipher_text` under `key` and `nonce` begins with `start`, read
// without the tag: GCM enciphers with AES-CTR, so the first bytes alone can be deciphered. After
// a tag that does not verify it tells a right key over cut or altered data from a wrong key.
// The unverified bytes go to a buffer that is wiped before the answer is given; nothing else of
// them leaves. False for an empty `start`, a cipher text shorter than it, or a failed cipher.
bool gcm_plain_text_begins_with(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> cipher_text, std::span<const std::uint8_t> start);

}  // namespace ombri
