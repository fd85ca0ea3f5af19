#include "platform/linux/secret_service_protection.hpp"

#include "common/os_error.hpp"
#include "common/openssl_errors.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/base64.hpp"
#include "logs/logger.hpp"

namespace ombri::platform {

namespace {

constexpr const char* k_app_id = "com.zuvel.brevanto";
constexpr const char* k_purpose_attribute = "purpose";
constexpr const char* k_purpose_value = "data-protection-master-key";

// The schema name is the application identifier, so other programs' items never match.
const SecretSchema k_schema = {
    k_app_id,
    SECRET_SCHEMA_NONE,
    {
        {k_purpose_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::string errno_text(std::string_view what, int error_number)
{
    return std::string(what) + ": " + os_error_text(error_number);
}

// Drains the whole OpenSSL error queue so a later call does not report a stale error.
std::string openssl_error_text(std::string_view what)
{
    std::string errors = drain_openssl_errors();
    return errors.empty() ? std::string(what) : std::string(what) + ": " + errors;
}

// ---- GLib / libsecret handles -------------------------------------------------------------

template <class T>
struct GObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GHashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

std::string take_error(GError* raw, std::string_view what)
{
    GErrorPtr error(raw);
    std::string text(what);
    if (error && error->message) {
        text += ": ";
        text += error->message;
    }
    return text;
}

GHashTablePtr key_attributes()
{
    GHashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(k_purpose_attribute),
                        const_cast<char*>(k_purpose_value));
    return attributes;
}

// The Secret Service holds the key as Base64 text so that keyring tools show a printable value.
Expected<SecretBytes, std::string> key_from_text(std::string_view text)
{
    auto decoded = base64_decode(text);
    if (!decoded || decoded->size() != SecretServiceProtection::k_key_size) {
        if (decoded)
            OPENSSL_cleanse(decoded->data(), decoded->size());
        return unexpected(std::string("the master key in the Secret Service is malformed"));
    }
    return SecretBytes(std::move(*decoded));
}

Expected<GObjectPtr<SecretService>, std::string> connect_secret_service()
{
    GError* error = nullptr;
    // No flag that could load or unlock anything: opening the session never prompts.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service)
        return unexpected(take_error(error, "no Secret Service answers"));
    return GObjectPtr<SecretService>(service);
}

// Finds the master key. An absent item is a value (std::nullopt); a service that does not
// answer, or an item that stays locked, is an error. A locked item is asked to unlock through the
// service's own prompt, which waits for the user: the key it holds is never replaced by another.
Expected<std::optional<SecretBytes>, std::string> secret_service_lookup(SecretService* service)
{
    GError* error = nullptr;
    auto attributes = key_attributes();
    ItemListPtr items(secret_service_search_sync(service, &k_schema, attributes.get(),
                                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                                                SECRET_SEARCH_LOAD_SECRETS),
                                                 nullptr, &error));
    if (error)
        return unexpected(take_error(error, "Secret Service search failed"));

    bool saw_locked = false;
    for (GList* node = items.get(); node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
            GList single{item, nullptr, nullptr};
            GList* unlocked_raw = nullptr;
            gint count = secret_service_unlock_sync(service, &single, nullptr, &unlocked_raw, &error);
            ItemListPtr unlocked(unlocked_raw);
            if (error) {
                log_warn("keyring: the Secret Service did not unlock the master key: {}",
                         take_error(error, "unlock failed"));
                error = nullptr;
            }
            if (count <= 0 || secret_item_get_locked(item) ||
                !secret_item_load_secret_sync(item, nullptr, &error)) {
                if (error) {
                    log_warn("keyring: cannot load the unlocked master key: {}", take_error(error, "load failed"));
                    error = nullptr;
                }
                saw_locked = true;
                continue;
            }
        }
        SecretValuePtr value(secret_item_get_secret(item));
        if (!value)
            continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        auto key = key_from_text(std::string_view(bytes, length));
        if (!key)
            return unexpected(std::move(key).error());
        return std::optional<SecretBytes>(std::move(*key));
    }
    if (saw_locked)
        return unexpected(std::string("the Secret Service collection holding the master key is locked"));
    return std::optional<SecretBytes>();
}

Expected<void, std::string> secret_service_store(SecretService* service, const SecretBytes& key)
{
    GError* error = nullptr;
    GObjectPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error)
        return unexpected(take_error(error, "cannot open the default Secret Service collection"));
    if (!collection)
        return unexpected(std::string("the Secret Service has no default collection"));
    // Creating an item in a locked collection would make the service prompt for its password.
    if (secret_collection_get_locked(collection.get()))
        return unexpected(std::string("the default Secret Service collection is locked"));

