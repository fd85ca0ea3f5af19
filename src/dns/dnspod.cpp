/*
 * Talks to DNSPod. Each call posts a form to the base URL plus "/<action>", carrying the login
 * token, "format=json" and the action's parameters, and the answer's status.code decides success
 * or failure. dnspod_exchange does only the HTTP exchange. dnspod_request also judges the answer.
 * list_records deliberately skips judging so callers can see code 10 themselves. TxtRecords
 * supplies DNSPod's steps (locate, add, duplicate check, matching ids, remove) to
 * add_txt_record_by and remove_txt_record_by, and every call reuses the provider's token id and
 * login token.
 */
#include "dns/dnspod.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "dns/client_support.hpp"
#include "dns/names.hpp"
#include "dns/txt_records.hpp"

namespace ombri {
namespace {

// Used unless OMBRI_DNSPOD_API_BASE is set; see dnspod_api_base.
constexpr std::string_view k_real_endpoint = "https://dnsapi.cn";
constexpr std::string_view k_unknown_message = "未知错误";
// Record.List's answer for a name without records: nothing to delete, not a failure.
constexpr std::string_view k_no_records_code = "10";

// Failure texts handed to exchange_with_provider for transport and response-parsing failures.
const ProviderFailureTexts k_texts{"无法连接 DNSPod 服务", "解析 DNSPod 响应失败"};

// Returns status.message only when the answer is an object whose status holds a string message;
// any other shape yields k_unknown_message.
std::string status_message(const json::Json& answer)
{
    if (answer.is_object()) {
        auto status = answer.find("status");
        if (status != answer.end()) {
            if (const std::string* message = string_member(*status, "message"))
                return *message;
        }
    }
    return std::string(k_unknown_message);
}

// Codes that start with 6, 7 or 8, and -1 (login failed) and -8 (locked after too many failed
// logins) say the token was refused.
bool is_auth_code(std::string_view code)
{
    // Examples: "-1", "60" and "6" count as refused; "1", "10", "-10" and "" do not, since only
    // the first byte is checked after the two exact codes.
    if (code == "-1" || code == "-8")
        return true;
    return !code.empty() && (code.front() == '6' || code.front() == '7' || code.front() == '8');
}

BackendError zone_not_found()
{
    return BackendError(ErrorCode::DnsTxtNotFound, "DNSPod 账户下找不到该域名");
}

}  // namespace

std::string dnspod_api_base()
{
    return provider_base_url("OMBRI_DNSPOD_API_BASE", k_real_endpoint);
}

std::string dnspod_login_token(std::string_view token_id, std::string_view login_token)
{
    // Examples: token "abc,def" is sent unchanged; an empty id sends "abc" alone; id "123" with
    // token "abc" gives "123,abc".
    if (login_token.find(',') != std::string_view::npos || token_id.empty())
        return std::string(login_token);
    return fmt::format("{},{}", token_id, login_token);
}

std::string dnspod_form_body(const DnspodForm& form)
{
    std::string body;
    // The map iterates in name order, so the body always lists fields sorted, e.g.
    // "format=json&login_token=...".
    for (const auto& [name, value] : form) {
        if (!body.empty())
            body += '&';
        // Names go in unencoded; only values pass through percent_encode.
        body += name;
        body += '=';
        // The form's own encoding keeps exactly the bytes that the RFC 3986 encoding keeps.
        body += percent_encode(value);
    }
    return body;
}

std::string dnspod_status_code(const json::Json& answer)
{
    if (!answer.is_object())
        return {};
    auto status = answer.find("status");
    if (status == answer.end())
        return {};
    return text_member_or_empty(*status, "code");
}

// Order matters. A code of "6" on a Record.* action must be caught before is_auth_code, which
// would otherwise report it as refused credentials. A missing code ("") falls through to the
// generic API error "DNSPod API 错误 ()".
Result<void> judge_dnspod_answer(const json::Json& answer, std::string_view action)
{
    const std::string code = dnspod_status_code(answer);
    if (code == "1")
        return {};
    // On the record actions, 6 says the domain is not one of the account's ("Domain id
    // invalid"), not that the token was refused.
    if (code == "6" && action.starts_with("Record."))
        return unexpected(zone_not_found().with_detail(status_message(answer)));
    if (is_auth_code(code))
        return unexpected(BackendError(ErrorCode::DnsProviderAuth, "DNSPod 认证失败").with_detail(status_message(answer)));
    if (code == "10" || code == "12")
        return unexpected(zone_not_found().with_detail(status_message(answer)));
    return unexpected(
        BackendError(ErrorCode::DnsProviderApi, fmt::format("DNSPod API 错误 ({})", code)).with_detail(status_message(answer)));
}

Result<std::vector<std::string>> dnspod_txt_record_ids(const json::Json& listed, std::string_view value)
{
    std::vector<std::string> ids;
    // Checked before judging, because judge_dnspod_answer would turn code "10" into a not-found
    // error.
    if (dnspod_status_code(listed) == k_no_records_code)
        return ids;
    if (auto judged = judge_dnspod_answer(listed, "Record.List"); !judged)
        return unexpected(std::move(judged).error());
    auto records = listed.find("records");
    if (records == listed.end() || !records->is_array())
        return ids;
    for (const auto& record : *records) {
        // Matches by substring, so a record whose value merely contains `value` is also selected.
        // record_already_there instead compares with is_same_txt_value.
        if (text_member_or_empty(record, "type") == "TXT" &&
            text_member_or_empty(record, "value").find(value) != std::string::npos)
            ids.push_back(text_member_or_empty(record, "id"));
    }
    return ids;
}

namespace {

Result<json::Json> dnspod_exchange(std::string_view token_id, std::string_view login_token, std::string_view action,
                                   const DnspodForm& params)
{
    DnspodForm form;
    // login_token and format are set first. A params entry with the same name overwrites them.
    form["login_token"] = dnspod_login_token(token_id, login_token);
    form["format"] = "json";
    for (const auto& [name, value] : params)
        form[name] = value;

    http::Request request;
    request.method = http::Method::Post;
    request.url = dnspod_api_base() + "/" + std::string(action);
    request.headers.push_back({"User-Agent", std::string(k_dnspod_user_agent)});
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = dnspod_form_body(form);
    auto answer = exchange_with_provider(std::move(request), k_texts);
    if (!answer)
        return unexpected(std::move(answer).error());
    // The HTTP status is not looked at here; only the parsed body is returned, for status.code to
    // judge.
    return std::move(answer->body);
}

}  // namespace

Result<json::Json> dnspod_request(std::string_view token_id, std::string_view login_token, std::string_view action,
                                  const DnspodForm& params)
{
    // Transport and parse failures pass through as they are. A judged failure replaces the answer
    // with its error.
    auto answer = dnspod_exchange(token_id, login_token, action, params);
    if (!answer)
        return answer;
    if (auto judged = judge_dnspod_answer(*answer, action); !judged)
        return unexpected(std::move(judged).error());
    return answer;
}

Result<json::Json> DnspodProvider::request(std::string_view action, const DnspodForm& params) const
{
    return dnspod_request(m_token_id, m_login_token.view(), action, params);
}

Result<json::Json> DnspodProvider::list_records(const std::string& zone, const std::string& rr) const
{
    // One page only: the records of one challenge name are few.
    return dnspod_exchange(m_token_id, m_login_token.view(), "Record.List", {{"domain", zone}, {"sub_domain", rr}});
}

bool DnspodProvider::record_already_there(const std::string& zone, const std::string& rr, std::string_view value) const
{
    auto listed = list_records(zone, rr);
    // A failed listing, or any code other than "1", counts as "not there", so the caller keeps the
    // add's original error.
    if (!listed || dnspod_status_code(*listed) != "1")
        return false;
    auto records = listed->find("records");
    if (records == listed->end() || !records->is_array())
        return false;
    // True as soon as one TXT record's value equals `value` by is_same_txt_value.
    return std::any_of(records->begin(), records->end(), [&](const json::Json& record) {
        return text_member_or_empty(record, "type") == "TXT" &&
               is_same_txt_value(text_member_or_empty(record, "value"), value);
    });
}

// The provider's plug-in for the shared add and removal steps. It holds only a non-owning pointer
// back to the provider, which must outlive it.
struct DnspodProvider::TxtRecords {
    using Place = RecordPlace;
    static constexpr std::string_view k_client = "dnspod";
    static constexpr std::string_view k_removed = "removed";
    static constexpr bool k_logs_added_value = false;
    static constexpr std::string_view k_create = "Record.Create";

