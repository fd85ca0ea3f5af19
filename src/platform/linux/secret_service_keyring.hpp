// The master key in the Secret Service (the desktop keyring), through libsecret: connecting,
// finding the one item of the schema, and storing a new key in the default collection.
#pragma once

#include "layer/foundation.hpp"

#include <memory>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"

// libsecret's own type, declared as its header does, so that this header needs none of it.
typedef struct _SecretService SecretService;

namespace ombri::platform {

struct SecretServiceRelease {
    void operator()(SecretService* service) const;
};
using SecretServicePtr = std::unique_ptr<SecretService, SecretServiceRelease>;

// A session with the service; never prompts. The error says that none answers, and why.
Expected<SecretServicePtr, std::string> connect_secret_service();

// Finds the master key. An absent item is a value (std::nullopt); a service that does not
// answer, or an item that stays locked, is an error. A locked item is asked to unlock through the
// service's own prompt, which waits for the user: the key it holds is never replaced by another.
Expected<std::optional<SecretBytes>, std::string> secret_service_lookup(SecretService* service);

// Stores the key in the default collection; refused when that collection is locked, since the
// service would then prompt for its password.
Expected<void, std::string> secret_service_store(SecretService* service, const SecretBytes& key);

}  // namespace ombri::platform