    std::string text = base64_encode(key.bytes());
    SecretValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    OPENSSL_cleanse(text.data(), text.size());

    auto attributes = key_attributes();
    GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), &k_schema, attributes.get(),
                                                        "Ombri data protection key", value.get(),
                                                        SECRET_ITEM_CREATE_NONE, nullptr, &error));
    if (error || !item)
        return unexpected(take_error(error, "cannot store the master key in the Secret Service"));
    return {};
}

// ---- key file -----------------------------------------------------------------------------

struct FileDescriptor {
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd;
};

Expected<void, std::string> ensure_private_directory(const std::filesystem::path& dir)
{
    std::error_code ec;
    if (dir.has_parent_path())
        std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return unexpected(errno_text("cannot create " + dir.string(), errno));

    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return unexpected(errno_text("cannot inspect " + dir.string(), errno));
    if (!S_ISDIR(info.st_mode))
        return unexpected(dir.string() + " is not a directory");
    if (info.st_uid != ::geteuid())
        return unexpected(dir.string() + " belongs to another user");
    if ((info.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return unexpected(errno_text("cannot restrict " + dir.string(), errno));
    return {};
}

// Reads an existing key file; std::nullopt when there is none.
Expected<std::optional<SecretBytes>, std::string> read_key_file(const std::filesystem::path& path)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) {
        if (errno == ENOENT)
            return std::optional<SecretBytes>();
        return unexpected(errno_text("cannot open " + path.string(), errno));
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return unexpected(errno_text("cannot inspect " + path.string(), errno));
    // A key planted by someone else would let them read everything protected with it.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return unexpected(path.string() + " is not a regular file of this user");
    if (static_cast<std::size_t>(info.st_size) != SecretServiceProtection::k_key_size)
        return unexpected(path.string() + " does not hold a master key");
    if ((info.st_mode & 0077) != 0 && ::fchmod(file.fd, 0600) != 0)
        return unexpected(errno_text("cannot restrict " + path.string(), errno));

    std::vector<std::uint8_t> bytes(SecretServiceProtection::k_key_size);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error_number = n < 0 ? errno : EIO;
            OPENSSL_cleanse(bytes.data(), bytes.size());
            return unexpected(errno_text("cannot read " + path.string(), error_number));
        }
        done += static_cast<std::size_t>(n);
    }
    return std::optional<SecretBytes>(SecretBytes(std::move(bytes)));
}

Expected<SecretBytes, std::string> random_key()
{
    std::vector<std::uint8_t> bytes(SecretServiceProtection::k_key_size);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return unexpected(openssl_error_text("cannot draw a random master key"));
    return SecretBytes(std::move(bytes));
}

Expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return unexpected(errno_text("cannot write " + path.string(), n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        return unexpected(errno_text("cannot flush " + path.string(), errno));
    return {};
}

// The key is written completely under a private temporary name and then linked to its final
// name; link() refuses an existing target, so of two processes racing here both end up with the
// key of whichever linked first, and no reader ever sees a half-written key.
// Writes `made` as the key file unless one exists; gives the key the file holds afterwards.
Expected<SecretBytes, std::string> load_or_create_key_file(const std::filesystem::path& path, const SecretBytes& made)
{
    if (auto dir = ensure_private_directory(path.parent_path()); !dir)
        return unexpected(std::move(dir).error());
    auto existing = read_key_file(path);
    if (!existing)
        return unexpected(std::move(existing).error());
    if (*existing)
        return std::move(**existing);

    Expected<SecretBytes, std::string> key =
        SecretBytes(std::vector<std::uint8_t>(made.bytes().begin(), made.bytes().end()));

    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    {
        FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.fd < 0)
            return unexpected(errno_text("cannot create " + temporary.string(), errno));
        if (auto written = write_all(file.fd, key->bytes(), temporary); !written) {
            ::unlink(temporary.c_str());
            return unexpected(std::move(written).error());
        }
    }
    int linked = ::link(temporary.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        if (link_errno != EEXIST)
            return unexpected(errno_text("cannot create " + path.string(), link_errno));
        auto winner = read_key_file(path);
        if (!winner)
            return unexpected(std::move(winner).error());
        if (!*winner)
            return unexpected(path.string() + " vanished while it was being created");
        return std::move(**winner);
    }
    FileDescriptor dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0)
        ::fsync(dir.fd);
    return key;
}

