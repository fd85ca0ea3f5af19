/*
 * Turns a stored provider record and its vault entry into checked credentials, and those into one
 * of the three API clients; it also runs a provider operation on the run time for a thread that
 * waits on it. read_provider_credentials parses the configuration and the secret as JSON objects
 * and takes each field from the secret before the configuration. It then requires the kind's
 * secret to be non-blank and every field to be free of control characters. build_dns_provider
 * passes the result to the constructor of the client for that kind.
 */
#include "dns/provider.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/utf8.hpp"
#include "dns/aliyun.hpp"
#include "dns/cloudflare.hpp"
#include "dns/dnspod.hpp"

namespace ombri {
namespace {

// A text that fails to parse, or that parses to something other than an object (such as "[1]" or
// "42"), gives an empty object, so later lookups find nothing instead of failing.
json::Json object_or_empty(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object())
        return json::Json::object();
    return std::move(parsed).value();
}

// The secret object's member when it is a string, else the configuration's, else empty.
std::string lookup(const json::Json& secret, const json::Json& config, const char* key)
{
    // A member that is present but is not a string, such as a number, is passed over, so the
    // configuration's value for the same key is used.
    if (auto it = secret.find(key); it != secret.end() && it->is_string())
        return it->get<std::string>();
    if (auto it = config.find(key); it != config.end() && it->is_string())
        return it->get<std::string>();
    return {};
}

std::string config_only(const json::Json& config, const char* key)
{
    if (auto it = config.find(key); it != config.end() && it->is_string())
        return it->get<std::string>();
    return {};
}

// Texts from JSON are valid UTF-8, so the Unicode trim applies.
bool is_blank(std::string_view text)
{
    // A text that is not valid UTF-8 counts as not blank, so it passes this test and goes on to
    // the control-character check.
    return !utf8::is_valid(text) ? false : utf8::trim_white_space(text).empty();
}

BackendError missing_secret(std::string_view message)
{
    return BackendError(ErrorCode::DnsProviderAuth, std::string(message));
}

constexpr std::string_view k_credential_keys[] = {"access_key_id", "access_key_secret", "api_token", "login_token",
                                                  "token_id"};

// Every credential a client is built with, checked before it can reach a request.
Result<void> check_stored_credentials(const ProviderCredentials& credentials)
{
    // Each field is named by the key is_provider_credential_key accepts, so the message points at
    // the field to fill in again. Fields the kind does not use are empty and always pass.
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"access_key_id", credentials.access_key_id},
        {"access_key_secret", credentials.access_key_secret.view()},
        {"token_id", credentials.token_id},
        {"login_token", credentials.login_token.view()},
        {"api_token", credentials.api_token.view()},
    };
    for (const auto& [key, value] : fields) {
        if (has_control_character(value))
            return unexpected(BackendError(ErrorCode::InvalidSetting,
                                           fmt::format("已保存的 DNS 服务商凭证 {} 含有控制字符，请编辑该服务商并重新填写后保存", key)));
    }
    return {};
}

}  // namespace

Result<void> DnsOperation::wait(Runtime& runtime) &&
{
    // The body is moved into the task, so the operation is used up and its body runs once. The
    // abort scope is read here, before the switch to the pool thread.
    expect_off_main_thread("a DNS provider's operation");
    // The work runs on a pool thread while this one waits: a job's cancel, which ends the
    // requests of the waiting thread, must end these as well.
    http::AbortScope* waiting = http::AbortScope::current();
    return runtime.block_on([waiting, body = std::move(m_body)]() {
        http::AbortScope carried(http::AbortScope::CarriedFrom{waiting});
        return body();
    });
}

BackendError unknown_provider_kind(std::string_view kind_text)
{
    return BackendError(ErrorCode::InvalidSetting, fmt::format("未知的 DNS 服务商类型: {}", kind_text));
}

bool is_provider_credential_key(std::string_view key)
{
    return std::find(std::begin(k_credential_keys), std::end(k_credential_keys), key) != std::end(k_credential_keys);
}

