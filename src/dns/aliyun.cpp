/*
 * Places and removes the TXT records of DNS-01 challenges through Aliyun's DNS API. Every call is
 * a signed GET: the common parameters, the action's own ones and an HMAC-SHA1 signature over their
 * canonical form all travel in the query. aliyun_exchange builds and sends one call.
 * aliyun_request and AliyunProvider::request also judge the answer, turning a non-empty `Code` or
 * a non-2xx status into a BackendError. Record listings are paged by visit_record_pages, which
 * matching_record_ids and record_already_there drive with their own visitors. The nested
 * TxtRecords adapter supplies the steps that the generic add and remove procedures call, with the
 * provider as its client.
 */
#include "dns/aliyun.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/http_client.hpp"
#include "common/uuid.hpp"
#include "dns/client_support.hpp"
#include "dns/names.hpp"
#include "dns/txt_records.hpp"

namespace ombri {
namespace {

// The address aliyun_api_base hands to provider_base_url together with the variable name there.
constexpr std::string_view k_real_endpoint = "https://alidns.aliyuncs.com/";
constexpr std::string_view k_unknown_message = "未知错误";

// Handed to exchange_with_provider for calls that fail to connect or whose answer cannot be
// parsed.
const ProviderFailureTexts k_texts{"无法连接阿里云 DNS 服务", "解析阿里云响应失败"};

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// Used both for codes that name a missing domain and by test_credentials for an account with no
// domains.
BackendError zone_not_found()
{
    return BackendError(ErrorCode::DnsTxtNotFound, "阿里云账户下找不到该域名");
}

// The error for a non-empty `Code`, by the first rule that matches.
BackendError code_failure(const std::string& code, std::string message)
{
    // An unknown or disabled key id ("InvalidAccessKeyId.NotFound", ".Inactive") says nothing
    // about the secret: only a signature that does not match blames it.
    if (contains(code, "InvalidAccessKeyId"))
        return BackendError(ErrorCode::DnsProviderAuth,
                            "阿里云认证失败：AccessKey ID 不存在或已禁用（请在阿里云 RAM 访问控制中核对 AccessKey ID 并完整复制）")
            .with_detail(std::move(message));
    if (contains(code, "SignatureDoesNotMatch"))
        return BackendError(ErrorCode::DnsProviderAuth,
                            "阿里云认证失败：AccessKey Secret 不正确（Secret 仅在创建密钥时显示一次，请重新创建密钥并完整复制 "
                            "ID 和 Secret）")
            .with_detail(std::move(message));
    if (contains(code, "Forbidden"))
        return BackendError(ErrorCode::DnsProviderAuth,
                            "阿里云密钥有效，但账号没有 DNS 管理权限（RAM 子账号需授权 AliyunDNSFullAccess）")
            .with_detail(std::move(message));
    // The API names a domain missing from the account in several ways, depending on the action
    // and on whether the domain is held by another account.
    if (contains(code, "DomainNotExist") || contains(code, "InvalidDomainName.NoExist") ||
        contains(code, "IncorrectDomainUser"))
        return zone_not_found().with_detail(std::move(message));
    return BackendError(ErrorCode::DnsProviderApi, "阿里云 API 错误: " + code).with_detail(std::move(message));
}

}  // namespace

std::string aliyun_api_base()
{
    return provider_base_url("OMBRI_ALIYUN_API_BASE", k_real_endpoint);
}

// The instant is floored to whole seconds so no fraction appears. A trailing "+00:00" is replaced
// by "Z", and any other ending is left as it is.
std::string aliyun_timestamp(SystemTime now)
{
    // The common RFC 3339 writer gives "+00:00"; the API wants the letter Z.
    std::string text = format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(now));
    constexpr std::string_view utc_offset = "+00:00";
    if (text.ends_with(utc_offset))
        text.replace(text.size() - utc_offset.size(), utc_offset.size(), "Z");
    return text;
}

// Pairs are joined in the container's own order, with names and values percent-encoded. The URL
// and the signed text are both built by this function, so they always agree on that order.
std::string aliyun_canonical_query(const AliyunParams& params)
{
    std::string query;
    for (const auto& [name, value] : params) {
        if (!query.empty())
            query += '&';
        query += percent_encode(name);
        query += '=';
        query += percent_encode(value);
    }
    return query;
}

// The query is percent-encoded a second time, so its '&' and '=' become escapes, and '/' appears
// as %2F.
std::string aliyun_string_to_sign(const AliyunParams& params)
{
    return "GET&%2F&" + percent_encode(aliyun_canonical_query(params));
}

// The HMAC key is the secret followed by '&'. If HMAC fails, the result is an empty text, and the
// call then goes out with an empty Signature.
std::string aliyun_signature(std::string_view access_key_secret, const AliyunParams& params)
{
    const std::string key = std::string(access_key_secret) + "&";
    const std::string data = aliyun_string_to_sign(params);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), digest, &length))
        return {};
    return base64_encode(std::span<const std::uint8_t>(digest, length));
}