// ---- AES-256-GCM --------------------------------------------------------------------------

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

}  // namespace

std::string master_key_check(std::span<const std::uint8_t> key)
{
    static constexpr std::string_view k_label = "ombri master key check\n";
    std::vector<std::uint8_t> input(k_label.begin(), k_label.end());
    input.insert(input.end(), key.begin(), key.end());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) == 1;
    OPENSSL_cleanse(input.data(), input.size());
    if (!done)
        return std::string();
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string check;
    for (unsigned int i = 0; i < 16 && i < length; ++i) {
        check += k_hex[digest[i] >> 4];
        check += k_hex[digest[i] & 0xf];
    }
    return check;
}

std::string_view master_key_source_name(MasterKeySource source)
{
    return source == MasterKeySource::SecretService ? "Secret Service" : "key file";
}

std::filesystem::path default_master_key_path()
{
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            struct passwd* entry = ::getpwuid(::geteuid());
            home = entry ? entry->pw_dir : nullptr;
        }
        base = std::filesystem::path(home ? home : "/tmp") / ".config";
    }
    return base / k_app_id / "master.key";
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
    GObjectPtr<SecretService> empty_service;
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

// AES-256-GCM with the version byte and the entropy as associated data.
Expected<std::vector<std::uint8_t>, std::string> seal(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> plain, std::string_view entropy);
Expected<SecretBytes, std::string> open_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob,
                                             std::string_view entropy);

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
        auto key = random_key();
        if (!key)
            return unexpected(std::move(key).error());
        Candidate made{std::move(*key), MasterKeySource::SecretService, {}};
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
            auto kept = load_or_create_key_file(m_key_file, made.key);
            if (!kept)
                return unexpected(std::move(kept).error());
            made.key = std::move(*kept);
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
            auto sealed = seal(found.keys[best].key.bytes(), plain->bytes(), values[v].entropy);
            if (!sealed)
                return unexpected(std::move(sealed).error());
            values[v].blob = std::move(*sealed);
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
        auto bound = bind_locked(std::nullopt, values);
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    return copy_of(*m_key);
}

Expected<MasterKeySource, std::string> SecretServiceProtection::key_source()
{
    auto key = key_for(nullptr);
    if (!key)
        return unexpected(std::move(key).error());
    std::lock_guard lock(m_mutex);
    return m_source;
}

Expected<std::vector<std::uint8_t>, std::string> SecretServiceProtection::protect(std::span<const std::uint8_t> plain,
                                                                                 std::string_view entropy)
{
    auto key = key_for(nullptr);
    if (!key)
        return unexpected(std::move(key).error());
    return seal(key->bytes(), plain, entropy);
}

Expected<SecretBytes, std::string> SecretServiceProtection::unprotect(std::span<const std::uint8_t> blob,
                                                                     std::string_view entropy)
{
    if (blob.size() < 1 + k_nonce_size + k_tag_size)
        return unexpected(std::string("protected data is too short"));
    if (blob[0] != k_blob_version)
        return unexpected("protected data has the unknown version " + std::to_string(blob[0]));
    ProtectedValue value{std::string(entropy), std::vector<std::uint8_t>(blob.begin(), blob.end())};
    auto key = key_for(&value);
    if (!key)
        return unexpected(std::move(key).error());
    return open_blob(key->bytes(), blob, entropy);
}

