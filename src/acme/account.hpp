// The ACME account of a job and the private key of its certificate: the account key is kept in
// the vault under the directory text and the contact, and reused by every later job with the
// same pair.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error/backend_error.hpp"
#include "quillet/akey.hpp"
#include "quillet/dir.hpp"
#include "secret/keyring.hpp"

namespace ombri {

// "mailto:" and the contact; no contact at all for the empty text, since an address without
// a mailbox is no contact and an authority may refuse it.
std::vector<std::string> account_contact_list(std::string_view contact);

// "acme_account:{directory}:{contact}"; the caller trims the contact.
std::string account_secret_name(std::string_view directory_text, std::string_view contact);

// Sends newAccount with the stored key; the authority answers a known key with its account.
// Errors are classified with "加载账户失败".
Result<quillet::AcmeAccount> load_acme_account(const quillet::AcmeDirectory& directory, const std::string& pem,
                                               std::string_view contact);

// Registers an account with a fresh key and returns that key as PEM. Errors are classified
// with "账户注册失败" (registration) or "无法导出账户密钥" (the key's PEM).
Result<std::string> register_acme_account(const quillet::AcmeDirectory& directory, std::string_view contact);

// The account stored under the name of `directory_text` and `contact` (trimmed by the caller),
// or a new one whose key is stored under that name. A stored key is replaced only when it
// cannot be read as a key: an authority or network failure with a readable key is returned, so
// that a passing outage never throws away an account. Vault errors are returned unchanged.
Result<quillet::AcmeAccount> load_or_register_account(const quillet::AcmeDirectory& directory, SecretStore& vault,
                                                      std::string_view directory_text, std::string_view contact);

// "ecc" (exactly) gives a NIST P-384 key; every other text an RSA key of 2048 bits. Errors are
// classified with "生成密钥失败".
Result<quillet::PrivateKey> create_certificate_key(std::string_view key_type);

}  // namespace ombri