    Result<Place> locate(const std::string& record_name) const { return place_record(record_name); }
    std::string shown(const Place& place) const { return place.host + "." + place.zone; }
    Result<json::Json> send_add(const Place& place, const std::string& value) const
    {
        // Goes through dnspod_exchange unjudged; judge_add judges the answer as k_create, so code
        // 6 reads as zone not found.
        return dnspod_exchange(client->m_token_id, client->m_login_token.view(), k_create,
                               {{"domain", place.zone},
                                {"sub_domain", place.host},
                                {"record_type", "TXT"},
                                {"record_line", "默认"},
                                {"value", value}});
    }
    Result<void> judge_add(const json::Json& answer) const { return judge_dnspod_answer(answer, k_create); }
    // The API refuses a record identical to one it holds, such as one left by an earlier
    // clean-up that failed.
    bool already_there(const Place& place, const std::string& value) const
    {
        return client->record_already_there(place.zone, place.host, value);
    }
    Result<std::vector<std::string>> matching_ids(const Place& place, const std::string& value) const
    {
        // The unjudged listing lets dnspod_txt_record_ids treat code 10 as nothing to remove,
        // rather than an error.
        auto listed = client->list_records(place.zone, place.host);
        if (!listed)
            return unexpected(std::move(listed).error());
        return dnspod_txt_record_ids(*listed, value);
    }
    Result<json::Json> remove(const Place& place, const std::string& id) const
    {
        // Goes through request, so every removal's answer is judged; a refused removal surfaces as
        // an error.
        return client->request("Record.Remove", {{"domain", place.zone}, {"record_id", id}});
    }

