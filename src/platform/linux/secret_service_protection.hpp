// Data protection on Linux: AES-256-GCM under one 256-bit master key per user. A new key goes to
// the Secret Service (the desktop keyring) when one answers and takes it, otherwise (no service,
// no default collection, a locked one, a create that fails) to a key file that only the user can
// read, kept outside the data directory so that a copy of the data directory alone does
// not carry the key with it. The vault records which key protects it (its check value), so a
// start without the keyring, or with the keyring still locked, never makes a second key: the
// vault's own key is looked up in both places, a locked keyring is asked to unlock, and a key that
// cannot be found is an error.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/aes_gcm.hpp"
#include "common/expected.hpp"
#include "common/secret_bytes.hpp"
#include "platform/data_protection.hpp"

namespace ombri::platform {

// Where a protection instance may keep its master key.
enum class MasterKeyStore {
    // The Secret Service and the key file; a new key goes to the key file only when no Secret
    // Service answers or the one that answers cannot store it.
    SecretServiceThenFile,
    // The key file alone (no D-Bus traffic at all).
    KeyFileOnly,
};

// Where the master key was actually found or created.
enum class MasterKeySource { SecretService, KeyFile };

std::string_view master_key_source_name(MasterKeySource source);

// The check value recorded with a vault: the first 16 bytes of SHA-256 over a fixed label and
// the key, in lower-case hexadecimal.
std::string master_key_check(std::span<const std::uint8_t> key);

// $XDG_CONFIG_HOME/com.zuvel.brevanto/master.key, with ~/.config when XDG_CONFIG_HOME is unset
// or not absolute.
std::filesystem::path default_master_key_path();

class SecretServiceProtection final : public DataProtection {
public:
    SecretServiceProtection(MasterKeyStore store, std::filesystem::path key_file);

    Expected<VaultBinding, std::string> bind_vault(const std::optional<KeyRecord>& recorded,
                                                   std::vector<ProtectedValue>& values) override;

    // Blob: version byte, 12-byte nonce, ciphertext, 16-byte tag. The version byte and the
    // entropy text are the associated data, so neither can be changed without unprotect failing.
    // Without a bound vault, protect() binds as for a new, empty vault and unprotect() as for a
    // vault holding only this value.
    Expected<std::vector<std::uint8_t>, std::string> protect(std::span<const std::uint8_t> plain,
                                                            std::string_view entropy) override;
    Expected<SecretBytes, std::string> unprotect(std::span<const std::uint8_t> blob,
                                                 std::string_view entropy) override;

    std::optional<KeyPlace> key_place(const KeyRecord& record) const override;

    // Binds (as protect() does) if that has not happened yet and tells where the key lives.
    Expected<MasterKeySource, std::string> key_source();

    static constexpr std::uint8_t k_blob_version = 1;
    static constexpr std::size_t k_key_size = k_gcm_key_size;
    static constexpr std::size_t k_nonce_size = k_gcm_nonce_size;
    static constexpr std::size_t k_tag_size = k_gcm_tag_size;

private:
    struct Candidate;
    struct Found;

    // Every existing master key (the Secret Service's, unlocking it when it is locked, and the key
    // file's), never a new one.
    Found find_keys();
    Expected<VaultBinding, std::string> bind_locked(const std::optional<KeyRecord>& recorded,
                                                    std::vector<ProtectedValue>& values);
    // A copy of the bound key; binds as for an empty vault (protect) or for a vault holding only
    // `blob` (unprotect) when nothing is bound yet.
    Expected<SecretBytes, std::string> key_for(const ProtectedValue* blob);

    MasterKeyStore m_store;
    std::filesystem::path m_key_file;
    std::mutex m_mutex;
    // The bound key never changes once set, so spans of it stay valid for the object's lifetime.
    std::optional<SecretBytes> m_key;
    MasterKeySource m_source = MasterKeySource::KeyFile;
    std::optional<KeyRecord> m_record;
};

}  // namespace ombri::platform
