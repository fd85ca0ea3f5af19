#include "backup/container.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "common/aes_gcm.hpp"
#include "common/openssl_errors.hpp"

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

std::uint64_t read_big_endian(std::span<const std::uint8_t> bytes)
{
    std::uint64_t value = 0;
    for (std::uint8_t b : bytes)
        value = (value << 8) | b;
    return value;
}

void write_big_endian(std::uint64_t value, std::span<std::uint8_t> out)
{
    for (std::size_t i = out.size(); i-- > 0; value >>= 8)
        out[i] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<BackupHeader> read_backup_header(std::span<const std::uint8_t> file)
{
    if (file.size() < k_unsized_backup_header_size || file[4] > k_backup_container_version)
        return std::nullopt;
    BackupHeader header;
    header.version = file[4];
    header.size = header.version < 2 ? k_unsized_backup_header_size : k_backup_header_size;
    if (file.size() < header.size)
        return std::nullopt;
    header.iterations = static_cast<std::uint32_t>(read_big_endian(file.subspan(5, 4)));
    std::copy_n(file.begin() + 9, k_backup_salt_size, header.salt.begin());
    std::copy_n(file.begin() + 25, k_backup_nonce_size, header.nonce.begin());
    if (header.version >= 2)
        header.stated_length = read_big_endian(file.subspan(37, 8));
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(header.size - k_backup_tag_size), k_backup_tag_size,
                header.tag.begin());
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
    if (auto checked = check_backup_passphrase(passphrase); !checked)
        return unexpected(std::move(checked).error());

    if (payload.size() > static_cast<std::size_t>(INT_MAX))
        return unexpected(BackendError(ErrorCode::Backup, "备份加密失败").with_detail("payload too large"));
    Bytes file(k_backup_header_size + payload.size());
    std::copy(k_backup_magic.begin(), k_backup_magic.end(), file.begin());
    file[4] = k_backup_container_version;
    write_big_endian(iterations, std::span(file).subspan(5, 4));
    std::uint8_t* salt = file.data() + 9;
    std::uint8_t* nonce = file.data() + 25;
    write_big_endian(payload.size(), std::span(file).subspan(37, 8));
    std::uint8_t* tag = file.data() + k_backup_header_size - k_backup_tag_size;
    if (RAND_bytes(salt, k_backup_salt_size) != 1 || RAND_bytes(nonce, k_backup_nonce_size) != 1)
        return unexpected(backup_crypto_error("随机数生成失败"));

    auto key = derive_backup_key(passphrase, std::span(salt, k_backup_salt_size), iterations);
    if (!key)
        return unexpected(std::move(key).error());

    const std::span<const std::uint8_t> associated(file.data(), k_backup_header_size - k_backup_tag_size);
    const bool sealed = gcm_seal(key->bytes(), std::span(nonce, k_backup_nonce_size), {associated}, payload,
                                 file.data() + k_backup_header_size,
                                 std::span(tag, k_backup_tag_size)) == GcmOutcome::done;
    if (!sealed)
        return unexpected(backup_crypto_error("备份加密失败"));
    return file;
}

namespace {

// Decrypts the ciphertext of `file` into `out`, which may be the ciphertext itself (the cipher
// works in place); false when the tag does not verify.
bool decrypt_backup(std::span<const std::uint8_t> file, const BackupHeader& header, std::uint8_t* out,
                    const SecretBytes& key)
{
    auto ciphertext = file.subspan(header.size);
    if (ciphertext.size() > static_cast<std::size_t>(INT_MAX) ||
        (header.stated_length && *header.stated_length != ciphertext.size()))
        return false;
    const bool opened = gcm_open(key.bytes(), header.nonce, {file.first(header.size - k_backup_tag_size)}, ciphertext,
                                 out, header.tag) == GcmOutcome::done;
    if (!opened)
        drain_openssl_errors();
    return opened;
}

}  // namespace

std::optional<SecretBytes> open_backup(std::span<const std::uint8_t> file, const SecretBytes& key)
{
    const auto header = read_backup_header(file);
    if (!header)
        return std::nullopt;
    std::vector<std::uint8_t> plain(file.size() - header->size);
    const bool opened = decrypt_backup(file, *header, plain.data(), key);
    SecretBytes result(std::move(plain));
    if (!opened)
        return std::nullopt;
    return result;
}

std::optional<SecretBytes> open_backup(Bytes&& file, const SecretBytes& key)
{
    const auto header = read_backup_header(file);
    if (!header) {
        SecretBytes wipe(std::move(file));
        return std::nullopt;
    }
    const bool opened = decrypt_backup(file, *header, file.data() + header->size, key);
    // The header goes in front of the plain text, which then fills the buffer from its start.
    file.erase(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header->size));
    SecretBytes result(std::move(file));
    if (!opened)
        return std::nullopt;
    return result;
}

}  // namespace ombri
