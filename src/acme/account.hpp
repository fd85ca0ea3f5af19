// The ACME account of a job and the private key of its certificate: the account key is kept in
// the vault under the directory text and the contact, and reused by every later job with the
// same pair.
#pragma once

#include <functional>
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

struct RegisteredAccount {
    quillet::AcmeAccount account;
    std::string key_pem;
};

// Registers an account with a fresh key and returns it with that key as PEM. Errors are
// classified with "账户注册失败" (registration) or "无法导出账户密钥" (the key's PEM).
Result<RegisteredAccount> register_acme_account(const quillet::AcmeDirectory& directory, std::string_view contact);

// "acme_account_url:{directory}:{contact}": beside the key, the account URL that the authority
// gave for it, with the directory URL and the key's thumbprint it belongs to.
std::string account_url_secret_name(std::string_view directory_text, std::string_view contact);

// The account of a job. `kept` is set when its URL was kept from an earlier job instead of
// being confirmed by the authority in this one; `find_account_again` then mends a stale URL.
struct JobAccount {
    quillet::AcmeAccount account;
    bool kept = false;
    std::string directory_text;
    std::string contact;
};

// The account stored under the name of `directory_text` and `contact` (trimmed by the caller),
// or a new one whose key is stored under that name. The account URL once known is kept in the
// process and in the vault beside the key, so a known account costs no request; a registration
// is used as it is, without looking the new account up again. A stored key is replaced only
// when it cannot be read as a key: an authority or network failure with a readable key is
// returned, so that a passing outage never throws away an account. Vault errors are returned
// unchanged. Jobs of one directory text and contact take turns here: while one registers, the
// others wait (ending with ERR_CANCELED once `canceled` says so) and then use its account.
Result<JobAccount> load_or_register_account(const quillet::AcmeDirectory& directory, SecretStore& vault,
                                            std::string_view directory_text, std::string_view contact,
                                            const std::function<bool()>& canceled = {});

// True for the authority's refusal of a kept account URL: the account no longer exists there,
// or the URL does not belong to the key.
bool is_stale_account_error(const quillet::Error& error);

// Forgets the kept URL of the job's account and looks the account up once with its key.
Result<void> find_account_again(JobAccount& account, const quillet::AcmeDirectory& directory, SecretStore& vault);

// "ecc" (exactly) gives a NIST P-384 key; every other text an RSA key of 2048 bits. Errors are
// classified with "生成密钥失败". `stop` (when given) can end an RSA key's making early, with
// ERR_CANCELED and no log line.
Result<quillet::PrivateKey> create_certificate_key(std::string_view key_type,
                                                   const std::function<bool()>& stop = {});

}  // namespace ombri