// `Code` is checked before the status. An error code in a 200 answer still fails, and a 4xx answer
// with a code gives the code's error rather than the HTTP one. Without a code, any status outside
// 200..299 fails with its reason phrase, or "<unknown status code>", and the whole body as detail.
Result<void> judge_aliyun_answer(int status, const json::Json& answer)
{
    if (const std::string* code = string_member(answer, "Code"); code && !code->empty()) {
        const std::string* message = string_member(answer, "Message");
        return unexpected(code_failure(*code, message ? *message : std::string(k_unknown_message)));
    }
    if (status >= 200 && status <= 299)
        return {};
    std::string_view phrase = http::reason_phrase(status);
    if (phrase.empty())
        phrase = "<unknown status code>";
    return unexpected(BackendError(ErrorCode::DnsProviderApi, fmt::format("阿里云 HTTP 错误: {} {}", status, phrase))
                          .with_detail(json::dump(answer)));
}

namespace {

// The records of a DescribeDomainRecords answer; an empty list when there are none.
const json::Json& listed_records(const json::Json& listed)
{
    // A static empty array, so a reference can be returned for any malformed answer.
    static const json::Json none = json::Json::array();
    if (!listed.is_object())
        return none;
    auto records = listed.find("DomainRecords");
    if (records == listed.end() || !records->is_object())
        return none;
    auto list = records->find("Record");
    if (list == records->end() || !list->is_array())
        return none;
    return *list;
}

}  // namespace

// The value only has to appear somewhere in `Value`, so a stored value wrapped in quotes still
// matches. A record without `RecordId` contributes an empty id.
std::vector<std::string> aliyun_txt_record_ids(const json::Json& listed, std::string_view value)
{
    std::vector<std::string> ids;
    for (const auto& record : listed_records(listed)) {
        if (text_member_or_empty(record, "Value").find(value) != std::string::npos)
            ids.push_back(text_member_or_empty(record, "RecordId"));
    }
    return ids;
}

// Missing or non-integer TotalCount gives none, which ends visit_record_pages after the current
// page.
std::optional<std::int64_t> aliyun_total_count(const json::Json& listed)
{
    if (!listed.is_object())
        return std::nullopt;
    auto total = listed.find("TotalCount");
    if (total == listed.end() || !total->is_number_integer())
        return std::nullopt;
    return total->get<std::int64_t>();
}

namespace {

// One signed call and its answer as it came, not yet judged.
Result<ProviderAnswer> aliyun_exchange(std::string_view access_key_id, std::string_view access_key_secret,
                                       std::string_view action, const AliyunParams& params)
{
    // The common parameters go in first, and the caller's parameters then overwrite any of the
    // same name. `Signature` is added last, over all the others, so it is never part of its own
    // signed text. The nonce is a fresh UUID per call, so no two calls share one.
    AliyunParams all;
    all["Action"] = action;
    all["Version"] = "2015-01-09";
    all["AccessKeyId"] = access_key_id;
    all["SignatureMethod"] = "HMAC-SHA1";
    all["SignatureVersion"] = "1.0";
    all["SignatureNonce"] = uuid_v4();
    all["Timestamp"] = aliyun_timestamp(system_now());
    all["Format"] = "JSON";
    for (const auto& [name, value] : params)
        all[name] = value;
    all["Signature"] = aliyun_signature(access_key_secret, all);

    http::Request request;
    request.method = http::Method::Get;
    // The query is rebuilt after signing so that it includes `Signature`.
    request.url = aliyun_api_base() + "?" + aliyun_canonical_query(all);
    return exchange_with_provider(std::move(request), k_texts);
}

}  // namespace

Result<json::Json> aliyun_request(std::string_view access_key_id, std::string_view access_key_secret,
                                  std::string_view action, const AliyunParams& params)
{
    auto answer = aliyun_exchange(access_key_id, access_key_secret, action, params);
    if (!answer)
        return unexpected(std::move(answer).error());
    if (auto judged = judge_aliyun_answer(answer->status, answer->body); !judged)
        return unexpected(std::move(judged).error());
    return std::move(answer->body);
}

Result<json::Json> AliyunProvider::request(std::string_view action, const AliyunParams& params) const
{
    return aliyun_request(m_access_key_id, m_access_key_secret.view(), action, params);
}

Result<json::Json> AliyunProvider::list_records(const std::string& zone, const std::string& rr, int page) const
{
    // `RRKeyWord` narrows the listing to hosts containing `rr`, and `TypeKeyWord` narrows it to
    // TXT.
    return request("DescribeDomainRecords", {{"DomainName", zone},
                                             {"PageNumber", std::to_string(page)},
                                             {"PageSize", std::to_string(k_aliyun_page_size)},
                                             {"RRKeyWord", rr},
                                             {"TypeKeyWord", "TXT"}});
}

