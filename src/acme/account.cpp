#include "acme/account.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "acme/authority_cache.hpp"
#include "acme/error_classification.hpp"
#include "common/json.hpp"
#include "common/main_thread.hpp"
#include "common/try.hpp"
#include "logs/logger.hpp"
#include "quillet/cert.hpp"

namespace ombri {
namespace {

// The vault's record of an account URL: which authority and key it belongs to, and the URL.
std::string account_url_record(const std::string& directory_url, const std::string& thumbprint,
                               const std::string& account_url)
{
    json::Json record = json::Json::object();
    record["directory"] = directory_url;
    record["key"] = thumbprint;
    record["account"] = account_url;
    return json::dump(record);
}

// The vault's record of a key stored before its registration went out: which authority and key
// it belongs to, and no URL yet.
std::string unregistered_record(const std::string& directory_url, const std::string& thumbprint)
{
    json::Json record = json::Json::object();
    record["directory"] = directory_url;
    record["key"] = thumbprint;
    record["registered"] = false;
    return json::dump(record);
}

// What a record of this authority and this key says: the account's URL, or that the key was
// stored for a registration whose answer never came back. Nothing for any other record.
struct KeyRecord {
    std::optional<std::string> account_url;
    bool unregistered = false;
};

KeyRecord key_record(std::string_view text, const std::string& directory_url, const std::string& thumbprint)
{
    auto record = json::parse(text);
    if (!record || !record->is_object())
        return {};
    const auto text_of = [&](const char* key) -> std::string {
        auto it = record->find(key);
        return it != record->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text_of("directory") != directory_url || text_of("key") != thumbprint)
        return {};
    const auto registered = record->find("registered");
    if (registered != record->end() && registered->is_boolean() && !registered->get<bool>())
        return {std::nullopt, true};
    std::string account_url = text_of("account");
    if (account_url.empty())
        return {};
    return {std::move(account_url), false};
}

std::string thumbprint_of(const quillet::AcmeAccount& account)
{
    return quillet::account_key_thumbprint(account->transport.key).value_or(std::string());
}

// Keeps the account's URL in the process and in the vault under `record_name`. A vault that
// cannot take it costs the next process one lookup, so that failure is only logged.
void keep_url(const quillet::AcmeDirectory& directory, const quillet::AcmeAccount& account, SecretStore& vault,
              const std::string& record_name)
{
    const std::string thumbprint = thumbprint_of(account);
    if (thumbprint.empty() || !account->transport.key_id)
        return;
    keep_account_url(directory.url, thumbprint, *account->transport.key_id);
    if (auto saved = vault.set_secret(record_name, account_url_record(directory.url, thumbprint,
                                                                       *account->transport.key_id));
        !saved)
        log_warn("ACME account URL not kept in the vault: {}", saved.error().to_text());
}

// How often a job that waits for another's registration looks at its cancel.
constexpr auto k_account_wait_slice = std::chrono::milliseconds(50);

// One lock per vault name of an account key, for the process's life: jobs that start at once on a
// fresh install would each find no key and register an account of their own, of which all but
// the last stored would be lost. The first registers; the others wait for it and take its key.
std::timed_mutex& account_lock(const std::string& name)
{
    static auto* guard = new std::mutex;
    static auto* locks = new std::map<std::string, std::timed_mutex>;
    std::lock_guard lock(*guard);
    return (*locks)[name];
}

// The turn of the jobs of one vault name; ERR_CANCELED when `canceled` says so first.
Result<std::unique_lock<std::timed_mutex>> take_turn(const std::string& name, const std::function<bool()>& canceled)
{
    expect_off_main_thread("a wait for another job's account registration");
    std::unique_lock turn(account_lock(name), std::defer_lock);
    while (!turn.try_lock_for(k_account_wait_slice))
        if (canceled && canceled())
            return unexpected(BackendError::canceled());
    return turn;
}

// The authority's answer to a newAccount request that the key's account is closed for good: the
// key refused as unauthorized, or the account given as deactivated or revoked. No request signed
// with the key can succeed again (RFC 8555, section 7.3.6).
bool is_closed_account_answer(const BackendError& error)
{
    const std::string_view text = error.detail() ? std::string_view(*error.detail()) : std::string_view();
    return text.starts_with("urn:ietf:params:acme:error:unauthorized") || text.starts_with(quillet::kAccountClosed);
}

// The account of the pair, in the pair's turn. `refused` (when given) is the thumbprint of the
// key whose kept URL the authority has just refused: that URL is forgotten and the key looked up
// again.
Result<JobAccount> account_in_turn(const quillet::AcmeDirectory& directory, SecretStore& vault,
                                   std::string_view directory_text, std::string_view contact,
                                   const std::string* refused)
{
    const std::string name = account_secret_name(directory_text, contact);
    const std::string url_name = account_url_secret_name(directory_text, contact);
    auto stored = OMBRI_TRY(vault.get_secrets({name, url_name}));
    JobAccount out{nullptr, AccountSource::Found, std::string(directory_text), std::string(contact)};
    // The key and its record go together.
    auto drop_key = [&] { return vault.update_secrets({{name, std::nullopt}, {url_name, std::nullopt}}); };
    // A registration the authority refused made no account, or none that can be used: its key
    // goes, so that the next job registers with a key of its own at once.
    auto refused_registration = [&](BackendError refusal) -> Result<JobAccount> {
        if (is_closed_account_answer(refusal))
            OMBRI_TRY(drop_key());
        return unexpected(std::move(refusal));
    };

    if (stored[0].has_value()) {
        const std::string pem(stored[0]->view());
        if (auto key = quillet::account_key_from_pem(pem)) {
            const std::string thumbprint = quillet::account_key_thumbprint(*key).value_or(std::string());
            const KeyRecord record = stored[1].has_value() && !thumbprint.empty()
                                         ? key_record(stored[1]->view(), directory.url, thumbprint)
                                         : KeyRecord{};
            std::optional<std::string> url;
            if (refused && *refused == thumbprint) {
                // Forgotten before the lookup: a lookup that fails leaves no URL behind that the
                // authority refuses.
                forget_account_url(directory.url, thumbprint);
                OMBRI_TRY(vault.delete_secret(url_name));
            } else if (!thumbprint.empty()) {
                url = kept_account_url(directory.url, thumbprint);
                if (!url && record.account_url) {
                    url = record.account_url;
                    keep_account_url(directory.url, thumbprint, *url);
                }
            }
            if (url) {
                out.account = quillet::account_at_url(directory, std::move(*key), std::move(*url));
                out.source = AccountSource::Kept;
                return out;
            }
            // A key stored for a registration whose answer never came (the process ended, the job
            // was canceled, the authority did not answer) is registered now: the authority gives
            // the account that registration made, if it made one, or makes it.
            const bool registering = record.unregistered;
            auto found = registering ? register_acme_account(directory, pem, contact)
                                     : load_acme_account(directory, pem, contact);
            if (found) {
                keep_url(directory, *found, vault, url_name);
                out.account = std::move(*found);
                out.source = registering ? AccountSource::Registered : AccountSource::Found;
                return out;
            }
            if (registering)
                return refused_registration(std::move(found).error());
            if (!is_closed_account_answer(found.error()))
                return unexpected(std::move(found).error());
            // The key and its URL go together, before the new account is registered: the next job
            // registers at once when this one cannot.
            log_warn("the authority has closed the ACME account of {}; registering a new account", name);
            forget_account_url(directory.url, thumbprint);
            OMBRI_TRY(drop_key());
        } else {
            log_warn("stored ACME account key {} cannot be read; registering a new account", name);
        }
    }

    auto fresh = OMBRI_TRY(new_account_key());
    // Stored, marked as not yet registered, before the registration goes out: an account the
    // authority makes is never left without its key, however the job ends meanwhile.
    OMBRI_TRY(vault.update_secrets(
            {{name, fresh.pem}, {url_name, unregistered_record(directory.url, fresh.thumbprint)}}));
    auto registered = register_acme_account(directory, fresh.pem, contact);
    if (!registered)
        return refused_registration(std::move(registered).error());
    keep_url(directory, *registered, vault, url_name);
    out.account = std::move(*registered);
    out.source = AccountSource::Registered;
    return out;
}

}  // namespace

std::vector<std::string> account_contact_list(std::string_view contact)
{
    if (contact.empty())
        return {};
    return {fmt::format("mailto:{}", contact)};
}

std::string account_secret_name(std::string_view directory_text, std::string_view contact)
{
    return fmt::format("acme_account:{}:{}", directory_text, contact);
}

std::string account_url_secret_name(std::string_view directory_text, std::string_view contact)
{
    return fmt::format("acme_account_url:{}:{}", directory_text, contact);
}

Result<quillet::AcmeAccount> load_acme_account(const quillet::AcmeDirectory& directory, const std::string& pem,
                                               std::string_view contact)
{
    auto account = quillet::load_account_from_pem(directory, pem, account_contact_list(contact));
    if (!account)
        return unexpected(classify_account_error(account.error().text(), "加载账户失败"));
    return std::move(account).value();
}

Result<NewAccountKey> new_account_key()
{
    auto key = quillet::create_account_key();
    if (!key)
        return unexpected(classify_account_error(key.error().text(), "账户注册失败"));
    auto pem = quillet::account_key_to_pem(*key);
    if (!pem)
        return unexpected(classify_account_error(pem.error().text(), "无法导出账户密钥"));
    auto thumbprint = quillet::account_key_thumbprint(*key);
    if (!thumbprint)
        return unexpected(classify_account_error(thumbprint.error().text(), "无法导出账户密钥"));
    return NewAccountKey{std::move(*pem), std::move(*thumbprint)};
}

Result<quillet::AcmeAccount> register_acme_account(const quillet::AcmeDirectory& directory, const std::string& pem,
                                                   std::string_view contact)
{
    auto account = quillet::load_account_from_pem(directory, pem, account_contact_list(contact));
    if (!account)
        return unexpected(classify_account_error(account.error().text(), "账户注册失败"));
    return std::move(account).value();
}

Result<JobAccount> load_or_register_account(const quillet::AcmeDirectory& directory, SecretStore& vault,
                                            std::string_view directory_text, std::string_view contact,
                                            const std::function<bool()>& canceled)
{
    auto turn = OMBRI_TRY(take_turn(account_secret_name(directory_text, contact), canceled));
    return account_in_turn(directory, vault, directory_text, contact, nullptr);
}

bool is_refused_account_error(const quillet::Error& error)
{
    const std::string& text = error.text();
    return text.starts_with("urn:ietf:params:acme:error:accountDoesNotExist") ||
           text.starts_with("urn:ietf:params:acme:error:unauthorized");
}

Result<void> recover_refused_account(JobAccount& account, const quillet::AcmeDirectory& directory, SecretStore& vault,
                                     const quillet::Error& refusal, AccountRefusalAt at,
                                     const std::function<bool()>& canceled)
{
    // The authority confirmed or made this account in this very job and refuses an order for it
    // all the same: a second key would fare no better, and each registration costs the user one of
    // the few the authority allows.
    if (account.mended || (at == AccountRefusalAt::NewOrder && account.source != AccountSource::Kept))
        return unexpected(refused_account_error(refusal));
    const std::string refused = thumbprint_of(account.account);
    auto turn = OMBRI_TRY(take_turn(account_secret_name(account.directory_text, account.contact), canceled));
    auto mended = OMBRI_TRY(account_in_turn(directory, vault, account.directory_text, account.contact, &refused));
    account = std::move(mended);
    account.mended = true;
    return {};
}

BackendError refused_account_error(const quillet::Error& refusal)
{
    // The registration or lookup worked: what the authority refuses now is the account itself.
    return classify_account_error(refusal.text(), "证书颁发机构拒绝了此 ACME 账户");
}

Result<quillet::PrivateKey> create_certificate_key(std::string_view key_type, const std::function<bool()>& stop)
{
    auto key = key_type == "ecc" ? quillet::create_p384_key() : quillet::create_rsa_key(2048, stop);
    // A search told to stop (another one found the key first) has not failed: nothing is
    // logged as an error for it.
    if (!key && stop && stop())
        return unexpected(BackendError::canceled());
    if (!key)
        return unexpected(classify_acme_error(key.error().text(), "生成密钥失败"));
    return std::move(key).value();
}

}  // namespace ombri
