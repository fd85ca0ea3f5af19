#include "backup/container.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "common/aes_gcm.hpp"
#include "common/openssl_errors.hpp"
#include "common/try.hpp"

namespace ombri {
namespace {

BackendError backup_crypto_error(std::string message)
{
    return BackendError(ErrorCode::Backup, std::move(message)).with_detail(drain_openssl_errors("unknown error"));
}

std::size_t count_scalar_values(std::string_view text)
{
    // Every byte that does not continue a sequence starts one scalar value; invalid input cannot
    // reach here as a command's text, and counting it this way never over-counts.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

const unsigned char* bytes_of(std::span<const std::uint8_t> s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

BackupHeader read_backup_header(std::span<const std::uint8_t> file)
{
    BackupHeader header;
    header.version = file[4];
    header.iterations = (std::uint32_t(file[5]) << 24) | (std::uint32_t(file[6]) << 16) |
                        (std::uint32_t(file[7]) << 8) | std::uint32_t(file[8]);
    std::copy_n(file.begin() + 9, k_backup_salt_size, header.salt.begin());
    std::copy_n(file.begin() + 25, k_backup_nonce_size, header.nonce.begin());
    std::copy_n(file.begin() + 37, k_backup_tag_size, header.tag.begin());
    return header;
}

Result<void> check_backup_passphrase(std::string_view passphrase)
{
    if (count_scalar_values(passphrase) < k_min_backup_passphrase)
        return unexpected(
            BackendError(ErrorCode::Backup, fmt::format("备份口令至少需要 {} 位", k_min_backup_passphrase)));
    return {};
}

Result<SecretBytes> derive_backup_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                      std::uint32_t iterations)
{
    std::vector<std::uint8_t> key(32);
    // An empty pass phrase is passed as a non-null pointer with length zero.
    static const char empty = 0;
    const char* pass = passphrase.empty() ? &empty : passphrase.data();
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(passphrase.size()), bytes_of(salt), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
        SecretBytes wipe(std::move(key));
        return unexpected(backup_crypto_error("备份密钥派生失败"));
    }
    return SecretBytes(std::move(key));
}

Result<Bytes> seal_backup(std::string_view passphrase, std::span<const std::uint8_t> payload,
                          std::uint32_t iterations)
{
    OMBRI_TRY(check_backup_passphrase(passphrase));

    if (payload.size() > static_cast<std::size_t>(INT_MAX))
        return unexpected(BackendError(ErrorCode::Backup, "备份加密失败").with_detail("payload too large"));
    Bytes file(k_backup_header_size + payload.size());
    std::copy(k_backup_magic.begin(), k_backup_magic.end(), file.begin());
    file[4] = k_backup_container_version;
    file[5] = static_cast<std::uint8_t>(iterations >> 24);
    file[6] = static_cast<std::uint8_t>(iterations >> 16);
    file[7] = static_cast<std::uint8_t>(iterations >> 8);
    file[8] = static_cast<std::uint8_t>(iterations);
    std::uint8_t* salt = file.data() + 9;
    std::uint8_t* nonce = file.data() + 25;
    std::uint8_t* tag = file.data() + 37;
    if (RAND_bytes(salt, k_backup_salt_size) != 1 || RAND_bytes(nonce, k_backup_nonce_size) != 1)
        return unexpected(backup_crypto_error("随机数生成失败"));

    auto key = OMBRI_TRY(derive_backup_key(passphrase, std::span(salt, k_backup_salt_size), iterations));

    const bool sealed = gcm_seal(key.bytes(), std::span(nonce, k_backup_nonce_size),
                                 {std::span<const std::uint8_t>(file.data(), k_backup_aad_size)}, payload,
                                 file.data() + k_backup_header_size,
                                 std::span(tag, k_backup_tag_size)) == GcmOutcome::done;
    if (!sealed)
        return unexpected(backup_crypto_error("备份加密失败"));
    return file;
}

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Decrypts the ciphertext of `file` into `out`, which may be the ciphertext itself (the cipher
// works in place); false when the tag does not verify.
bool decrypt_backup(std::span<const std::uint8_t> file, std::uint8_t* out, const SecretBytes& key)
{
    const BackupHeader header = read_backup_header(file);
    auto ciphertext = file.subspan(k_backup_header_size);
    if (ciphertext.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const bool opened = gcm_open(key.bytes(), header.nonce, {file.first(k_backup_aad_size)}, ciphertext, out,
                                 header.tag) == GcmOutcome::done;
    if (!opened)
        drain_openssl_errors();
    return opened;
}

// Why a file whose tag did not verify was refused; `ciphertext_start` is the start of its
// ciphertext as it was before any decryption in place.
BackupRefusal refusal_of(std::span<const std::uint8_t> file, std::span<const std::uint8_t> ciphertext_start,
                         const SecretBytes& key, std::string_view begins_with)
{
    const auto nonce = read_backup_header(file).nonce;
    const bool key_fits = gcm_plain_text_begins_with(key.bytes(), nonce, ciphertext_start, bytes_of(begins_with));
    drain_openssl_errors();
    return key_fits ? BackupRefusal::damaged_file : BackupRefusal::key_or_file;
}

}  // namespace

OpenedBackup open_backup(std::span<const std::uint8_t> file, const SecretBytes& key, std::string_view begins_with)
{
    std::vector<std::uint8_t> plain(file.size() - k_backup_header_size);
    const bool opened = decrypt_backup(file, plain.data(), key);
    SecretBytes result(std::move(plain));
    if (!opened)
        return unexpected(refusal_of(file, file.subspan(k_backup_header_size), key, begins_with));
    return result;
}

OpenedBackup open_backup(Bytes&& file, const SecretBytes& key, std::string_view begins_with)
{
    // Decryption in place overwrites the ciphertext; the start that a refusal looks at is kept
    // aside first (it is no secret).
    const std::size_t kept = std::min(begins_with.size(), file.size() - k_backup_header_size);
    const auto ciphertext = file.begin() + static_cast<std::ptrdiff_t>(k_backup_header_size);
    const Bytes ciphertext_start(ciphertext, ciphertext + static_cast<std::ptrdiff_t>(kept));
    const bool opened = decrypt_backup(file, file.data() + k_backup_header_size, key);
    if (!opened) {
        const BackupRefusal refusal = refusal_of(file, ciphertext_start, key, begins_with);
        SecretBytes wipe(std::move(file));
        return unexpected(refusal);
    }
    // The header goes in front of the plain text, which then fills the buffer from its start.
    file.erase(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(k_backup_header_size));
    return SecretBytes(std::move(file));
}

}  // namespace ombri
