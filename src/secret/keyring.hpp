// The secret vault: secrets.bin in the data directory, a JSON object from secret name to the
// Base64 text of the value protected for the current user with the name as entropy. Every
// operation reads the whole file; every change rewrites it whole through secrets.tmp.
// Where the protection has a key of its own, the member "@master_key" (an object, so it never
// reads as a secret) records which key protects the vault, so every start opens the values with
// that key or says plainly that it is missing, and none makes a second one.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/secret_bytes.hpp"
#include "error/backend_error.hpp"
#include "platform/data_protection.hpp"

namespace ombri {

// The member that records the vault's key; no secret may take this name.
inline constexpr std::string_view k_key_record_member = "@master_key";

class SecretStore {
public:
    SecretStore(std::filesystem::path vault_path, std::shared_ptr<platform::DataProtection> protection);

    // None when the name is not in the vault (or its value is not a string). The value is
    // UTF-8 text, kept in a buffer that is wiped when it dies.
    Result<std::optional<SecretBytes>> get_secret(std::string_view name);
    // Replaces an earlier value of the same name. The name "@master_key" is refused.
    Result<void> set_secret(std::string_view name, std::string_view value);
    // An absent name succeeds without writing the file.
    Result<void> delete_secret(std::string_view name);

    // Several names from one reading of the vault, in the order given.
    Result<std::vector<std::optional<SecretBytes>>> get_secrets(const std::vector<std::string>& names);
    // Several changes in one rewrite of the file, so that all of them or none are made: a value
    // sets its name, none removes it.
    using SecretChange = std::pair<std::string, std::optional<std::string>>;
    Result<void> update_secrets(const std::vector<SecretChange>& changes);
    // The names of the secrets in the vault (the members whose value is a string), in byte order.
    Result<std::vector<std::string>> secret_names();

    // Where the key the vault records is kept; none while the vault records no key (no secret
    // was stored yet, or the protection has no key of its own). Reads the file, asks no keyring.
    Result<std::optional<platform::KeyPlace>> key_place();

    const std::filesystem::path& path() const { return m_path; }

    // A store over another vault file, such as a copy of this one, under the same protection.
    std::unique_ptr<SecretStore> for_file(std::filesystem::path other) const
    {
        return std::make_unique<SecretStore>(std::move(other), m_protection);
    }

private:
    using Members = std::map<std::string, json::Json>;

    Result<Members> load_secrets();
    Result<void> save_secrets(const Members& members);
    Result<std::optional<SecretBytes>> open_member(const Members& members, std::string_view name);
    // Binds the protection to the vault's key; true when the members changed (a new record, or
    // values protected anew under the one key) and must be saved.
    Result<bool> bind_key(Members& members);
    // bind_key, then saves the members when it changed them.
    Result<void> bind_and_save(Members& members);

    std::filesystem::path m_path;
    std::shared_ptr<platform::DataProtection> m_protection;
    // Held from the read to the end of the rewrite, so no change is lost to another; the
    // database lock may be held when this one is taken, never the other way round.
    std::mutex m_mutex;
};

// The written form: members sorted by name, one per line indented by two blanks, no line break
// after the closing brace; "{}" when empty. Fails on a name or value that is not UTF-8.
Expected<std::string, std::string> serialize_vault(const std::map<std::string, json::Json>& members);

}  // namespace ombri
