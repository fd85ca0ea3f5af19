// The ACME account of a job and the private key of its certificate: the account key is kept in
// the vault under the directory text and the contact, and reused by every later job with the
// same pair.
#pragma once

#include "layer/domain.hpp"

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
// Errors are classified with classify_account_error and "加载账户失败".
Result<quillet::AcmeAccount> load_acme_account(const quillet::AcmeDirectory& directory, const std::string& pem,
                                               std::string_view contact);

// A fresh account key, as PEM and by its thumbprint, before anything is sent with it.
struct NewAccountKey {
    std::string pem;
    std::string thumbprint;
};

// Errors are classified with classify_account_error and "账户注册失败" (the key) or
// "无法导出账户密钥" (its PEM and thumbprint).
Result<NewAccountKey> new_account_key();

// Sends newAccount with a key stored for it: registers its account, or, when an earlier
// registration with the key was taken but its answer lost, finds the account it made (RFC 8555
// section 7.3.1). Errors are classified with classify_account_error and "账户注册失败".
Result<quillet::AcmeAccount> register_acme_account(const quillet::AcmeDirectory& directory, const std::string& pem,
                                                   std::string_view contact);

// "acme_account_url:{directory}:{contact}": beside the key, the account URL that the authority
// gave for it, with the directory URL and the key's thumbprint it belongs to; before the
// authority has answered the key's registration, the mark that it is not registered yet.
std::string account_url_secret_name(std::string_view directory_text, std::string_view contact);

// Where the account of a job came from.
enum class AccountSource {
    // Its URL was kept from an earlier job; the authority has not confirmed it in this one.
    Kept,
    // The authority gave it for the stored key in this job.
    Found,
    // Registered with a new key in this job.
    Registered,
};

struct JobAccount {
    quillet::AcmeAccount account;
    AccountSource source = AccountSource::Found;
    std::string directory_text;
    std::string contact;
    // Mended once in this job already (recover_refused_account).
    bool mended = false;
};

// The account stored under the name of `directory_text` and `contact` (trimmed by the caller),
// or a new one whose key is stored under that name, marked as not registered, before its
// registration goes out; a key so marked is registered when next used. The account URL once known
// is kept in the process and in the vault beside the key, so a known account costs no request; a
// registration is used as it is, without looking the new account up again. A stored key is replaced when it
// cannot be read as a key, or when the authority has closed its account (deactivated or revoked:
// such a key can never be used again); then the key and its URL are dropped for the pair and a
// new account registered. An authority or network failure with a readable key is returned, so
// that a passing outage never throws away an account. Account errors are classified with
// classify_account_error, vault errors returned unchanged. Jobs of one directory text and contact
// take turns here: while one registers, the others wait (ending with ERR_CANCELED once `canceled`
// says so) and then use its account.
Result<JobAccount> load_or_register_account(const quillet::AcmeDirectory& directory, SecretStore& vault,
                                            std::string_view directory_text, std::string_view contact,
                                            const std::function<bool()>& canceled = {});

// True for the authority's refusal of a request signed for the account: the account does not
// exist there (the kept URL is stale, or not the key's), or the authority will not take it
// (unauthorized: it has closed the account).
bool is_refused_account_error(const quillet::Error& error);

// Which request the authority refused for the job's account.
enum class AccountRefusalAt {
    // The order's creation: the account may be one it has forgotten or closed since an earlier job.
    NewOrder,
    // A request of an order the account made in this job (a challenge's answer, a read, the
    // finalize request): it took the account then, and has closed it since.
    Order,
};

// Mends the job's account after the authority refused `refusal` (is_refused_account_error) for
// it, the same way for an account it has forgotten and one it has closed: the account is looked
// up again with its key under the same turns as load_or_register_account, which registers a new
// one in place of a closed account; a key that another job has put in place meanwhile is taken
// instead. An account is mended once a job, and at newOrder an account found or registered in
// this job is not mended at all: the refusal is then the job's error (refused_account_error).
Result<void> recover_refused_account(JobAccount& account, const quillet::AcmeDirectory& directory, SecretStore& vault,
                                     const quillet::Error& refusal, AccountRefusalAt at,
                                     const std::function<bool()>& canceled = {});

// The job's error for the authority's refusal of a request signed for its account (after the
// account was found or registered, wherever the refusal came): the account problem
// "证书颁发机构拒绝了此 ACME 账户" as classify_account_error gives it, with the refusal as detail.
BackendError refused_account_error(const quillet::Error& refusal);

// "ecc" (exactly) gives a NIST P-384 key; every other text an RSA key of 2048 bits. Errors are
// classified with "生成密钥失败". `stop` (when given) can end an RSA key's making early, with
// ERR_CANCELED and no log line.
Result<quillet::PrivateKey> create_certificate_key(std::string_view key_type,
                                                   const std::function<bool()>& stop = {});

}  // namespace ombri
