/*
 * Seals and opens one buffer with AES-256-GCM through OpenSSL's EVP interface, and checks a
 * plain-text prefix without the tag. set_up builds a context with the key and nonce and feeds it
 * the associated data. gcm_seal and gcm_open each run one update over the whole text, finish, and
 * then fetch or check the 16-byte tag. gcm_plain_text_begins_with instead goes through
 * decipher_start, which runs AES-256-CTR itself from the counter that GCM uses for the first text
 * block. CipherContext frees each context on every return path.
 */
#include "common/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

#include "common/openssl_owner.hpp"

namespace ombri {

namespace {

using CipherContext = OpenSslOwner<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// OpenSSL's update calls take an int length, so any span longer than INT_MAX is refused before its
// size is cast to int.
bool fits(std::span<const std::uint8_t> bytes)
{
    return bytes.size() <= static_cast<std::size_t>(INT_MAX);
}

// The key and nonce set and the associated data passed through, for encrypting or decrypting.
CipherContext set_up(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::initializer_list<std::span<const std::uint8_t>> associated)
{
    // Key and nonce must be exactly 32 and 12 bytes; a wrong size gives a null context, which both
    // callers report as set_up_failed.
    if (key.size() != k_gcm_key_size || nonce.size() != k_gcm_nonce_size)
        return nullptr;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return nullptr;
    const int enc = encrypt ? 1 : 0;
    // The cipher is chosen first with no key, so that the IV length can be set before the second
    // init loads the key and nonce.
    if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1)
        return nullptr;
    // Each piece is fed with a null output pointer, so OpenSSL authenticates it without producing
    // output. Pieces go in list order, so seal and open must pass the same pieces in the same
    // order. Empty pieces are skipped and add nothing.
    for (std::span<const std::uint8_t> piece : associated) {
        int length = 0;
        if (piece.empty())
            continue;
        if (!fits(piece) ||
            EVP_CipherUpdate(context.get(), nullptr, &length, piece.data(), static_cast<int>(piece.size())) != 1)
            return nullptr;
    }
    return context;
}

// The first `out.size()` bytes of the plain text, deciphered as GCM does: AES-256-CTR from the
// counter block after the one that masks the tag, the nonce followed by the 32-bit number 2.
bool decipher_start(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> cipher_text, std::span<std::uint8_t> out)
{
    if (key.size() != k_gcm_key_size || nonce.size() != k_gcm_nonce_size || !fits(out))
        return false;
    // The 16-byte counter block holds the 12-byte nonce in bytes 0 to 11, then the big-endian
    // 32-bit counter, here 2. Counter 1 masks the tag.
    std::array<std::uint8_t, 16> counter{};
    std::copy(nonce.begin(), nonce.end(), counter.begin());
    counter.back() = 2;
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // Only out.size() bytes of cipher_text are read; the caller has already made sure cipher_text
    // is at least that long. CTR gives one output byte per input byte, so length must equal
    // out.size().
    return context &&
           EVP_DecryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), counter.data()) == 1 &&
           EVP_DecryptUpdate(context.get(), out.data(), &length, cipher_text.data(), static_cast<int>(out.size())) ==
               1 &&
           static_cast<std::size_t>(length) == out.size();
}

}  // namespace

GcmOutcome gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                    std::initializer_list<std::span<const std::uint8_t>> associated,
                    std::span<const std::uint8_t> plain, std::uint8_t* out, std::span<std::uint8_t> tag)
{
    // The tag buffer must be exactly 16 bytes, which is what GET_TAG fills.
    if (!fits(plain) || tag.size() != k_gcm_tag_size)
        return GcmOutcome::set_up_failed;
    CipherContext context = set_up(true, key, nonce, associated);
    if (!context)
        return GcmOutcome::set_up_failed;
    int written = 0;
    int length = 0;
    // The update is skipped for empty plain text, and the final step still runs. An empty text
    // therefore yields only a tag over the associated data.
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(context.get(), out, &length, plain.data(), static_cast<int>(plain.size())) != 1)
            return GcmOutcome::cipher_failed;
        written = length;
    }
    // GCM's final step writes no bytes, but it must run before the tag can be fetched. The sum
    // check confirms that exactly plain.size() bytes reached out.
    if (EVP_EncryptFinal_ex(context.get(), out + written, &length) != 1 ||
        static_cast<std::size_t>(written + length) != plain.size() ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
        return GcmOutcome::cipher_failed;
    return GcmOutcome::done;
}

GcmOutcome gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                    std::initializer_list<std::span<const std::uint8_t>> associated,
                    std::span<const std::uint8_t> cipher_text, std::uint8_t* out, std::span<const std::uint8_t> tag)
{
    // Same limits as sealing: an int-sized text and a 16-byte tag.
    if (!fits(cipher_text) || tag.size() != k_gcm_tag_size)
        return GcmOutcome::set_up_failed;
    CipherContext context = set_up(false, key, nonce, associated);
    if (!context)
        return GcmOutcome::set_up_failed;
    int written = 0;
    int length = 0;
    if (!cipher_text.empty()) {
        if (EVP_DecryptUpdate(context.get(), out, &length, cipher_text.data(), static_cast<int>(cipher_text.size())) !=
            1)
            return GcmOutcome::cipher_failed;
        written = length;
    }
    // OpenSSL takes the expected tag through a non-const pointer but only reads it.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return GcmOutcome::cipher_failed;
    // This step compares the computed tag with the one set above, so a failure here is reported as
    // tag_mismatch. By then out already holds the unverified plain text.
    if (EVP_DecryptFinal_ex(context.get(), out + written, &length) != 1)
        return GcmOutcome::tag_mismatch;
    return GcmOutcome::done;
}

bool gcm_plain_text_begins_with(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> cipher_text, std::span<const std::uint8_t> start)
{
    // Returning early for a short cipher text keeps decipher_start from reading past its end.
    if (start.empty() || cipher_text.size() < start.size())
        return false;
    std::vector<std::uint8_t> plain(start.size());
    const bool same =
        decipher_start(key, nonce, cipher_text, plain) && CRYPTO_memcmp(plain.data(), start.data(), start.size()) == 0;
    // The buffer is wiped whether or not the bytes matched. CRYPTO_memcmp takes the same time
    // wherever the first difference lies.
    OPENSSL_cleanse(plain.data(), plain.size());
    return same;
}

}  // namespace ombri