Result<void> AliyunProvider::visit_record_pages(const std::string& zone, const std::string& rr,
                                                const std::function<bool(const json::Json&)>& visit) const
{
    // The key word matches anywhere in a host and the list comes newest first, so in a zone
    // with many challenge records the one looked for can be on any page.
    for (int page = 1; page <= k_aliyun_max_pages; ++page) {
        auto listed = list_records(zone, rr, page);
        if (!listed)
            return unexpected(std::move(listed).error());
        if (visit(*listed))
            break;
        const auto total = aliyun_total_count(*listed);
        if (!total || *total <= static_cast<std::int64_t>(page) * k_aliyun_page_size ||
            listed_records(*listed).empty())
            break;
    }
    return {};
}

Result<std::vector<std::string>> AliyunProvider::matching_record_ids(const std::string& zone, const std::string& rr,
                                                                      std::string_view value) const
{
    // Every page is read (up to the bound) before anything is deleted, which would shift them.
    std::vector<std::string> ids;
    // The visitor always returns false, so every page up to the bound is collected.
    auto visited = visit_record_pages(zone, rr, [&](const json::Json& listed) {
        for (std::string& id : aliyun_txt_record_ids(listed, value))
            ids.push_back(std::move(id));
        return false;
    });
    if (!visited)
        return unexpected(std::move(visited).error());
    return ids;
}

bool AliyunProvider::record_already_there(const std::string& zone, const std::string& rr, std::string_view value) const
{
    bool found = false;
    // A record counts only with the exact host and type TXT, and with a value equal by
    // is_same_txt_value. Reading stops at the first page with a match. A failed listing reports
    // "not there".
    auto visited = visit_record_pages(zone, rr, [&](const json::Json& listed) {
        const json::Json& records = listed_records(listed);
        found = std::any_of(records.begin(), records.end(), [&](const json::Json& record) {
            return text_member_or_empty(record, "RR") == rr && text_member_or_empty(record, "Type") == "TXT" &&
                   is_same_txt_value(text_member_or_empty(record, "Value"), value);
        });
        return found;
    });
    return visited && found;
}

// The adapter holds a non-owning pointer to the provider, which must outlive it.
struct AliyunProvider::TxtRecords {
    using Place = RecordPlace;
    static constexpr std::string_view k_client = "aliyun";
    static constexpr std::string_view k_removed = "deleted";
    static constexpr bool k_logs_added_value = true;

    Result<Place> locate(const std::string& record_name) const { return place_record(record_name); }
    // The record's full name as host.zone, for messages.
    std::string shown(const Place& place) const { return place.host + "." + place.zone; }
    Result<ProviderAnswer> send_add(const Place& place, const std::string& value) const
    {
        return aliyun_exchange(client->m_access_key_id, client->m_access_key_secret.view(), "AddDomainRecord",
                               {{"DomainName", place.zone}, {"RR", place.host}, {"Type", "TXT"}, {"Value", value}});
    }
    Result<void> judge_add(const ProviderAnswer& answer) const { return judge_aliyun_answer(answer.status, answer.body); }
    // The API refused it. DomainRecordDuplicate: this very record was left by an earlier clean-up
    // that failed.
    bool already_there(const Place& place, const std::string& value) const
    {
        return client->record_already_there(place.zone, place.host, value);
    }
    Result<std::vector<std::string>> matching_ids(const Place& place, const std::string& value) const
    {
        return client->matching_record_ids(place.zone, place.host, value);
    }
    // The place is unused because deletion goes by record id alone.
    Result<json::Json> remove(const Place&, const std::string& id) const
    {
        return client->request("DeleteDomainRecord", {{"RecordId", id}});
    }

    const AliyunProvider* client;
};

// The first argument is ignored: zone and host come from `record_name` through place_record.
DnsOperation AliyunProvider::add_txt_record(std::string_view, std::string_view record_name, std::string_view value)
{
    return txt_record_operation(add_txt_record_by<TxtRecords>, TxtRecords{this}, {m_access_key_secret.view()},
                                record_name, value);
}

DnsOperation AliyunProvider::remove_txt_record(std::string_view, std::string_view record_name,
                                               std::string_view value)
{
    return txt_record_operation(remove_txt_record_by<TxtRecords>, TxtRecords{this}, {m_access_key_secret.view()},
                                record_name, value);
}

DnsOperation AliyunProvider::test_credentials()
{
    return operation_without_secrets({m_access_key_secret.view()}, [this]() -> Result<void> {
        // One domain is enough to prove that the keys work. An answer without a `Domains` object
        // passes; only an empty `Domain` array fails.
        auto answer = request("DescribeDomains", {{"PageSize", "1"}});
        if (!answer)
            return unexpected(std::move(answer).error());
        // Keys that work for an account without domains can place no record.
        if (auto domains = answer->find("Domains"); domains != answer->end() && domains->is_object()) {
            if (auto list = domains->find("Domain"); list != domains->end() && list->is_array() && list->empty())
                return unexpected(zone_not_found());
        }
        return {};
    });
}

}  // namespace ombri
