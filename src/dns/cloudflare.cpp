/*
 * Implements the Cloudflare client. Every call goes through cloudflare_exchange, which adds the
 * bearer token and any JSON body, and most go through cloudflare_request, which also judges the
 * answer by its `success` member. An add or a removal first looks up the zone id for the record
 * name's zone, then works on that zone's dns_records path. CloudflareTxtRecords supplies these
 * steps to the shared add_txt_record_by and remove_txt_record_by templates. Ids taken from answers
 * are checked for their form before they go into a path, nothing is cached between operations, and
 * every error that leaves the provider has the token masked.
 */
#include "dns/cloudflare.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "dns/names.hpp"
#include "dns/client_support.hpp"
#include "dns/txt_records.hpp"

namespace ombri {
namespace {

constexpr std::string_view k_real_endpoint = "https://api.cloudflare.com/client/v4";
constexpr int k_record_ttl = 120;
// These are the error codes that cloudflare_failure treats as a refused token, beside the status
// and the messages.
constexpr std::int64_t k_auth_codes[] = {1000, 9109, 9119, 10000};

// These are the texts for an answer that never came and for a body that is unreadable or not JSON,
// passed to exchange_with_provider.
const ProviderFailureTexts k_texts{"无法连接 Cloudflare 服务", "解析 Cloudflare 响应失败"};

// The first error's code when it is a JSON integer; one beyond the signed 64-bit range is 0.
std::optional<std::int64_t> first_error_code(const json::Json& answer)
{
    if (!answer.is_object())
        return std::nullopt;
    auto errors = answer.find("errors");
    if (errors == answer.end() || !errors->is_array() || errors->empty())
        return std::nullopt;
    const json::Json& first = errors->front();
    if (!first.is_object())
        return std::nullopt;
    auto code = first.find("code");
    if (code == first.end())
        return std::nullopt;
    // An unsigned code above the int64 maximum, such as 2^63, becomes 0, and 0 matches none of
    // k_auth_codes.
    if (code->is_number_unsigned()) {
        const auto value = code->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return 0;
        return static_cast<std::int64_t>(value);
    }
    // A code that is a float, a string or null yields no code.
    if (code->is_number_integer())
        return code->get<std::int64_t>();
    return std::nullopt;
}

// Looked up again for every operation: nothing is remembered between them.
Result<std::string> zone_id_of_name(std::string_view api_token, std::string_view record_name)
{
    return cloudflare_zone_id(api_token, zone_for_name(record_name));
}

// The ids the API gives zones and records are 32 hexadecimal digits; letters, digits, "-" and
// "_" are taken, which keeps an id one path segment that cannot leave the API's base.
bool is_cloudflare_id(std::string_view id)
{
    constexpr std::size_t k_longest_id = 64;
    // An empty id or one longer than 64 bytes is refused before the characters are checked.
    if (id.empty() || id.size() > k_longest_id)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

BackendError unexpected_id(std::string_view what)
{
    return BackendError(ErrorCode::DnsProviderApi, "Cloudflare API 错误")
        .with_detail(fmt::format("the answer gives a {} id that is not of the API's form", what));
}

// Trailing dots are dropped, so a name with or without its final dot lists the same records, and
// the name is percent-encoded as a query value.
Result<json::Json> list_txt_records(std::string_view api_token, const std::string& records_path, std::string_view name)
{
    // One page only: the records of one challenge name are few.
    return cloudflare_request(api_token, http::Method::Get,
                              records_path + "?type=TXT&name=" + percent_encode(without_trailing_dots(name)),
                              std::nullopt);
}

// Whether the zone already holds this very record, left by an earlier clean-up that failed.
bool record_already_there(std::string_view api_token, const std::string& records_path, std::string_view name,
                          std::string_view value)
{
    // A failed listing, or an answer without a `result` array, gives false rather than an error.
    auto listed = list_txt_records(api_token, records_path, name);
    if (!listed)
        return false;
    auto result = listed->find("result");
    if (result == listed->end() || !result->is_array())
        return false;
    return std::any_of(result->begin(), result->end(), [&](const json::Json& record) {
        // Each record's `content` is compared with is_same_txt_value, so content holding the value
        // in quotes also counts as the same record.
        return is_same_txt_value(text_member_or_empty(record, "content"), value);
    });
}

BackendError zone_not_found()
{
    // This error serves both an empty zone listing and a token that sees no zones at all.
    return BackendError(ErrorCode::DnsTxtNotFound, "Cloudflare 账户下找不到该域名");
}

bool succeeded(const json::Json& answer)
{
    if (!answer.is_object())
        return false;
    auto success = answer.find("success");
    // A `success` that is missing or not a boolean, such as the string "true", counts as failure.
    return success != answer.end() && success->is_boolean() && success->get<bool>();
}

}  // namespace

std::string cloudflare_api_base()
{
    return provider_base_url("OMBRI_CLOUDFLARE_API_BASE", k_real_endpoint);
}

std::string join_cloudflare_errors(const json::Json& answer)
{
    std::string joined;
    if (!answer.is_object())
        return joined;
    auto errors = answer.find("errors");
    if (errors == answer.end() || !errors->is_array())
        return joined;
    // `first` records whether a message has been kept yet, so "; " goes only between kept
    // messages. For example, messages "a", none and "b" give "a; b".
    bool first = true;
    for (const auto& error : *errors) {
        const std::string* message = string_member(error, "message");
        if (!message)
            continue;
        if (!first)
            joined += "; ";
        joined += *message;
        first = false;
    }
    return joined;
}

BackendError cloudflare_failure(int status, const json::Json& answer)
{
    std::string messages = join_cloudflare_errors(answer);
    const auto code = first_error_code(answer);
    // Cloudflare reports a refused token in several ways: its own codes, the HTTP status, and
    // messages such as "Authentication error" (capitalised) or "Invalid access token".
    const bool auth = (code && std::find(std::begin(k_auth_codes), std::end(k_auth_codes), *code) !=
                                   std::end(k_auth_codes)) ||
                      status == 401 || status == 403 || ascii_lower(messages).find("auth") != std::string::npos;
    // Both kinds of error carry the joined messages as detail, which is empty when no error has a
    // string message.
    if (auth)
        return BackendError(ErrorCode::DnsProviderAuth, "Cloudflare 认证失败").with_detail(std::move(messages));
    return BackendError(ErrorCode::DnsProviderApi, "Cloudflare API 错误").with_detail(std::move(messages));
}

namespace {

// One request and its answer as it came, not yet judged.
Result<ProviderAnswer> cloudflare_exchange(std::string_view api_token, http::Method method, std::string_view path,
                                           const std::optional<json::Json>& body)
{
    http::Request request;
    request.method = method;
    // The base is read from the environment on every request, and each path shown here begins with
    // "/", which joins it to the base.
    request.url = cloudflare_api_base() + std::string(path);
    // The token goes into the header as it is; any echo of it in an answer is masked later by
    // without_secrets around the operation.
    request.headers.push_back({"Authorization", "Bearer " + std::string(api_token)});
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = json::dump(*body);
    }
    return exchange_with_provider(std::move(request), k_texts);
}

}  // namespace

Result<json::Json> cloudflare_request(std::string_view api_token, http::Method method, std::string_view path,
                                      const std::optional<json::Json>& body)
{
    auto answer = cloudflare_exchange(api_token, method, path, body);
    if (!answer)
        return unexpected(std::move(answer).error());
    // A transport or parse error returns before any judging. After that only `success` decides, so
    // a 200 answer with success false still fails.
    if (auto judged = judge_cloudflare_answer(answer->status, answer->body); !judged)
        return unexpected(std::move(judged).error());
    return std::move(answer->body);
}

Result<void> judge_cloudflare_answer(int status, const json::Json& answer)
{
    if (!succeeded(answer))
        return unexpected(cloudflare_failure(status, answer));
    return {};
}

Result<std::string> cloudflare_zone_id_in(const json::Json& answer)
{
    if (answer.is_object()) {
        auto result = answer.find("result");
        // Only the first listed zone is taken. A first entry without a string `id` falls through
        // to not found, while an id of the wrong form is an API error.
        if (result != answer.end() && result->is_array() && !result->empty()) {
            if (const std::string* id = string_member(result->front(), "id")) {
                if (!is_cloudflare_id(*id))
                    return unexpected(unexpected_id("zone"));
                return *id;
            }
        }
    }
    return unexpected(zone_not_found());
}

std::vector<std::string> cloudflare_txt_record_ids(const json::Json& listed, std::string_view value)
{
    std::vector<std::string> ids;
    if (!listed.is_object())
        return ids;
    auto result = listed.find("result");
    if (result == listed.end() || !result->is_array())
        return ids;
    for (const auto& record : *result) {
        // This is a substring search rather than is_same_txt_value, so any content that contains
        // the value matches, with or without quotes or other text around it.
        if (text_member_or_empty(record, "content").find(value) != std::string::npos)
            ids.push_back(text_member_or_empty(record, "id"));
    }
    return ids;
}

Result<std::string> cloudflare_zone_id(std::string_view api_token, std::string_view zone)
{
    auto answer = cloudflare_request(api_token, http::Method::Get, "/zones?name=" + percent_encode(zone), std::nullopt);
    if (!answer)
        return unexpected(std::move(answer).error());
    return cloudflare_zone_id_in(*answer);
}

namespace {

// Supplies the Cloudflare steps to the shared TXT record templates. locate turns a record name
// into its zone's records path, send_add returns the answer unjudged while judge_add judges it
// separately, and matching_ids and remove serve a removal.
class CloudflareTxtRecords {
public:
    struct Place {
        std::string records_path;
        std::string record_name;
    };
    static constexpr std::string_view k_client = "cloudflare";
    static constexpr std::string_view k_removed = "removed";
    static constexpr bool k_logs_added_value = false;