namespace {

Expected<std::vector<std::uint8_t>, std::string> seal(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> plain, std::string_view entropy)
{
    using P = SecretServiceProtection;
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - 64 || entropy.size() > static_cast<std::size_t>(INT_MAX))
        return unexpected(std::string("data too large to protect"));

    std::vector<std::uint8_t> blob(1 + P::k_nonce_size + plain.size() + P::k_tag_size);
    blob[0] = P::k_blob_version;
    std::uint8_t* nonce = blob.data() + 1;
    std::uint8_t* cipher_text = nonce + P::k_nonce_size;
    if (RAND_bytes(nonce, static_cast<int>(P::k_nonce_size)) != 1)
        return unexpected(openssl_error_text("cannot draw a nonce"));

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(P::k_nonce_size), nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &length, blob.data(), 1) != 1 ||
        (!entropy.empty() &&
         EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(entropy.data()),
                           static_cast<int>(entropy.size())) != 1))
        return unexpected(openssl_error_text("AES-256-GCM set-up failed"));

    int written = 0;
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(context.get(), cipher_text, &length, plain.data(), static_cast<int>(plain.size())) != 1)
            return unexpected(openssl_error_text("AES-256-GCM encryption failed"));
        written = length;
    }
    if (EVP_EncryptFinal_ex(context.get(), cipher_text + written, &length) != 1 ||
        static_cast<std::size_t>(written + length) != plain.size() ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(P::k_tag_size),
                            cipher_text + plain.size()) != 1)
        return unexpected(openssl_error_text("AES-256-GCM encryption failed"));
    return blob;
}

Expected<SecretBytes, std::string> open_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob,
                                             std::string_view entropy)
{
    using P = SecretServiceProtection;
    if (blob.size() < 1 + P::k_nonce_size + P::k_tag_size)
        return unexpected(std::string("protected data is too short"));
    if (blob[0] != P::k_blob_version)
        return unexpected("protected data has the unknown version " + std::to_string(blob[0]));
    if (blob.size() > static_cast<std::size_t>(INT_MAX) || entropy.size() > static_cast<std::size_t>(INT_MAX))
        return unexpected(std::string("protected data is too large"));

    const std::uint8_t* nonce = blob.data() + 1;
    const std::uint8_t* cipher_text = nonce + P::k_nonce_size;
    std::size_t cipher_size = blob.size() - 1 - P::k_nonce_size - P::k_tag_size;
    const std::uint8_t* tag = cipher_text + cipher_size;

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(P::k_nonce_size), nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &length, blob.data(), 1) != 1 ||
        (!entropy.empty() &&
         EVP_DecryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(entropy.data()),
                           static_cast<int>(entropy.size())) != 1))
        return unexpected(openssl_error_text("AES-256-GCM set-up failed"));

    // The plain bytes are cleansed on every path, including a failed tag check.
    std::vector<std::uint8_t> plain(cipher_size);
    auto fail = [&plain](std::string text) -> Expected<SecretBytes, std::string> {
        OPENSSL_cleanse(plain.data(), plain.size());
        return unexpected(std::move(text));
    };
    int written = 0;
    if (cipher_size > 0) {
        if (EVP_DecryptUpdate(context.get(), plain.data(), &length, cipher_text, static_cast<int>(cipher_size)) != 1)
            return fail(openssl_error_text("AES-256-GCM decryption failed"));
        written = length;
    }
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(P::k_tag_size),
                            const_cast<std::uint8_t*>(tag)) != 1)
        return fail(openssl_error_text("AES-256-GCM set-up failed"));
    if (EVP_DecryptFinal_ex(context.get(), plain.data() + written, &length) != 1) {
        ERR_clear_error();
        return fail("protected data does not open: wrong key or entropy, or the data was altered");
    }
    return SecretBytes(std::move(plain));
}

}  // namespace

std::shared_ptr<DataProtection> default_data_protection()
{
    // One instance per process, so the keyring is asked once.
    static const std::shared_ptr<DataProtection> instance =
        std::make_shared<SecretServiceProtection>(MasterKeyStore::SecretServiceThenFile, default_master_key_path());
    return instance;
}

}  // namespace ombri::platform