    const DnspodProvider* client;
};

DnsOperation DnspodProvider::add_txt_record(std::string_view, std::string_view record_name, std::string_view value)
{
    // The domain argument is ignored; the zone and host come from record_name via place_record in
    // TxtRecords::locate.
    return txt_record_operation(add_txt_record_by<TxtRecords>, TxtRecords{this}, {m_login_token.view()}, record_name,
                                value);
}

DnsOperation DnspodProvider::remove_txt_record(std::string_view, std::string_view record_name,
                                               std::string_view value)
{
    return txt_record_operation(remove_txt_record_by<TxtRecords>, TxtRecords{this}, {m_login_token.view()},
                                record_name, value);
}

DnsOperation DnspodProvider::test_credentials()
{
    // Domain.List is judged by request, so refused tokens surface as DnsProviderAuth and code 10
    // as not found before the empty-list check below.
    return operation_without_secrets({m_login_token.view()}, [this]() -> Result<void> {
        auto answer = request("Domain.List", {});
        if (!answer)
            return unexpected(std::move(answer).error());
        // A token that works for an account without domains can place no record (the API
        // usually says so with code 10, which is judged so already).
        if (auto domains = answer->find("domains"); domains != answer->end() && domains->is_array() && domains->empty())
            return unexpected(zone_not_found());
        return {};
    });
}

}  // namespace ombri
