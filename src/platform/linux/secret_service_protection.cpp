#include "platform/linux/secret_service_protection.hpp"

#include "common/openssl_errors.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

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
    return std::string(what) + ": " + std::strerror(error_number) + " (os error " + std::to_string(error_number) + ")";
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
// answer, or an item that is locked, is an error, which sends the caller to the key file.
Expected<std::optional<SecretBytes>, std::string> secret_service_lookup(SecretService* service)
{
    GError* error = nullptr;
    auto attributes = key_attributes();
    // Without SECRET_SEARCH_UNLOCK the search never asks to unlock; locked items come back
    // without their secret.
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
            saw_locked = true;
            continue;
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
Expected<SecretBytes, std::string> load_or_create_key_file(const std::filesystem::path& path)
{
    if (auto dir = ensure_private_directory(path.parent_path()); !dir)
        return unexpected(std::move(dir).error());
    auto existing = read_key_file(path);
    if (!existing)
        return unexpected(std::move(existing).error());
    if (*existing)
        return std::move(**existing);

    auto key = random_key();
    if (!key)
        return key;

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

Expected<std::span<const std::uint8_t>, std::string> SecretServiceProtection::master_key()
{
    std::lock_guard lock(m_mutex);
    if (m_key)
        return m_key->bytes();

    // A failure is not remembered: the next call tries again (the keyring may have been
    // unlocked or the disk freed in between).
    auto from_file = [&]() -> Expected<std::span<const std::uint8_t>, std::string> {
        auto key = load_or_create_key_file(m_key_file);
        if (!key)
            return unexpected(std::move(key).error());
        m_key = std::move(*key);
        m_source = MasterKeySource::KeyFile;
        return m_key->bytes();
    };

    if (m_store == MasterKeyStore::KeyFileOnly)
        return from_file();

    auto service = connect_secret_service();
    if (!service) {
        log_warn("keyring: Secret Service unavailable, master key kept in {}: {}", m_key_file.string(),
                 service.error());
        return from_file();
    }
    auto found = secret_service_lookup(service->get());
    if (!found) {
        log_warn("keyring: Secret Service unusable, master key kept in {}: {}", m_key_file.string(), found.error());
        return from_file();
    }
    if (*found) {
        m_key = std::move(**found);
        m_source = MasterKeySource::SecretService;
        return m_key->bytes();
    }

    // A key file made while no Secret Service answered stays in use: values protected under it
    // would not open with a new key.
    auto existing = read_key_file(m_key_file);
    if (existing && *existing) {
        m_key = std::move(**existing);
        m_source = MasterKeySource::KeyFile;
        return m_key->bytes();
    }

    auto key = random_key();
    if (!key)
        return unexpected(std::move(key).error());
    if (auto stored = secret_service_store(service->get(), *key); !stored) {
        log_warn("keyring: cannot keep the master key in the Secret Service, using {}: {}", m_key_file.string(),
                 stored.error());
        return from_file();
    }
    m_key = std::move(*key);
    m_source = MasterKeySource::SecretService;
    return m_key->bytes();
}

Expected<MasterKeySource, std::string> SecretServiceProtection::key_source()
{
    auto key = master_key();
    if (!key)
        return unexpected(std::move(key).error());
    std::lock_guard lock(m_mutex);
    return m_source;
}

Expected<std::vector<std::uint8_t>, std::string> SecretServiceProtection::protect(std::span<const std::uint8_t> plain,
                                                                                 std::string_view entropy)
{
    auto key = master_key();
    if (!key)
        return unexpected(std::move(key).error());
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - 64 || entropy.size() > static_cast<std::size_t>(INT_MAX))
        return unexpected(std::string("data too large to protect"));

    std::vector<std::uint8_t> blob(1 + k_nonce_size + plain.size() + k_tag_size);
    blob[0] = k_blob_version;
    std::uint8_t* nonce = blob.data() + 1;
    std::uint8_t* cipher_text = nonce + k_nonce_size;
    if (RAND_bytes(nonce, static_cast<int>(k_nonce_size)) != 1)
        return unexpected(openssl_error_text("cannot draw a nonce"));

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(k_nonce_size), nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key->data(), nonce) != 1 ||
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
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(k_tag_size),
                            cipher_text + plain.size()) != 1)
        return unexpected(openssl_error_text("AES-256-GCM encryption failed"));
    return blob;
}

Expected<SecretBytes, std::string> SecretServiceProtection::unprotect(std::span<const std::uint8_t> blob,
                                                                     std::string_view entropy)
{
    if (blob.size() < 1 + k_nonce_size + k_tag_size)
        return unexpected(std::string("protected data is too short"));
    if (blob[0] != k_blob_version)
        return unexpected("protected data has the unknown version " + std::to_string(blob[0]));
    if (blob.size() > static_cast<std::size_t>(INT_MAX) || entropy.size() > static_cast<std::size_t>(INT_MAX))
        return unexpected(std::string("protected data is too large"));
    auto key = master_key();
    if (!key)
        return unexpected(std::move(key).error());

    const std::uint8_t* nonce = blob.data() + 1;
    const std::uint8_t* cipher_text = nonce + k_nonce_size;
    std::size_t cipher_size = blob.size() - 1 - k_nonce_size - k_tag_size;
    const std::uint8_t* tag = cipher_text + cipher_size;

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(k_nonce_size), nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key->data(), nonce) != 1 ||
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
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(k_tag_size),
                            const_cast<std::uint8_t*>(tag)) != 1)
        return fail(openssl_error_text("AES-256-GCM set-up failed"));
    if (EVP_DecryptFinal_ex(context.get(), plain.data() + written, &length) != 1) {
        ERR_clear_error();
        return fail("protected data does not open: wrong key or entropy, or the data was altered");
    }
    return SecretBytes(std::move(plain));
}

std::shared_ptr<DataProtection> default_data_protection()
{
    // One instance per process, so the keyring is asked once.
    static const std::shared_ptr<DataProtection> instance =
        std::make_shared<SecretServiceProtection>(MasterKeyStore::SecretServiceThenFile, default_master_key_path());
    return instance;
}

}  // namespace ombri::platform
