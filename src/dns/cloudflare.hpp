// The Cloudflare DNS provider over the Cloudflare API v4, authenticated by an API token: an
// answer is judged by its `success` member whatever its HTTP status.
#pragma once

#include "layer/domain.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/secret_bytes.hpp"
#include "dns/provider.hpp"

namespace ombri {

// The API's base URL (with its path /client/v4); OMBRI_CLOUDFLARE_API_BASE replaces it.
std::string cloudflare_api_base();

// The `message` texts of the answer's `errors`, those that are strings, joined by "; ".
std::string join_cloudflare_errors(const json::Json& answer);

// The error of an answer whose `success` is not true. Authentication failures (codes 1000,
// 9109, 9119 and 10000, status 401 or 403, "auth" in the messages in any letter case) are
// ERR_DNS_PROVIDER_AUTH, everything else ERR_DNS_PROVIDER_API; the joined messages are the detail.
BackendError cloudflare_failure(int status, const json::Json& answer);
// Succeeds when the answer's `success` is true, else cloudflare_failure().
Result<void> judge_cloudflare_answer(int status, const json::Json& answer);

// The `id` of the first zone in a zone listing; ERR_DNS_TXT_NOT_FOUND when there is none.
Result<std::string> cloudflare_zone_id_in(const json::Json& answer);
// The `id` of every record in a record listing whose `content` holds `value`, in listed order
// ("" for a record without a string id).
std::vector<std::string> cloudflare_txt_record_ids(const json::Json& listed, std::string_view value);

// One request: "Authorization: Bearer <token>", a compact JSON body when there is one. The
// whole answer on success.
Result<json::Json> cloudflare_request(std::string_view api_token, http::Method method, std::string_view path,
                                      const std::optional<json::Json>& body);

// The id of the first zone the API lists for the name; ERR_DNS_TXT_NOT_FOUND when there is none.
Result<std::string> cloudflare_zone_id(std::string_view api_token, std::string_view zone);

class CloudflareProvider final : public DnsProvider {
public:
    explicit CloudflareProvider(SecretBytes api_token) : m_api_token(std::move(api_token)) {}

    std::string_view provider_kind_name() const override { return "cloudflare"; }
    DnsOperation add_txt_record(std::string_view domain, std::string_view record_name,
                                std::string_view value) override;
    DnsOperation remove_txt_record(std::string_view domain, std::string_view record_name,
                                   std::string_view value) override;
    DnsOperation test_credentials() override;

private:
    SecretBytes m_api_token;
};

}  // namespace ombri
