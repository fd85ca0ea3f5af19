// The password that protects a certificate's cert.pfx. Each certificate gets its own, drawn at
// random when its first cert.pfx is built and kept in the secret vault, so that renewals keep
// it, the readme and the deployment texts can name it and a backup carries it along.
#pragma once

#include <string>
#include <string_view>

#include "cert/files.hpp"
#include "common/secret_bytes.hpp"
#include "error/backend_error.hpp"
#include "secret/keyring.hpp"

namespace ombri {

// "cert_pfx:<directory>:<domain>", the directory as "staging" or "production".
std::string pfx_password_secret_name(std::string_view domain, AcmeDirectory directory);

// The stored password of that certificate, or a new one (20 characters of letters and digits
// that cannot be mistaken for one another) that is stored before it is returned. Fails with the
// vault's error, or ERR_INTERNAL when the random source fails.
Result<SecretBytes> obtain_pfx_password(SecretStore& secrets, std::string_view domain, AcmeDirectory directory);

}  // namespace ombri
