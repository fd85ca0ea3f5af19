// The Aliyun DNS provider over the RPC-style API of version 2015-01-09: every call one HTTPS GET
// whose query carries the action, its parameters, the common parameters and an HMAC-SHA1
// signature (signature version 1.0) over all of them.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/secret_bytes.hpp"
#include "common/time_format.hpp"
#include "dns/provider.hpp"

namespace ombri {

// Ordered by the byte order of the names, as the signature and the query need them.
using AliyunParams = std::map<std::string, std::string>;

// The API's base URL (scheme, host and the path "/"); OMBRI_ALIYUN_API_BASE replaces it.
std::string aliyun_api_base();

// The UTC time in whole seconds: "2024-05-01T08:00:00Z".
std::string aliyun_timestamp(SystemTime now);

// name=value pairs, both percent-encoded, in map order, joined by "&".
std::string aliyun_canonical_query(const AliyunParams& params);
// "GET&%2F&" and the percent-encoded canonical query.
std::string aliyun_string_to_sign(const AliyunParams& params);
// Base64 of HMAC-SHA1 over the string to sign, keyed with the secret followed by "&".
std::string aliyun_signature(std::string_view access_key_secret, const AliyunParams& params);

// Judges an answer: a non-empty `Code` fails whatever the status; else 2xx succeeds.
Result<void> judge_aliyun_answer(int status, const json::Json& answer);

// The `RecordId` of every record in a DescribeDomainRecords answer whose `Value` holds `value`,
// in listed order ("" for a record without a string id).
std::vector<std::string> aliyun_txt_record_ids(const json::Json& listed, std::string_view value);

// The `TotalCount` of a listing when it is an integer.
std::optional<std::int64_t> aliyun_total_count(const json::Json& listed);

// The largest page DescribeDomainRecords gives, and how many of them a removal or the look for
// an identical record reads at most.
inline constexpr int k_aliyun_page_size = 500;
inline constexpr int k_aliyun_max_pages = 20;

// One signed call; the whole answer on success.
Result<json::Json> aliyun_request(std::string_view access_key_id, std::string_view access_key_secret,
                                  std::string_view action, const AliyunParams& params);

class AliyunProvider final : public DnsProvider {
public:
    AliyunProvider(std::string access_key_id, SecretBytes access_key_secret)
        : m_access_key_id(std::move(access_key_id)), m_access_key_secret(std::move(access_key_secret))
    {
    }

    std::string_view provider_kind_name() const override { return "aliyun"; }
    DnsOperation add_txt_record(std::string_view domain, std::string_view record_name,
                                std::string_view value) override;
    DnsOperation remove_txt_record(std::string_view domain, std::string_view record_name,
                                   std::string_view value) override;
    DnsOperation test_credentials() override;

private:
    // Its parts of the steps every client's add and removal take.
    struct TxtRecords;

    Result<json::Json> request(std::string_view action, const AliyunParams& params) const;
    // One page (from 1) of the TXT records whose host holds `rr`.
    Result<json::Json> list_records(const std::string& zone, const std::string& rr, int page) const;
    // Hands each page of that listing, in order, to `visit` until it returns true, the listing
    // ends, or the page bound is reached.
    Result<void> visit_record_pages(const std::string& zone, const std::string& rr,
                                    const std::function<bool(const json::Json&)>& visit) const;
    Result<std::vector<std::string>> matching_record_ids(const std::string& zone, const std::string& rr,
                                                         std::string_view value) const;
    bool record_already_there(const std::string& zone, const std::string& rr, std::string_view value) const;

    std::string m_access_key_id;
    SecretBytes m_access_key_secret;
};

}  // namespace ombri
