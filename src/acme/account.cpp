#include "acme/account.hpp"

#include <fmt/format.h>

#include "acme/client.hpp"
#include "logs/logger.hpp"
#include "quillet/cert.hpp"

namespace ombri {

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

Result<quillet::AcmeAccount> load_acme_account(const quillet::AcmeDirectory& directory, const std::string& pem,
                                               std::string_view contact)
{
    auto account = quillet::load_account_from_pem(directory, pem, account_contact_list(contact));
    if (!account)
        return unexpected(classify_acme_error(account.error().text(), "加载账户失败"));
    return std::move(account).value();
}

Result<std::string> register_acme_account(const quillet::AcmeDirectory& directory, std::string_view contact)
{
    auto account = quillet::register_new_account(directory, account_contact_list(contact));
    if (!account)
        return unexpected(classify_acme_error(account.error().text(), "账户注册失败"));
    auto pem = quillet::export_account_key_pem(*account);
    if (!pem)
        return unexpected(classify_acme_error(pem.error().text(), "无法导出账户密钥"));
    return std::move(pem).value();
}

Result<quillet::AcmeAccount> load_or_register_account(const quillet::AcmeDirectory& directory, SecretStore& vault,
                                                      std::string_view directory_text, std::string_view contact)
{
    const std::string name = account_secret_name(directory_text, contact);
    auto stored = vault.get_secret(name);
    if (!stored)
        return unexpected(std::move(stored).error());

    if (stored->has_value()) {
        const std::string pem((*stored)->view());
        if (quillet::account_key_from_pem(pem))
            return load_acme_account(directory, pem, contact);
        log_warn("stored ACME account key {} cannot be read; registering a new account", name);
    }

    auto pem = register_acme_account(directory, contact);
    if (!pem)
        return unexpected(std::move(pem).error());
    // Stored before it is used, so that an account the authority now knows is never left
    // without its key.
    if (auto saved = vault.set_secret(name, *pem); !saved)
        return unexpected(std::move(saved).error());
    return load_acme_account(directory, *pem, contact);
}

Result<quillet::PrivateKey> create_certificate_key(std::string_view key_type)
{
    auto key = key_type == "ecc" ? quillet::create_p384_key() : quillet::create_rsa_key(2048);
    if (!key)
        return unexpected(classify_acme_error(key.error().text(), "生成密钥失败"));
    return std::move(key).value();
}

}  // namespace ombri
