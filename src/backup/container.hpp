// The .ombribak container: a 61-byte header (magic "OMBK", container version, PBKDF2 iteration
// count, salt, nonce, the payload's length, GCM tag) followed by the AES-256-GCM ciphertext of
// the payload. The header bytes in front of the tag are the associated data, so the tag binds
// the whole header. Files of container version 1 have a 53-byte header without the length and
// are still read; their length cannot be checked before the tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/aes_gcm.hpp"
#include "common/base64.hpp"
#include "common/secret_bytes.hpp"
#include "error/backend_error.hpp"

namespace ombri {

inline constexpr std::size_t k_backup_header_size = 61;
// The header of container version 1, which has no length field: the shortest header a file has.
inline constexpr std::size_t k_unsized_backup_header_size = 53;
inline constexpr std::size_t k_backup_salt_size = 16;
inline constexpr std::size_t k_backup_nonce_size = k_gcm_nonce_size;
inline constexpr std::size_t k_backup_tag_size = k_gcm_tag_size;
inline constexpr std::uint32_t k_backup_iterations = 600'000;
inline constexpr std::uint8_t k_backup_container_version = 2;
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
    // The length of the ciphertext that the header states; none in a file of version 1.
    std::optional<std::uint64_t> stated_length;
    std::array<std::uint8_t, k_backup_tag_size> tag{};
    // Where the ciphertext begins: 61, or 53 in a file of version 1.
    std::size_t size = k_backup_header_size;
};

// The header of a file of container version 0 to 2 (the magic is not checked). None for another
// version, or when the file is shorter than the header of its version.
std::optional<BackupHeader> read_backup_header(std::span<const std::uint8_t> file);

// ERR_BACKUP "备份口令至少需要 8 位" for fewer than eight Unicode scalar values.
Result<void> check_backup_passphrase(std::string_view passphrase);

// PBKDF2-HMAC-SHA256 over the pass phrase's bytes exactly as given; 32 bytes.
Result<SecretBytes> derive_backup_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                      std::uint32_t iterations);

// A complete file: a fresh salt and nonce, 600,000 iterations (fewer only where tests need many
// files quickly).
Result<Bytes> seal_backup(std::string_view passphrase, std::span<const std::uint8_t> payload,
                          std::uint32_t iterations = k_backup_iterations);

// Decrypts the ciphertext of a file under `key`. Empty when read_backup_header() reads no
// header in it, when the ciphertext is not as long as the header states, or when the tag does
// not verify: no plaintext is released then.
std::optional<SecretBytes> open_backup(std::span<const std::uint8_t> file, const SecretBytes& key);
// The same on a file the caller gives up: the plain text is decrypted over the ciphertext in the
// file's own buffer, so that no second buffer of the file's size is made. When the tag does not
// verify, the buffer is wiped.
std::optional<SecretBytes> open_backup(Bytes&& file, const SecretBytes& key);

}  // namespace ombri
