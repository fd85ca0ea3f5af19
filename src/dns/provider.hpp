// What every DNS provider client offers the issuance flow and the provider test, and the one
// way to make a client from a stored provider record and its secret.
#pragma once

#include "layer/domain.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/main_thread.hpp"
#include "common/secret_bytes.hpp"
#include "error/backend_error.hpp"
#include "runtime/runtime.hpp"
#include "secret/keyring.hpp"
#include "storage/providers.hpp"

namespace ombri {

// One provider operation that has not run yet: it does its network work only once the run time
// drives it, and it completes exactly once. It refers to its client and to the argument texts
// it was made with; the caller keeps them alive until wait() returns.
class DnsOperation {
public:
    using Body = std::function<Result<void>()>;

    explicit DnsOperation(Body body) : m_body(std::move(body)) {}

    // Runs the operation on the run time and blocks the calling thread, which must not be one
    // of the run time's workers, until it has completed.
    Result<void> wait(Runtime& runtime) &&;
    // Runs it on the calling thread, within that thread's abort scope: for the work of one
    // operation that wraps another.
    Result<void> run_here() &&
    {
        expect_off_main_thread("a DNS provider's operation");
        return m_body();
    }

private:
    Body m_body;
};

class DnsProvider {
public:
    virtual ~DnsProvider() = default;

    // "cloudflare", "aliyun" or "dnspod": a constant of the client's class.
    virtual std::string_view provider_kind_name() const = 0;
    // `domain` is the authorization's identifier; no client reads it. `record_name` is the
    // fully qualified name of the TXT record and may end with a dot.
    virtual DnsOperation add_txt_record(std::string_view domain, std::string_view record_name,
                                        std::string_view value) = 0;
    // Succeeds also when nothing was left to delete.
    virtual DnsOperation remove_txt_record(std::string_view domain, std::string_view record_name,
                                           std::string_view value) = 0;
    // One request with the stored credentials: ERR_DNS_PROVIDER_AUTH when they are refused,
    // ERR_DNS_PROVIDER_API when the API fails, ERR_DNS_TXT_NOT_FOUND when the account holds no
    // zone.
    virtual DnsOperation test_credentials() = 0;
};

// The credentials of one provider, each exactly as stored (surrounding white space kept). The
// fields a kind does not use stay empty.
struct ProviderCredentials {
    ProviderKind kind = ProviderKind::Dnspod;
    std::string access_key_id;
    SecretBytes access_key_secret;
    std::string token_id;
    SecretBytes login_token;
    SecretBytes api_token;
};

// ERR_INVALID_SETTING "未知的 DNS 服务商类型: {}".
BackendError unknown_provider_kind(std::string_view kind_text);

// The form's credential fields: the three secret keys and the two key ids.
bool is_provider_credential_key(std::string_view key);
// True when the text holds a control character (C0, DEL or C1): a line break in a credential
// would end the request header it is sent in and start one of its own.
bool has_control_character(std::string_view text);
// ERR_INVALID_SETTING for a credential field being saved that holds a control character.
BackendError credential_with_control_character(std::string_view key);

// Refuses a row whose kind is none of the three (ERR_INVALID_SETTING), and a credential that
// holds a control character (ERR_INVALID_SETTING: such a text is never sent). Reads the record's
// configuration and its vault entry (a configuration or secret text that is
// not a JSON object counts as an empty object) and refuses, with ERR_DNS_PROVIDER_AUTH, a kind
// whose secret is missing or blank. A vault error is passed on unchanged. No network, no lock
// but the vault's own.
Result<ProviderCredentials> read_provider_credentials(const ProviderRecord& record, SecretStore& vault);

// A new client owned by the caller. The label, the enabled flag and the creation time play no
// part.
Result<std::unique_ptr<DnsProvider>> build_dns_provider(const ProviderRecord& record, SecretStore& vault);

}  // namespace ombri
