/*
 * Turns the authority's directory and account JSON into typed records and back, and builds the two
 * handles later requests rely on. fetch_directory reads the directory, checks its URLs and creates
 * one nonce pool that every transport made from it shares. The account functions all go through
 * create_or_find_account or account_at_url: each pairs the directory with a transport holding the
 * key, the shared pool and, once known, the account URL as key id. The result is held as a shared
 * const state, so the key and key id stay fixed after creation.
 */
#include "quillet/dir.hpp"

#include "common/try.hpp"
#include "log_internal.hpp"
#include "quillet/util.hpp"

namespace quillet {
namespace {

using ombri::unexpected;
using ombri::json::Record;

// Every entry, the unused ones too: none of them may lead the client to plain http.
Result<void> check_directory_urls(const ApiDirectory& directory)
{
    // Each entry pairs the field's JSON name, used in the error, with a pointer to its value.
    std::vector<std::pair<std::string_view, const std::string*>> entries = {
        {"newNonce", &directory.new_nonce},     {"newAccount", &directory.new_account},
        {"newOrder", &directory.new_order},     {"revokeCert", &directory.revoke_cert},
        {"keyChange", &directory.key_change}};
    if (directory.new_authz)
        entries.emplace_back("newAuthz", &*directory.new_authz);
    // Entries are checked in order and the first rejected URL ends the check with its error.
    for (const auto& [name, url] : entries)
        OMBRI_TRY(authority_url({}, *url, name));
    return {};
}

}  // namespace

// A Url choice returns its own text; any other kind picks Production's constant or else the
// staging one.
std::string directory_url(const DirectoryChoice& choice)
{
    if (choice.kind == DirectoryChoice::Kind::Url)
        return choice.url;
    return choice.kind == DirectoryChoice::Kind::Production ? kProductionDirectoryUrl : kStagingDirectoryUrl;
}

// Every field is optional; OMBRI_TRY returns the first field's parse error and drops the partly
// filled result.
ombri::Expected<ApiDirectoryMeta, std::string> ApiDirectoryMeta::from_json(const Json& value)
{
    auto record = OMBRI_TRY(Record::open(value, "ApiDirectoryMeta",
                                         {"termsOfService", "website", "caaIdentities", "externalAccountRequired"}));
    ApiDirectoryMeta out;
    out.terms_of_service = OMBRI_TRY(record.optional_string("termsOfService"));
    out.website = OMBRI_TRY(record.optional_string("website"));
    out.caa_identities = OMBRI_TRY(record.optional_string_list("caaIdentities"));
    out.external_account_required = OMBRI_TRY(record.optional_boolean("externalAccountRequired"));
    return out;
}

// newAuthz is optional and the other five URLs are required; a missing or mistyped one fails the
// whole directory.
ombri::Expected<ApiDirectory, std::string> ApiDirectory::from_json(const Json& value)
{
    auto record = OMBRI_TRY(Record::open(
        value, "ApiDirectory", {"newNonce", "newAccount", "newOrder", "newAuthz", "revokeCert", "keyChange", "meta"}));
    ApiDirectory out;
    out.new_nonce = OMBRI_TRY(record.string("newNonce"));
    out.new_account = OMBRI_TRY(record.string("newAccount"));
    out.new_order = OMBRI_TRY(record.string("newOrder"));
    out.new_authz = OMBRI_TRY(record.optional_string("newAuthz"));
    out.revoke_cert = OMBRI_TRY(record.string("revokeCert"));
    out.key_change = OMBRI_TRY(record.string("keyChange"));
    // meta is parsed only when the record finds it, so a directory without meta leaves out.meta at
    // its default.
    if (const Json* meta = record.find("meta"))
        out.meta = OMBRI_TRY(ApiDirectoryMeta::from_json(*meta));
    return out;
}

ombri::Expected<ApiAccount, std::string> ApiAccount::from_json(const Json& value)
{
    auto record = OMBRI_TRY(Record::open(value, "ApiAccount", {"status", "contact", "termsOfServiceAgreed", "orders"}));
    ApiAccount out;
    out.status = OMBRI_TRY(record.optional_string("status"));
    // contact is read only when the key is present at all; when it is absent, contact keeps its
    // default.
    if (record.find_raw("contact"))
        out.contact = OMBRI_TRY(record.string_list("contact"));
    out.terms_of_service_agreed = OMBRI_TRY(record.optional_boolean("termsOfServiceAgreed"));
    out.orders = OMBRI_TRY(record.optional_string("orders"));
    return out;
}

Json ApiAccount::to_json() const
{
    // contact is always written, as an empty array when there are none, while the optional fields
    // appear only when set.
    Json out = Json::object();
    if (status)
        out["status"] = *status;
    out["contact"] = Json::array();
    for (const auto& c : contact)
        out["contact"].push_back(c);
    if (terms_of_service_agreed)
        out["termsOfServiceAgreed"] = *terms_of_service_agreed;
    if (orders)
        out["orders"] = *orders;
    return out;
}

// Builds the directory in four steps: resolve the URL, fetch it, parse and check it, then open the
// nonce pool at newNonce.
Result<AcmeDirectory> fetch_directory(const DirectoryChoice& choice, const Trust& trust)
{
    std::string url = directory_url(choice);
    // A failed request or an error response comes back as a problem and is turned into the
    // returned message.
    auto response = response_to_problem(http_get(url, trust));
    if (!response)
        return fail(format_problem(response.error()));
    auto directory = OMBRI_TRY(read_json_body<ApiDirectory>(std::move(*response)));
    OMBRI_TRY(check_directory_urls(directory));
    auto pool = std::make_shared<NoncePool>(directory.new_nonce, trust);
    // The resolved URL is kept so the directory records where it came from, including for a Url
    // choice.
    return AcmeDirectory{std::move(directory), std::move(pool), std::move(url)};
}

// Posts to newAccount with the key as a JWK, since the request may come before any account URL is
// known.
Result<AcmeAccount> create_or_find_account(const AcmeDirectory& directory, AcmeTransport transport,
                                           const std::vector<std::string>& contact)
{
    ApiAccount payload;
    payload.contact = contact;
    payload.terms_of_service_agreed = true;
    auto response = OMBRI_TRY(signed_post(transport, directory.directory.new_account, payload.to_json(), JwsForm::Jwk));
    auto location = required_header(response, "location");
    if (!location)
        return fail(format_problem(location.error()));
    // The Location header, resolved against the newAccount URL, becomes the key id; a missing
    // header fails the call.
    auto key_id = OMBRI_TRY(authority_url(directory.directory.new_account, *location, "account"));
    // The message lambda runs only when a log sink is installed.
    detail::log(LogLevel::Debug, "quillet::dir", [&] { return "Key id is: " + key_id; });
    auto account = OMBRI_TRY(read_json_body<ApiAccount>(std::move(response)));
    // RFC 8555 §7.3.6: a deactivated or revoked account stays so; its key is of no further use.
    if (account.status && (*account.status == "deactivated" || *account.status == "revoked"))
        return fail(std::string(kAccountClosed) + ombri::json::dump(Json(*account.status)));
    // The key id is stored only after the status check passes, so a closed account never yields a
    // usable transport.
    transport.key_id = std::move(key_id);
    return std::make_shared<const AcmeAccountState>(
        AcmeAccountState{directory.directory, std::move(transport), std::move(account)});
}

Result<AcmeAccount> register_new_account(const AcmeDirectory& directory, const std::vector<std::string>& contact)
{
    auto key = OMBRI_TRY(create_account_key());
    // A fresh key with no key id yet; the account URL comes from the Location answer.
    return create_or_find_account(directory, AcmeTransport{std::nullopt, std::move(key), directory.pool}, contact);
}

Result<AcmeAccount> load_account_from_pem(const AcmeDirectory& directory, const std::string& pem,
                                          const std::vector<std::string>& contact)
{
    auto key = OMBRI_TRY(account_key_from_pem(pem));
    return create_or_find_account(directory, AcmeTransport{std::nullopt, std::move(key), directory.pool}, contact);
}

// Exports the key the account's transport signs with, not a copy held elsewhere.
Result<std::string> export_account_key_pem(const AcmeAccount& account)
{
    return account_key_to_pem(account->transport.key);
}

// Asks with onlyReturnExisting, so the authority looks up the key's account instead of creating
// one; only its URL is returned and the account handle is not changed.
Result<std::string> find_existing_account(const AcmeDirectory& directory, const AcmeAccount& account)
{
    const AcmeTransport transport{std::nullopt, account->transport.key.share(), directory.pool};
    Json payload = Json::object();
    payload["onlyReturnExisting"] = true;
    auto response = OMBRI_TRY(signed_post(transport, directory.directory.new_account, payload, JwsForm::Jwk));
    auto location = required_header(response, "location");
    if (!location)
        return fail(format_problem(location.error()));
    return authority_url(directory.directory.new_account, *location, "account");
}

// Makes no request: the caller vouches for key and URL, and the account record stays empty.
AcmeAccount account_at_url(const AcmeDirectory& directory, PrivateKey key, std::string key_id)
{
    return std::make_shared<const AcmeAccountState>(AcmeAccountState{
        directory.directory, AcmeTransport{std::move(key_id), std::move(key), directory.pool}, ApiAccount{}});
}

// Builds the key's public JWK and returns the text form of its thumbprint; a key with no public
// JWK fails.
Result<std::string> account_key_thumbprint(const PrivateKey& key)
{
    auto jwk = OMBRI_TRY(public_jwk(key));
    return thumbprint_text(jwk_thumbprint(jwk));
}

}  // namespace quillet
