// A backup file as the releases before the length field wrote it: container version 1, a
// 53-byte header (magic, version, iteration count, salt, nonce, tag) whose first 37 bytes are
// the associated data, and the ciphertext to the end of the file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "backup/container.hpp"
#include "common/aes_gcm.hpp"

namespace ombri::test {

inline Bytes seal_version_1(std::string_view passphrase, std::span<const std::uint8_t> payload,
                            std::uint32_t iterations = 1)
{
    Bytes file(k_unsized_backup_header_size + payload.size());
    std::copy(k_backup_magic.begin(), k_backup_magic.end(), file.begin());
    file[4] = 1;
    for (int i = 0; i < 4; ++i)
        file[5 + i] = static_cast<std::uint8_t>(iterations >> (24 - 8 * i));
    // Salt and nonce of any value; the test files need not differ from each other.
    for (std::size_t i = 9; i < 37; ++i)
        file[i] = static_cast<std::uint8_t>(i * 7);
    const std::span<const std::uint8_t> salt(file.data() + 9, k_backup_salt_size);
    auto key = derive_backup_key(passphrase, salt, iterations);
    EXPECT_TRUE(key.has_value());
    if (!key)
        return {};
    const GcmOutcome sealed = gcm_seal(key->bytes(), std::span<const std::uint8_t>(file.data() + 25, k_backup_nonce_size),
                                       {std::span<const std::uint8_t>(file.data(), 37)}, payload,
                                       file.data() + k_unsized_backup_header_size,
                                       std::span<std::uint8_t>(file.data() + 37, k_backup_tag_size));
    EXPECT_EQ(sealed, GcmOutcome::done);
    return file;
}

}  // namespace ombri::test