bool has_control_character(std::string_view text)
{
    // first_ascii_control covers the one-byte controls, and the loop adds C1 in its two-byte form.
    // For example, U+0085 is the bytes C2 85 and is caught, while C2 A0 (U+00A0) is not.
    if (utf8::first_ascii_control(text))
        return true;
    // U+0080..U+009F in UTF-8.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (static_cast<unsigned char>(text[i]) == 0xC2 && next >= 0x80 && next <= 0x9F)
            return true;
    }
    return false;
}

BackendError credential_with_control_character(std::string_view key)
{
    return BackendError(ErrorCode::InvalidSetting,
                        fmt::format("DNS 服务商凭证 {} 含有控制字符（如换行、制表符），请检查后重新填写", key));
}

Result<ProviderCredentials> read_provider_credentials(const ProviderRecord& record, SecretStore& vault)
{
    // A kind this version does not know (a newer version's, or a damaged row) must not be
    // tried as one of ours with credentials meant for another provider.
    if (record.unknown_kind)
        return unexpected(unknown_provider_kind(*record.unknown_kind));
    const json::Json config = object_or_empty(record.config_json);
    // A vault error ends the read before any field is looked at. An absent entry is not an error:
    // it leaves the secret object empty, so every field falls back to the configuration.
    auto stored = vault.get_secret(record.secret_ref);
    if (!stored)
        return unexpected(std::move(stored).error());
    json::Json secret = *stored ? object_or_empty((*stored)->view()) : json::Json::object();

    ProviderCredentials out;
    out.kind = record.kind;
    switch (record.kind) {
    case ProviderKind::Aliyun: {
        // For this kind only the key secret must be non-blank; an empty key id still builds a
        // client.
        SecretBytes key_secret(lookup(secret, config, "access_key_secret"));
        if (is_blank(key_secret.view()))
            return unexpected(missing_secret(
                "密钥存储中未找到阿里云 Secret（可能之前保存失败），请编辑该服务商并重新填写 Secret 后保存"));
        out.access_key_secret = std::move(key_secret);
        out.access_key_id = lookup(secret, config, "access_key_id");
        break;
    }
    case ProviderKind::Dnspod: {
        SecretBytes token(lookup(secret, config, "login_token"));
        if (is_blank(token.view()))
            return unexpected(missing_secret(
                "密钥存储中未找到 DNSPod Token（可能之前保存失败），请编辑该服务商并重新填写后保存"));
        out.login_token = std::move(token);
        // The token id is not secret: only the configuration is consulted.
        out.token_id = config_only(config, "token_id");
        break;
    }
    case ProviderKind::Cloudflare: {
        SecretBytes token(lookup(secret, config, "api_token"));
        if (is_blank(token.view()))
            return unexpected(missing_secret(
                "密钥存储中未找到 Cloudflare Token（可能之前保存失败），请编辑该服务商并重新填写后保存"));
        out.api_token = std::move(token);
        break;
    }
    }
    // Runs after the switch, so all five fields are checked for every kind.
    if (auto checked = check_stored_credentials(out); !checked)
        return unexpected(std::move(checked).error());
    return out;
}

Result<std::unique_ptr<DnsProvider>> build_dns_provider(const ProviderRecord& record, SecretStore& vault)
{
    auto credentials = read_provider_credentials(record, vault);
    if (!credentials)
        return unexpected(std::move(credentials).error());
    std::unique_ptr<DnsProvider> client;
    // The switch needs no default, because read_provider_credentials has already refused unknown
    // kinds. The kind's strings and secrets are moved out of `credentials` into the client.
    switch (credentials->kind) {
    case ProviderKind::Aliyun:
        client = std::make_unique<AliyunProvider>(std::move(credentials->access_key_id),
                                                  std::move(credentials->access_key_secret));
        break;
    case ProviderKind::Dnspod:
        client = std::make_unique<DnspodProvider>(std::move(credentials->token_id), std::move(credentials->login_token));
        break;
    case ProviderKind::Cloudflare:
        client = std::make_unique<CloudflareProvider>(std::move(credentials->api_token));
        break;
    }
    return client;
}

}  // namespace ombri
