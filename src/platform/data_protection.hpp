// Protection of secret values for the current user, in the manner of an OS data-protection
// service: protect() gives an opaque blob; unprotect() opens it again only for the same user and
// the same entropy text. It never prompts.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"

namespace ombri::platform {

// What a vault keeps about the key its values are protected under: where the key is kept and a
// check value that tells that key from any other without revealing it.
struct KeyRecord {
    std::string store;
    std::string check;

    bool operator==(const KeyRecord&) const = default;
};

// Where the key a vault records is kept, as the user is told it: in the desktop keyring, or in a
// file that only the user can read.
struct KeyPlace {
    enum class Kind { Keyring, KeyFile };
    Kind kind = Kind::Keyring;
    std::filesystem::path file;  // for KeyFile

    bool operator==(const KeyPlace&) const = default;
};

// One protected value of a vault and the entropy it was protected with.
struct ProtectedValue {
    std::string entropy;
    std::vector<std::uint8_t> blob;
};

struct VaultBinding {
    // The record to keep with the vault; none when there is nothing to record (yet).
    std::optional<KeyRecord> record;
    // Some of the values were protected anew under the vault's key and must be written back.
    bool values_changed = false;
};

class DataProtection {
public:
    virtual ~DataProtection() = default;

    // Makes protect() and unprotect() use the key of one vault: the key `recorded` names, or, for
    // a vault that records none yet, the existing key that opens its values (any value protected
    // under another existing key is protected anew in `values`). A key is made only for a vault
    // that holds no values; a key that cannot be found is an error, never replaced. A protection
    // without a key of its own (the OS's) records nothing.
    virtual Expected<VaultBinding, std::string> bind_vault(const std::optional<KeyRecord>& recorded,
                                                           std::vector<ProtectedValue>& values)
    {
        (void)recorded;
        (void)values;
        return VaultBinding{};
    }

    // Where the key `record` names is kept; none for a store this protection does not know, and
    // for a protection without a key of its own. Looks nothing up.
    virtual std::optional<KeyPlace> key_place(const KeyRecord& record) const
    {
        (void)record;
        return std::nullopt;
    }

    // Errors are the platform's own text; callers choose the user-facing message.
    virtual Expected<std::vector<std::uint8_t>, std::string> protect(std::span<const std::uint8_t> plain,
                                                                    std::string_view entropy) = 0;
    virtual Expected<SecretBytes, std::string> unprotect(std::span<const std::uint8_t> blob,
                                                         std::string_view entropy) = 0;
};

// The implementation for this platform (on Linux: a per-user master key kept in the Secret
// Service, or in a key file readable by the user alone where no Secret Service answers or the one
// that answers cannot take a new key).
std::shared_ptr<DataProtection> default_data_protection();

}  // namespace ombri::platform
