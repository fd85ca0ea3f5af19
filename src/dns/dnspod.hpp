// The DNSPod provider: every call one HTTPS POST of a form to "/<action>", authenticated by the
// login token inside the form; every answer's `status` object tells success or failure.
#pragma once

#include "layer/domain.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/secret_bytes.hpp"
#include "dns/provider.hpp"

namespace ombri {

// Ordered by the byte order of the names, the order of the fields in the body.
using DnspodForm = std::map<std::string, std::string>;

inline constexpr std::string_view k_dnspod_user_agent = "brevanto/0.1 (maroventis)";

// The API's base URL (scheme and host, no closing "/"); OMBRI_DNSPOD_API_BASE replaces it.
std::string dnspod_api_base();

// The login token as sent: unchanged when it holds a comma, else "<token_id>,<token>" when
// the id is not empty, else the token alone.
std::string dnspod_login_token(std::string_view token_id, std::string_view login_token);

// name=value pairs, values percent-encoded (a blank as %20, never "+"), joined by "&".
std::string dnspod_form_body(const DnspodForm& form);

// The text of `status`.`code`: "" when missing or not a string.
std::string dnspod_status_code(const json::Json& answer);

// Judges the answer of `action` by `status`.`code`; the HTTP status plays no part.
Result<void> judge_dnspod_answer(const json::Json& answer, std::string_view action = {});

// What a Record.List answer leaves to remove: the `id` of every TXT record whose `value` holds
// `value`, in listed order ("" for a record without a string id); nothing for the code that
// says the name has no records, and the judged error for any other failure.
Result<std::vector<std::string>> dnspod_txt_record_ids(const json::Json& listed, std::string_view value);

// One call; the whole answer on success.
Result<json::Json> dnspod_request(std::string_view token_id, std::string_view login_token, std::string_view action,
                                  const DnspodForm& params);

class DnspodProvider final : public DnsProvider {
public:
    DnspodProvider(std::string token_id, SecretBytes login_token)
        : m_token_id(std::move(token_id)), m_login_token(std::move(login_token))
    {
    }

    std::string_view provider_kind_name() const override { return "dnspod"; }
    DnsOperation add_txt_record(std::string_view domain, std::string_view record_name,
                                std::string_view value) override;
    DnsOperation remove_txt_record(std::string_view domain, std::string_view record_name,
                                   std::string_view value) override;
    DnsOperation test_credentials() override;

private:
    // Its parts of the steps every client's add and removal take.
    struct TxtRecords;

    Result<json::Json> request(std::string_view action, const DnspodForm& params) const;
    // The Record.List answer for the name, not judged.
    Result<json::Json> list_records(const std::string& zone, const std::string& rr) const;
    bool record_already_there(const std::string& zone, const std::string& rr, std::string_view value) const;

    std::string m_token_id;
    SecretBytes m_login_token;
};

}  // namespace ombri
