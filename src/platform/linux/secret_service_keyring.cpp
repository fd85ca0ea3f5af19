/*
 * Reads and stores the data-protection master key in the desktop keyring through libsecret's
 * blocking calls, which is why every entry point first checks that it is off the main thread.
 * connect_secret_service opens the session that secret_service_lookup and secret_service_store
 * then take. Both match items by a schema named after the application and by one purpose
 * attribute, built the same way by key_attributes, so a stored key is found again by the next
 * lookup. The key travels as Base64 text and must decode to exactly k_key_size bytes. GError
 * values are owned and turned into message text by take_error.
 */
#include "platform/linux/secret_service_keyring.hpp"

#include <string_view>

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include "common/base64.hpp"
#include "common/main_thread.hpp"
#include "common/product.hpp"
#include "common/try.hpp"
#include "logs/logger.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "platform/linux/secret_service_protection.hpp"

namespace ombri::platform {

namespace {

// Search and create use the same single attribute pair, so a search matches only items created by
// secret_service_store.
constexpr const char* k_purpose_attribute = "purpose";
constexpr const char* k_purpose_value = "data-protection-master-key";

// The schema name is the application identifier, so other programs' items never match.
const SecretSchema k_schema = {
    k_app_identifier.data(),
    SECRET_SCHEMA_NONE,
    {
        {k_purpose_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

using SecretValuePtr = GlibPtr<SecretValue, secret_value_unref>;

// Takes ownership of raw, which may be null; then the text is `what` alone, else for example
// "unlock failed: <GLib message>".
std::string take_error(GError* raw, std::string_view what)
{
    ErrorPtr error(raw);
    std::string text(what);
    if (error && error->message) {
        text += ": ";
        text += error->message;
    }
    return text;
}

HashTablePtr key_attributes()
{
    // The table has no destroy functions, so it never frees the static strings; the casts only
    // satisfy the non-const GLib signature.
    HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(k_purpose_attribute),
                        const_cast<char*>(k_purpose_value));
    return attributes;
}

// The Secret Service holds the key as Base64 text so that keyring tools show a printable value.
Expected<SecretBytes, std::string> key_from_text(std::string_view text)
{
    // A decode failure and a wrong length give the same error; a decoded buffer of the wrong
    // length is cleansed before it is dropped.
    auto decoded = base64_decode(text);
    if (!decoded || decoded->size() != SecretServiceProtection::k_key_size) {
        if (decoded)
            OPENSSL_cleanse(decoded->data(), decoded->size());
        return unexpected(std::string("the master key in the Secret Service is malformed"));
    }
    return SecretBytes(std::move(*decoded));
}

}  // namespace

void SecretServiceRelease::operator()(SecretService* service) const
{
    g_object_unref(service);
}

Expected<SecretServicePtr, std::string> connect_secret_service()
{
    expect_off_main_thread("a Secret Service call");
    GError* error = nullptr;
    // No flag that could load or unlock anything: opening the session never prompts.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service)
        return unexpected(take_error(error, "no Secret Service answers"));
    return SecretServicePtr(service);
}

Expected<std::optional<SecretBytes>, std::string> secret_service_lookup(SecretService* service)
{
    // Each call waits on the session bus for the keyring to answer.
    expect_off_main_thread("a Secret Service call");
    GError* error = nullptr;
    auto attributes = key_attributes();
    ItemListPtr items(secret_service_search_sync(service, &k_schema, attributes.get(),
                                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                                                SECRET_SEARCH_LOAD_SECRETS),
                                                 nullptr, &error));
    // Tested through error rather than the list, since an empty result is also a null GList.
    if (error)
        return unexpected(take_error(error, "Secret Service search failed"));

    bool saw_locked = false;
    for (GList* node = items.get(); node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
            // A one-node list on the stack hands only this item to unlock; it is not freed, since
            // ItemListPtr wraps only the returned list.
            GList single{item, nullptr, nullptr};
            GList* unlocked_raw = nullptr;
            gint count = secret_service_unlock_sync(service, &single, nullptr, &unlocked_raw, &error);
            ItemListPtr unlocked(unlocked_raw);
            // The error is cleared after logging because GLib requires a null GError before it is
            // passed to the next call.
            if (error) {
                log_warn("keyring: the Secret Service did not unlock the master key: {}",
                         take_error(error, "unlock failed"));
                error = nullptr;
            }
            // The secret is loaded again because the search loaded secrets only for items that
            // were unlocked at that moment.
            if (count <= 0 || secret_item_get_locked(item) ||
                !secret_item_load_secret_sync(item, nullptr, &error)) {
                if (error) {
                    log_warn("keyring: cannot load the unlocked master key: {}", take_error(error, "load failed"));
                    error = nullptr;
                }
                // A still-locked item is skipped, so a later readable item can still supply the
                // key.
                saw_locked = true;
                continue;
            }
        }
        // A null value means no secret was loaded for this item, so the search moves on.
        SecretValuePtr value(secret_item_get_secret(item));
        if (!value)
            continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // A malformed secret ends the lookup with an error instead of trying the remaining items.
        auto key = OMBRI_TRY(key_from_text(std::string_view(bytes, length)));
        return std::optional<SecretBytes>(std::move(key));
    }
    // Locked is reported only when no item gave a key; no items at all gives an empty optional.
    if (saw_locked)
        return unexpected(std::string("the Secret Service collection holding the master key is locked"));
    return std::optional<SecretBytes>();
}

Expected<void, std::string> secret_service_store(SecretService* service, const SecretBytes& key)
{
    expect_off_main_thread("a Secret Service call");
    GError* error = nullptr;
    ObjectPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error)
        return unexpected(take_error(error, "cannot open the default Secret Service collection"));
    // A null collection with no error means no collection carries the default alias.
    if (!collection)
        return unexpected(std::string("the Secret Service has no default collection"));
    // Creating an item in a locked collection would make the service prompt for its password.
    if (secret_collection_get_locked(collection.get()))
        return unexpected(std::string("the default Secret Service collection is locked"));

    std::string text = base64_encode(key.bytes());
    SecretValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    // The local Base64 text is cleansed as soon as the SecretValue has been built from it.
    OPENSSL_cleanse(text.data(), text.size());

    auto attributes = key_attributes();
    ObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), &k_schema, attributes.get(),
                                                        "Ombri data protection key", value.get(),
                                                        SECRET_ITEM_CREATE_NONE, nullptr, &error));
    if (error || !item)
        return unexpected(take_error(error, "cannot store the master key in the Secret Service"));
    return {};
}

}  // namespace ombri::platform