    explicit CloudflareTxtRecords(std::string_view api_token) : m_token(api_token) {}

    Result<Place> locate(const std::string& record_name) const
    {
        auto zone_id = zone_id_of_name(m_token, record_name);
        if (!zone_id)
            return unexpected(std::move(zone_id).error());
        // The zone id has passed is_cloudflare_id in cloudflare_zone_id_in, so it stays one
        // segment of the path.
        return Place{"/zones/" + *zone_id + "/dns_records", record_name};
    }
    std::string shown(const Place& place) const { return place.record_name; }
    Result<ProviderAnswer> send_add(const Place& place, const std::string& value) const
    {
        json::Json body = json::Json::object();
        body["content"] = value;
        // The name loses its trailing dots here too, matching the name used when listing.
        body["name"] = std::string(without_trailing_dots(place.record_name));
        body["ttl"] = k_record_ttl;
        body["type"] = "TXT";
        return cloudflare_exchange(m_token, http::Method::Post, place.records_path, body);
    }
    Result<void> judge_add(const ProviderAnswer& answer) const
    {
        return judge_cloudflare_answer(answer.status, answer.body);
    }
    // The API refuses a record identical to one it holds (codes 81057, 81058).
    bool already_there(const Place& place, const std::string& value) const
    {
        return record_already_there(m_token, place.records_path, place.record_name, value);
    }
    Result<std::vector<std::string>> matching_ids(const Place& place, const std::string& value) const
    {
        auto listed = list_txt_records(m_token, place.records_path, place.record_name);
        if (!listed)
            return unexpected(std::move(listed).error());
        std::vector<std::string> ids = cloudflare_txt_record_ids(*listed, value);
        // One id of the wrong form refuses the whole removal before any delete is sent. For
        // example, a record listed without a string id gives "", which fails the check.
        if (!std::all_of(ids.begin(), ids.end(), is_cloudflare_id))
            return unexpected(unexpected_id("record"));
        return ids;
    }
    Result<json::Json> remove(const Place& place, const std::string& id) const
    {
        // An id that comes from matching_ids has passed is_cloudflare_id, so it can add neither a
        // path segment nor a query.
        return cloudflare_request(m_token, http::Method::Delete, place.records_path + "/" + id, std::nullopt);
    }

private:
    // The provider's own token, which outlives the operation.
    std::string_view m_token;
};

}  // namespace

DnsOperation CloudflareProvider::add_txt_record(std::string_view, std::string_view record_name,
                                                std::string_view value)
{
    // The token is handed both to the steps and to the masking as the one secret to hide; the zone
    // comes from the record name, through locate.
    return txt_record_operation(add_txt_record_by<CloudflareTxtRecords>, CloudflareTxtRecords(m_api_token.view()),
                                {m_api_token.view()}, record_name, value);
}

DnsOperation CloudflareProvider::remove_txt_record(std::string_view, std::string_view record_name,
                                                   std::string_view value)
{
    return txt_record_operation(remove_txt_record_by<CloudflareTxtRecords>, CloudflareTxtRecords(m_api_token.view()),
                                {m_api_token.view()}, record_name, value);
}

DnsOperation CloudflareProvider::test_credentials()
{
    // The closure captures this, so the operation must run while the provider lives. per_page=1
    // asks for at most one zone, which is enough to tell whether any zone exists.
    return operation_without_secrets({m_api_token.view()}, [this]() -> Result<void> {
        auto answer = cloudflare_request(m_api_token.view(), http::Method::Get, "/zones?per_page=1", std::nullopt);
        if (!answer)
            return unexpected(std::move(answer).error());
        // A token that works for an account without zones can place no record.
        if (auto result = answer->find("result"); result != answer->end() && result->is_array() && result->empty())
            return unexpected(zone_not_found());
        return {};
    });
}

}  // namespace ombri
