// Data protection on Linux: AES-256-GCM under one 256-bit master key per user. The key lives in
// the Secret Service (the desktop keyring) when one answers and its collection is open; otherwise
// in a key file that only the user can read, kept outside the data directory so that a copy of
// the data directory alone does not carry the key with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"
#include "platform/data_protection.hpp"

namespace ombri::platform {

// Where a protection instance may keep its master key.
enum class MasterKeyStore {
    // The Secret Service first; the key file when no service answers or its collection is locked.
    SecretServiceThenFile,
    // The key file alone (no D-Bus traffic at all).
    KeyFileOnly,
};

// Where the master key was actually found or created.
enum class MasterKeySource { SecretService, KeyFile };

std::string_view master_key_source_name(MasterKeySource source);

// $XDG_CONFIG_HOME/com.zuvel.brevanto/master.key, with ~/.config when XDG_CONFIG_HOME is unset
// or not absolute.
std::filesystem::path default_master_key_path();

class SecretServiceProtection final : public DataProtection {
public:
    SecretServiceProtection(MasterKeyStore store, std::filesystem::path key_file);

    // Blob: version byte, 12-byte nonce, ciphertext, 16-byte tag. The version byte and the
    // entropy text are the associated data, so neither can be changed without unprotect failing.
    Expected<std::vector<std::uint8_t>, std::string> protect(std::span<const std::uint8_t> plain,
                                                            std::string_view entropy) override;
    Expected<SecretBytes, std::string> unprotect(std::span<const std::uint8_t> blob,
                                                 std::string_view entropy) override;

    // Loads (or creates) the master key if that has not happened yet and tells where it lives.
    Expected<MasterKeySource, std::string> key_source();

    static constexpr std::uint8_t k_blob_version = 1;
    static constexpr std::size_t k_key_size = 32;
    static constexpr std::size_t k_nonce_size = 12;
    static constexpr std::size_t k_tag_size = 16;

private:
    // The key once loaded never changes, so the span stays valid for the object's lifetime.
    Expected<std::span<const std::uint8_t>, std::string> master_key();

    MasterKeyStore m_store;
    std::filesystem::path m_key_file;
    std::mutex m_mutex;
    std::optional<SecretBytes> m_key;
    MasterKeySource m_source = MasterKeySource::KeyFile;
};

}  // namespace ombri::platform
