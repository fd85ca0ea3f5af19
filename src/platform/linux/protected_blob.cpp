/*
 * Seals data with AES-GCM (through gcm_seal and gcm_open) into a blob laid out as a version byte,
 * a nonce, the cipher text and the tag, and opens such a blob back into secret bytes. The version
 * byte and the caller's entropy text are both passed as authenticated data, so a blob opens only
 * with the same key and the same entropy. Failures that involve OpenSSL carry its drained error
 * queue in the message.
 */
#include "platform/linux/protected_blob.hpp"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/aes_gcm.hpp"
#include "common/openssl_errors.hpp"
#include "platform/linux/secret_service_protection.hpp"

namespace ombri::platform {

namespace {

using P = SecretServiceProtection;

// Drains the whole OpenSSL error queue so a later call does not report a stale error.
std::string openssl_error_text(std::string_view what)
{
    std::string errors = drain_openssl_errors();
    // With an empty queue, only `what` is given.
    return errors.empty() ? std::string(what) : std::string(what) + ": " + errors;
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Expected<std::vector<std::uint8_t>, std::string> seal(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> plain, std::string_view entropy)
{
    // The bounds keep the sizes within int, the length type OpenSSL takes.
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - 64 || entropy.size() > static_cast<std::size_t>(INT_MAX))
        return unexpected(std::string("data too large to protect"));

    // A 5-byte plain text gives a blob of 1 + k_nonce_size + 5 + k_tag_size bytes.
    std::vector<std::uint8_t> blob(1 + P::k_nonce_size + plain.size() + P::k_tag_size);
    blob[0] = P::k_blob_version;
    std::uint8_t* nonce = blob.data() + 1;
    std::uint8_t* cipher_text = nonce + P::k_nonce_size;
    // Each seal draws a fresh random nonce, so sealing the same data twice gives different blobs.
    if (RAND_bytes(nonce, static_cast<int>(P::k_nonce_size)) != 1)
        return unexpected(openssl_error_text("cannot draw a nonce"));

    // The cipher text is written in place right after the nonce, and the tag right after the
    // cipher text.
    switch (gcm_seal(key, std::span(nonce, P::k_nonce_size), {std::span(blob).first(1), bytes_of(entropy)}, plain,
                     cipher_text, std::span(cipher_text + plain.size(), P::k_tag_size))) {
    case GcmOutcome::done:
        return blob;
    case GcmOutcome::set_up_failed:
        return unexpected(openssl_error_text("AES-256-GCM set-up failed"));
    case GcmOutcome::cipher_failed:
    // A tag mismatch cannot come from sealing; it falls through to the general encryption error.
    case GcmOutcome::tag_mismatch:
        break;
    }
    return unexpected(openssl_error_text("AES-256-GCM encryption failed"));
}

Expected<SecretBytes, std::string> open_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob,
                                             std::string_view entropy)
{
    // The shortest valid blob has empty cipher text.
    if (blob.size() < 1 + P::k_nonce_size + P::k_tag_size)
        return unexpected(std::string("protected data is too short"));
    if (blob[0] != P::k_blob_version)
        return unexpected("protected data has the unknown version " + std::to_string(blob[0]));
    if (blob.size() > static_cast<std::size_t>(INT_MAX) || entropy.size() > static_cast<std::size_t>(INT_MAX))
        return unexpected(std::string("protected data is too large"));

    // For a blob of 1 + k_nonce_size + 5 + k_tag_size bytes, the cipher text is 5 bytes.
    const std::size_t cipher_size = blob.size() - 1 - P::k_nonce_size - P::k_tag_size;
    const auto nonce = blob.subspan(1, P::k_nonce_size);
    const auto cipher_text = blob.subspan(1 + P::k_nonce_size, cipher_size);
    const auto tag = blob.subspan(1 + P::k_nonce_size + cipher_size, P::k_tag_size);

    std::vector<std::uint8_t> plain(cipher_size);
    const GcmOutcome opened = gcm_open(key, nonce, {blob.first(1), bytes_of(entropy)}, cipher_text, plain.data(), tag);
    if (opened == GcmOutcome::done)
        return SecretBytes(std::move(plain));
    // The partly decrypted output is wiped before any error is returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    switch (opened) {
    case GcmOutcome::set_up_failed:
        return unexpected(openssl_error_text("AES-256-GCM set-up failed"));
    case GcmOutcome::cipher_failed:
        return unexpected(openssl_error_text("AES-256-GCM decryption failed"));
    case GcmOutcome::done:
    case GcmOutcome::tag_mismatch:
        break;
    }
    // A tag mismatch is the expected outcome of a wrong key or altered data. The queue is cleared
    // and the message gives no OpenSSL text.
    ERR_clear_error();
    return unexpected(std::string("protected data does not open: wrong key or entropy, or the data was altered"));
}

Expected<SecretBytes, std::string> random_key()
{
    // The key is k_key_size bytes from OpenSSL's random generator.
    std::vector<std::uint8_t> bytes(P::k_key_size);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return unexpected(openssl_error_text("cannot draw a random master key"));
    return SecretBytes(std::move(bytes));
}

}  // namespace ombri::platform
