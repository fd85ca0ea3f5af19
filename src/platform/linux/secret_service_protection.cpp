#include "platform/linux/secret_service_protection.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "common/hex.hpp"
#include "common/product.hpp"
#include "common/sha256.hpp"
#include "common/try.hpp"
#include "logs/logger.hpp"
#include "platform/linux/master_key_file.hpp"
#include "platform/linux/protected_blob.hpp"
#include "platform/linux/secret_service_keyring.hpp"
#include "platform/user_folders.hpp"

namespace ombri::platform {

std::string master_key_check(std::span<const std::uint8_t> key)
{
    static constexpr std::string_view k_label = "ombri master key check\n";
    // Fed in two pieces, so that no copy of the key is left to cleanse.
    Sha256 hash;
    hash.update(k_label);
    hash.update(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    const auto digest = hash.finish();
    if (!digest)
        return std::string();
    return to_hex(std::span(*digest).first<16>());
}

std::string_view master_key_source_name(MasterKeySource source)
{
    return source == MasterKeySource::SecretService ? "Secret Service" : "key file";
}

std::filesystem::path default_master_key_path()
{
    std::optional<std::filesystem::path> base = user_config_dir();
    if (!base) {
        // Without a usable $HOME the key still needs a place that stays the same from one start
        // to the next: the home folder of the password database, else /tmp.
        struct passwd* entry = ::getpwuid(::geteuid());
        base = std::filesystem::path(entry && entry->pw_dir ? entry->pw_dir : "/tmp") / ".config";
    }
    return *base / k_app_identifier / "master.key";
}

SecretServiceProtection::SecretServiceProtection(MasterKeyStore store, std::filesystem::path key_file)
    : m_store(store), m_key_file(std::move(key_file))
{
}

struct SecretServiceProtection::Candidate {
    SecretBytes key;
    MasterKeySource source;
    std::string check;
};

struct SecretServiceProtection::Found {
    std::vector<Candidate> keys;
    // Why a place gave no key although it may hold one; empty when it answered.
    std::string secret_service_problem;
    std::string key_file_problem;
    // The service answered and holds no key: a new key may be stored there.
    SecretServicePtr empty_service;
    // A service answered: without a key from it (locked, a failed search) it may still hold one.
    bool secret_service_answered = false;
};

SecretServiceProtection::Found SecretServiceProtection::find_keys()
{
    Found found;
    if (m_store != MasterKeyStore::KeyFileOnly) {
        auto service = connect_secret_service();
        if (!service) {
            found.secret_service_problem = service.error();
        } else if (auto key = secret_service_lookup(service->get()); !key) {
            found.secret_service_answered = true;
            found.secret_service_problem = key.error();
        } else if (*key) {
            std::string check = master_key_check((*key)->bytes());
            found.keys.push_back(Candidate{std::move(**key), MasterKeySource::SecretService, std::move(check)});
        } else {
            found.secret_service_answered = true;
            found.empty_service = std::move(*service);
        }
    }
    if (auto dir = ensure_private_directory(m_key_file.parent_path()); !dir) {
        found.key_file_problem = dir.error();
    } else if (auto key = read_key_file(m_key_file); !key) {
        found.key_file_problem = key.error();
    } else if (*key) {
        std::string check = master_key_check((*key)->bytes());
        found.keys.push_back(Candidate{std::move(**key), MasterKeySource::KeyFile, std::move(check)});
    } else {
        found.key_file_problem = m_key_file.string() + " does not exist";
    }
    return found;
}

namespace {

std::string store_name(MasterKeySource source)
{
    return source == MasterKeySource::SecretService ? "secret-service" : "key-file";
}

std::string where_keys_were_sought(const std::string& secret_service_problem, const std::string& key_file_problem,
                                   bool looked_in_secret_service)
{
    std::string text;
    if (looked_in_secret_service)
        text += secret_service_problem.empty() ? "the Secret Service holds another key or none"
                                               : "Secret Service: " + secret_service_problem;
    if (!text.empty())
        text += "; ";
    text += key_file_problem.empty() ? "the key file holds another key" : "key file: " + key_file_problem;
    return text;
}

SecretBytes copy_of(const SecretBytes& key)
{
    return SecretBytes(std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end()));
}

}  // namespace

std::optional<KeyPlace> SecretServiceProtection::key_place(const KeyRecord& record) const
{
    if (record.store == store_name(MasterKeySource::SecretService))
        return KeyPlace{KeyPlace::Kind::Keyring, {}};
    if (record.store == store_name(MasterKeySource::KeyFile))
        return KeyPlace{KeyPlace::Kind::KeyFile, m_key_file};
    return std::nullopt;
}

Expected<VaultBinding, std::string> SecretServiceProtection::bind_vault(const std::optional<KeyRecord>& recorded,
                                                                       std::vector<ProtectedValue>& values)
{
    std::lock_guard lock(m_mutex);
    return bind_locked(recorded, values);
}

Expected<VaultBinding, std::string> SecretServiceProtection::bind_locked(const std::optional<KeyRecord>& recorded,
                                                                        std::vector<ProtectedValue>& values)
{
    // Already bound to this vault: nothing to look up again.
    if (m_key && recorded && m_record == recorded)
        return VaultBinding{m_record, false};
    if (m_key && !recorded && !m_record)
        return VaultBinding{};

    Found found = find_keys();
    auto bind_to = [&](Candidate& candidate) {
        m_record = KeyRecord{store_name(candidate.source), candidate.check};
        m_source = candidate.source;
        m_key = std::move(candidate.key);
    };
    const bool looked_in_secret_service = m_store != MasterKeyStore::KeyFileOnly;

    if (recorded) {
        for (auto& candidate : found.keys) {
            if (candidate.check == recorded->check) {
                bind_to(candidate);
                return VaultBinding{m_record, false};
            }
        }
        if (!values.empty())
            return unexpected("the master key of the vault (check value " + recorded->check + ", kept in the " +
                              recorded->store + ") is not available: " +
                              where_keys_were_sought(found.secret_service_problem, found.key_file_problem,
                                                     looked_in_secret_service));
        // A record without values protects nothing: a key found or made now serves as well.
    }

    if (values.empty()) {
        if (!found.keys.empty()) {
            bind_to(found.keys.front());
            return VaultBinding{m_record, false};
        }
        // A Secret Service that answers but stays locked may hold the user's key: it is never
        // replaced by a key of our own making.
        if (found.secret_service_answered && !found.empty_service)
            return unexpected("no master key is made while the Secret Service cannot be read: " +
                              found.secret_service_problem);
        auto key = OMBRI_TRY(random_key());
        Candidate made{std::move(key), MasterKeySource::SecretService, {}};
        // A service that answers may still take no new key (no default collection, as in a
        // session that never made a login keyring; a locked one; a refused or failed create): the
        // key then goes to the key file, and the vault's record says so for later starts.
        auto stored = found.empty_service ? secret_service_store(found.empty_service.get(), made.key)
                                          : Expected<void, std::string>(unexpected(found.secret_service_problem));
        if (!stored) {
            if (found.empty_service)
                log_warn("keyring: the Secret Service takes no new key, the master key is kept in {}: {}",
                         m_key_file.string(), stored.error());
            else if (looked_in_secret_service)
                log_warn("keyring: no Secret Service answers, the master key is kept in {}: {}", m_key_file.string(),
                         stored.error());
            auto kept = OMBRI_TRY(load_or_create_key_file(m_key_file, made.key));
            made.key = std::move(kept);
            made.source = MasterKeySource::KeyFile;
        }
        made.check = master_key_check(made.key.bytes());
        bind_to(made);
        return VaultBinding{m_record, false};
    }

    // A vault from before records were kept: its key is the existing key that opens its values.
    if (found.keys.empty())
        return unexpected("no master key was found for a vault that holds values (" +
                          where_keys_were_sought(found.secret_service_problem, found.key_file_problem,
                                                 looked_in_secret_service) +
                          ")");
    std::vector<std::vector<bool>> opens(found.keys.size(), std::vector<bool>(values.size(), false));
    std::size_t best = 0;
    std::size_t best_count = 0;
    for (std::size_t k = 0; k < found.keys.size(); ++k) {
        std::size_t count = 0;
        for (std::size_t v = 0; v < values.size(); ++v) {
            opens[k][v] = open_blob(found.keys[k].key.bytes(), values[v].blob, values[v].entropy).has_value();
            count += opens[k][v] ? 1 : 0;
        }
        if (count > best_count) {
            best = k;
            best_count = count;
        }
    }
    if (best_count == 0)
        return unexpected("none of the vault's values opens with the master keys found (" +
                          where_keys_were_sought(found.secret_service_problem, found.key_file_problem,
                                                 looked_in_secret_service) +
                          ")");
    // Values left under another key by an earlier start are protected anew under this one, so
    // that from now on one key opens the whole vault.
    bool changed = false;
    std::size_t open_count = best_count;
    for (std::size_t v = 0; v < values.size(); ++v) {
        if (opens[best][v])
            continue;
        for (std::size_t k = 0; k < found.keys.size(); ++k) {
            if (!opens[k][v])
                continue;
            auto plain = open_blob(found.keys[k].key.bytes(), values[v].blob, values[v].entropy);
            if (!plain)
                break;
            auto sealed = OMBRI_TRY(seal(found.keys[best].key.bytes(), plain->bytes(), values[v].entropy));
            values[v].blob = std::move(sealed);
            changed = true;
            ++open_count;
            break;
        }
    }
    bind_to(found.keys[best]);
    if (open_count < values.size()) {
        // The key of the rest may still come (a keyring that is not answering now): the vault is
        // recorded only once every value opens, so that a later start can still take them in.
        log_warn("keyring: {} of {} protected values open with no master key found; the vault keeps no key "
                 "record until they do",
                 values.size() - open_count, values.size());
        m_record.reset();
        return VaultBinding{std::nullopt, changed};
    }
    return VaultBinding{m_record, changed};
}

Expected<SecretBytes, std::string> SecretServiceProtection::key_for(const ProtectedValue* blob)
{
    std::lock_guard lock(m_mutex);
    if (!m_key) {
        std::vector<ProtectedValue> values;
        if (blob)
            values.push_back(*blob);
        auto bound = OMBRI_TRY(bind_locked(std::nullopt, values));
    }
    return copy_of(*m_key);
}

Expected<MasterKeySource, std::string> SecretServiceProtection::key_source()
{
    auto key = OMBRI_TRY(key_for(nullptr));
    std::lock_guard lock(m_mutex);
    return m_source;
}

Expected<std::vector<std::uint8_t>, std::string> SecretServiceProtection::protect(std::span<const std::uint8_t> plain,
                                                                                 std::string_view entropy)
{
    auto key = OMBRI_TRY(key_for(nullptr));
    return seal(key.bytes(), plain, entropy);
}

Expected<SecretBytes, std::string> SecretServiceProtection::unprotect(std::span<const std::uint8_t> blob,
                                                                     std::string_view entropy)
{
    if (blob.size() < 1 + k_nonce_size + k_tag_size)
        return unexpected(std::string("protected data is too short"));
    if (blob[0] != k_blob_version)
        return unexpected("protected data has the unknown version " + std::to_string(blob[0]));
    ProtectedValue value{std::string(entropy), std::vector<std::uint8_t>(blob.begin(), blob.end())};
    auto key = OMBRI_TRY(key_for(&value));
    return open_blob(key.bytes(), blob, entropy);
}

std::shared_ptr<DataProtection> default_data_protection()
{
    // One instance per process, so the keyring is asked once.
    static const std::shared_ptr<DataProtection> instance =
        std::make_shared<SecretServiceProtection>(MasterKeyStore::SecretServiceThenFile, default_master_key_path());
    return instance;
}

}  // namespace ombri::platform
