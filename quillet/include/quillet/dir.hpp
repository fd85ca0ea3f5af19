// The directory of the certificate authority and the account of a key.
#pragma once

#include "layer/domain.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/error.hpp"
#include "quillet/trans.hpp"

namespace quillet {

inline constexpr const char* kProductionDirectoryUrl = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char* kStagingDirectoryUrl = "https://acme-staging-v02.api.letsencrypt.org/directory";

struct DirectoryChoice {
    enum class Kind { Production, Staging, Url };
    Kind kind = Kind::Staging;
    std::string url;

    static DirectoryChoice production() { return {Kind::Production, {}}; }
    static DirectoryChoice staging() { return {Kind::Staging, {}}; }
    static DirectoryChoice custom(std::string url) { return {Kind::Url, std::move(url)}; }
};

// The URL that a choice reads: a built-in directory's, or the URL of a `Url` choice unchanged.
std::string directory_url(const DirectoryChoice& choice);

struct ApiDirectoryMeta {
    std::optional<std::string> terms_of_service;
    std::optional<std::string> website;
    std::optional<std::vector<std::string>> caa_identities;
    std::optional<bool> external_account_required;

    static ombri::Expected<ApiDirectoryMeta, std::string> from_json(const Json& value);
};

struct ApiDirectory {
    std::string new_nonce;
    std::string new_account;
    std::string new_order;
    std::optional<std::string> new_authz;
    std::string revoke_cert;
    std::string key_change;
    std::optional<ApiDirectoryMeta> meta;

    static ombri::Expected<ApiDirectory, std::string> from_json(const Json& value);
};

struct ApiAccount {
    std::optional<std::string> status;
    std::vector<std::string> contact;
    std::optional<bool> terms_of_service_agreed;
    std::optional<std::string> orders;

    static ombri::Expected<ApiAccount, std::string> from_json(const Json& value);
    Json to_json() const;
};

struct AcmeDirectory {
    ApiDirectory directory;
    std::shared_ptr<NoncePool> pool;
    // The URL the directory was read from, which names the authority.
    std::string url;
};

struct AcmeAccountState {
    ApiDirectory directory;
    AcmeTransport transport;  // its key id is always set
    ApiAccount account;
};

// Shared by the orders, authorizations and challenges made from it; the key goes with the last.
using AcmeAccount = std::shared_ptr<const AcmeAccountState>;

// The directory, read with `trust`, which every request made from it goes on with.
Result<AcmeDirectory> fetch_directory(const DirectoryChoice& choice, const Trust& trust = {});
// The start of the error of a newAccount request that the authority answered with an account it
// has closed (status "deactivated" or "revoked"), followed by the status as a JSON string: no
// request signed with that key can succeed again.
inline constexpr std::string_view kAccountClosed = "Account is closed, status ";
// Sends newAccount with the key: registers a new account, or finds the key's account. An
// account the authority gives as closed is an error (kAccountClosed).
Result<AcmeAccount> create_or_find_account(const AcmeDirectory& directory, AcmeTransport transport,
                                           const std::vector<std::string>& contact);
Result<AcmeAccount> register_new_account(const AcmeDirectory& directory, const std::vector<std::string>& contact);
Result<AcmeAccount> load_account_from_pem(const AcmeDirectory& directory, const std::string& pem,
                                          const std::vector<std::string>& contact);
Result<std::string> export_account_key_pem(const AcmeAccount& account);
// Asks the authority for the account of the account's key without registering one
// (onlyReturnExisting, RFC 8555 section 7.3.1) and gives its URL; for a key it does not know,
// the error is its problem (accountDoesNotExist).
Result<std::string> find_existing_account(const AcmeDirectory& directory, const AcmeAccount& account);

// The account of `key` at the URL an earlier lookup or registration gave, without a request.
// Its account object is empty: the authority's copy is not read.
AcmeAccount account_at_url(const AcmeDirectory& directory, PrivateKey key, std::string key_id);
// The RFC 7638 thumbprint of an account key, which names the key without revealing it.
Result<std::string> account_key_thumbprint(const PrivateKey& key);

}  // namespace quillet
