// The .ombribak container: a 53-byte header (magic "OMBK", container version, PBKDF2 iteration
// count, salt, nonce, GCM tag) followed by the AES-256-GCM ciphertext of the payload. The
// first 37 header bytes are the associated data, so the tag binds the whole header.
#pragma once

#include "layer/domain.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/aes_gcm.hpp"
#include "common/base64.hpp"
#include "common/expected.hpp"
#include "common/secret_bytes.hpp"
#include "error/backend_error.hpp"

namespace ombri {

inline constexpr std::size_t k_backup_header_size = 53;
inline constexpr std::size_t k_backup_aad_size = 37;
inline constexpr std::size_t k_backup_salt_size = 16;
inline constexpr std::size_t k_backup_nonce_size = k_gcm_nonce_size;
inline constexpr std::size_t k_backup_tag_size = k_gcm_tag_size;
inline constexpr std::uint32_t k_backup_iterations = 600'000;
inline constexpr std::uint8_t k_backup_container_version = 1;
inline constexpr std::size_t k_min_backup_passphrase = 8;
// The largest file an import takes; an export that would be larger is refused.
inline constexpr std::size_t k_max_backup_file_size = 64 * 1024 * 1024;
// The length of that file in standard Base64, the form in which the page hands a file over.
inline constexpr std::size_t k_max_backup_text_size = (k_max_backup_file_size + 2) / 3 * 4;
inline constexpr std::string_view k_backup_magic = "OMBK";
inline constexpr std::string_view k_backup_extension = "ombribak";

// The header fields of a file, as read; the ciphertext stays in the caller's bytes.
struct BackupHeader {
    std::uint8_t version = 0;
    std::uint32_t iterations = 0;
    std::array<std::uint8_t, k_backup_salt_size> salt{};
    std::array<std::uint8_t, k_backup_nonce_size> nonce{};
    std::array<std::uint8_t, k_backup_tag_size> tag{};
};

// The file's bytes must be at least k_backup_header_size long and are not otherwise checked.
BackupHeader read_backup_header(std::span<const std::uint8_t> file);

// ERR_BACKUP "备份口令至少需要 8 位" for fewer than eight Unicode scalar values.
Result<void> check_backup_passphrase(std::string_view passphrase);

// PBKDF2-HMAC-SHA256 over the pass phrase's bytes exactly as given; 32 bytes.
Result<SecretBytes> derive_backup_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                      std::uint32_t iterations);

// A complete file: a fresh salt and nonce, 600,000 iterations (fewer only where tests need many
// files quickly).
Result<Bytes> seal_backup(std::string_view passphrase, std::span<const std::uint8_t> payload,
                          std::uint32_t iterations = k_backup_iterations);

// Why a file did not open under a key: its tag does not verify.
enum class BackupRefusal {
    // The content does not begin as the caller said it must under this key: a wrong key, or a
    // file altered at the start of its content; the two look alike.
    key_or_file,
    // The content begins as it must, so the key is right: the file was cut short, lengthened or
    // altered elsewhere.
    damaged_file,
};
using OpenedBackup = Expected<SecretBytes, BackupRefusal>;

// Decrypts the ciphertext of a file (at least a whole header long) under `key`. When the tag
// does not verify no plaintext is released; the refusal is damaged_file only where the
// ciphertext is deciphered to begin with `begins_with` (never when that is empty).
OpenedBackup open_backup(std::span<const std::uint8_t> file, const SecretBytes& key,
                         std::string_view begins_with = {});
// The same on a file the caller gives up: the plain text is decrypted over the ciphertext in the
// file's own buffer, so that no second buffer of the file's size is made. When the tag does not
// verify, the buffer is wiped.
OpenedBackup open_backup(Bytes&& file, const SecretBytes& key, std::string_view begins_with = {});

}  // namespace ombri
