#include "acme/account.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "acme/authority_cache.hpp"
#include "acme/client.hpp"
#include "common/json.hpp"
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

// The URL of a record that belongs to this authority and this key; none for any other record.
std::optional<std::string> account_url_from_record(std::string_view text, const std::string& directory_url,
                                                   const std::string& thumbprint)
{
    auto record = json::parse(text);
    if (!record || !record->is_object())
        return std::nullopt;
    const auto text_of = [&](const char* key) -> std::string {
        auto it = record->find(key);
        return it != record->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string account_url = text_of("account");
    if (text_of("directory") != directory_url || text_of("key") != thumbprint || account_url.empty())
        return std::nullopt;
    return account_url;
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
        return unexpected(classify_acme_error(account.error().text(), "加载账户失败"));
    return std::move(account).value();
}

Result<RegisteredAccount> register_acme_account(const quillet::AcmeDirectory& directory, std::string_view contact)
{
    auto account = quillet::register_new_account(directory, account_contact_list(contact));
    if (!account)
        return unexpected(classify_acme_error(account.error().text(), "账户注册失败"));
    auto pem = quillet::export_account_key_pem(*account);
    if (!pem)
        return unexpected(classify_acme_error(pem.error().text(), "无法导出账户密钥"));
    return RegisteredAccount{std::move(*account), std::move(*pem)};
}

Result<JobAccount> load_or_register_account(const quillet::AcmeDirectory& directory, SecretStore& vault,
                                            std::string_view directory_text, std::string_view contact,
                                            const std::function<bool()>& canceled)
{
    const std::string name = account_secret_name(directory_text, contact);
    const std::string url_name = account_url_secret_name(directory_text, contact);
    std::timed_mutex& once = account_lock(name);
    std::unique_lock registering(once, std::defer_lock);
    while (!registering.try_lock_for(k_account_wait_slice))
        if (canceled && canceled())
            return unexpected(BackendError::canceled());
    auto stored = vault.get_secrets({name, url_name});
    if (!stored)
        return unexpected(std::move(stored).error());
    JobAccount out{nullptr, false, std::string(directory_text), std::string(contact)};

    if ((*stored)[0].has_value()) {
        const std::string pem((*stored)[0]->view());
        if (auto key = quillet::account_key_from_pem(pem)) {
            const std::string thumbprint = quillet::account_key_thumbprint(*key).value_or(std::string());
            auto url = thumbprint.empty() ? std::nullopt : kept_account_url(directory.url, thumbprint);
            if (!url && (*stored)[1].has_value()) {
                url = account_url_from_record((*stored)[1]->view(), directory.url, thumbprint);
                if (url)
                    keep_account_url(directory.url, thumbprint, *url);
            }
            if (url) {
                out.account = quillet::account_at_url(directory, std::move(*key), std::move(*url));
                out.kept = true;
                return out;
            }
            auto account = load_acme_account(directory, pem, contact);
            if (!account)
                return unexpected(std::move(account).error());
            keep_url(directory, *account, vault, url_name);
            out.account = std::move(*account);
            return out;
        }
        log_warn("stored ACME account key {} cannot be read; registering a new account", name);
    }

    auto registered = register_acme_account(directory, contact);
    if (!registered)
        return unexpected(std::move(registered).error());
    // Stored before it is used, so that an account the authority now knows is never left
    // without its key.
    if (auto saved = vault.set_secret(name, registered->key_pem); !saved)
        return unexpected(std::move(saved).error());
    keep_url(directory, registered->account, vault, url_name);
    out.account = std::move(registered->account);
    return out;
}

bool is_stale_account_error(const quillet::Error& error)
{
    const std::string& text = error.text();
    return text.starts_with("urn:ietf:params:acme:error:accountDoesNotExist") ||
           text.starts_with("urn:ietf:params:acme:error:unauthorized");
}

Result<void> find_account_again(JobAccount& account, const quillet::AcmeDirectory& directory, SecretStore& vault)
{
    forget_account_url(directory.url, thumbprint_of(account.account));
    const std::string url_name = account_url_secret_name(account.directory_text, account.contact);
    if (auto removed = vault.delete_secret(url_name); !removed)
        return unexpected(std::move(removed).error());
    auto pem = quillet::export_account_key_pem(account.account);
    if (!pem)
        return unexpected(classify_acme_error(pem.error().text(), "加载账户失败"));
    auto found = load_acme_account(directory, *pem, account.contact);
    if (!found)
        return unexpected(std::move(found).error());
    keep_url(directory, *found, vault, url_name);
    account.account = std::move(*found);
    account.kept = false;
    return {};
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
