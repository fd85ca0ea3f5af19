/*
 * Gives each certificate its own cert.pfx password, kept in the secret store. obtain_pfx_password
 * looks it up under the name built by pfx_password_secret_name. Only when none is stored, or the
 * stored value is empty, does it draw one with random_password and store it before handing it
 * back.
 */
#include "cert/pfx_password.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace ombri {
namespace {

// No 0/O, 1/l/I: the password is read off the readme and typed into the IIS import dialog.
constexpr std::string_view k_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
constexpr std::size_t k_password_length = 20;

Result<SecretBytes> random_password()
{
    std::string password;
    password.reserve(k_password_length);
    // Bytes at or above the largest multiple of the alphabet's size are thrown away, so every
    // character is equally likely.
    const unsigned limit = 256 - 256 % k_alphabet.size();
    // With the 57 characters of the alphabet the limit is 256 - 28 = 228, so bytes 228 to 255 are
    // skipped; a batch of 32 may fill too few characters, and the loop draws another.
    while (password.size() < k_password_length) {
        std::array<unsigned char, 32> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            unsigned long code = ERR_get_error();
            std::array<char, 256> text{};
            ERR_error_string_n(code, text.data(), text.size());
            return unexpected(BackendError::internal(std::string("random bytes failed: ") + text.data()));
        }
        for (unsigned char b : bytes) {
            // The second test stops at 20 characters even in the middle of a batch; byte 60 gives
            // 60 % 57 = 3, which is 'D'.
            if (b < limit && password.size() < k_password_length)
                password.push_back(k_alphabet[b % k_alphabet.size()]);
        }
        // The random bytes and, below, the plain copy are wiped once used.
        bytes.fill(0);
    }
    SecretBytes out{std::string_view(password)};
    std::fill(password.begin(), password.end(), '\0');
    return out;
}

}  // namespace

std::string pfx_password_secret_name(std::string_view domain, AcmeDirectory directory)
{
    std::string name = "cert_pfx:";
    name += directory == AcmeDirectory::production ? "production" : "staging";
    name += ':';
    name += domain;
    return name;
}

Result<SecretBytes> obtain_pfx_password(SecretStore& secrets, std::string_view domain, AcmeDirectory directory)
{
    const std::string name = pfx_password_secret_name(domain, directory);
    auto stored = secrets.get_secret(name);
    if (!stored)
        return unexpected(std::move(stored).error());
    // An empty stored value counts as none, so a fresh password replaces it.
    if (*stored && !(*stored)->empty())
        return std::move(**stored);
    auto fresh = random_password();
    if (!fresh)
        return fresh;
    // When storing fails the fresh password is not returned.
    if (auto saved = secrets.set_secret(name, fresh->view()); !saved)
        return unexpected(std::move(saved).error());
    return fresh;
}

}  // namespace ombri
