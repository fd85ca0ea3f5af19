// The reading of the DNS providers' answers (Cloudflare, Aliyun, DNSPod): the body read as JSON,
// each provider's judgement of it, and the records a listing leaves to remove.
//
// Input: two bytes of HTTP status, the value looked for up to the first newline (at most 64
// bytes), then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "dns/aliyun.hpp"
#include "dns/client_support.hpp"
#include "dns/cloudflare.hpp"
#include "dns/dnspod.hpp"
#include "fuzz_check.hpp"

namespace {

using ombri::ErrorCode;
using ombri::json::Json;

const ombri::ProviderFailureTexts k_texts{"no answer", "unreadable"};

// The members of an array `key` of `object`, nothing when it is not one.
const Json* array_member(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found != object.end() && found->is_array() ? &*found : nullptr;
}

bool holds(const Json& record, std::string_view key, std::string_view value)
{
    return ombri::text_member_or_empty(record, key).find(value) != std::string::npos;
}

// The ids a listing leaves to remove are those of its matching records, in order.
void check_ids(const std::vector<std::string>& ids, const Json* records, std::string_view match_key,
               std::string_view id_key, std::string_view value, bool txt_only)
{
    std::vector<std::string> expected;
    if (records) {
        for (const Json& record : *records) {
            if (txt_only && ombri::text_member_or_empty(record, "type") != "TXT")
                continue;
            if (holds(record, match_key, value))
                expected.push_back(ombri::text_member_or_empty(record, id_key));
        }
    }
    FUZZ_CHECK(ids == expected);
}

void check_cloudflare(int status, const Json& answer, std::string_view value)
{
    const bool success = answer.is_object() && answer.contains("success") && answer["success"].is_boolean() &&
                         answer["success"].get<bool>();
    auto judged = ombri::judge_cloudflare_answer(status, answer);
    FUZZ_CHECK(judged.has_value() == success);
    if (!judged) {
        const ErrorCode code = judged.error().code();
        FUZZ_CHECK(code == ErrorCode::DnsProviderAuth || code == ErrorCode::DnsProviderApi);
        if (status == 401 || status == 403)
            FUZZ_CHECK(code == ErrorCode::DnsProviderAuth);
        FUZZ_CHECK(judged.error().detail() == ombri::join_cloudflare_errors(answer));
    }

    auto zone = ombri::cloudflare_zone_id_in(answer);
    const Json* result = array_member(answer, "result");
    // A first zone whose id is text but not of the API's form is refused as a bad answer: the id
    // goes into request paths.
    const bool text_id = result && !result->empty() && ombri::string_member(result->front(), "id");
    if (zone) {
        FUZZ_CHECK(text_id);
        FUZZ_CHECK(ombri::text_member_or_empty(result->front(), "id") == *zone);
        FUZZ_CHECK(!zone->empty() && zone->find_first_of("/?#%.\\ ") == std::string::npos);
    } else {
        FUZZ_CHECK(zone.error().code() == (text_id ? ErrorCode::DnsProviderApi : ErrorCode::DnsTxtNotFound));
    }
    check_ids(ombri::cloudflare_txt_record_ids(answer, value), result, "content", "id", value, false);
}

void check_aliyun(int status, const Json& answer, std::string_view value)
{
    const std::string* code = ombri::string_member(answer, "Code");
    auto judged = ombri::judge_aliyun_answer(status, answer);
    if (code && !code->empty())
        FUZZ_CHECK(!judged);
    else
        FUZZ_CHECK(judged.has_value() == (status >= 200 && status <= 299));
    if (!judged) {
        const ErrorCode error = judged.error().code();
        FUZZ_CHECK(error == ErrorCode::DnsProviderAuth || error == ErrorCode::DnsProviderApi ||
                   error == ErrorCode::DnsTxtNotFound);
        FUZZ_CHECK(judged.error().detail().has_value());
    }

    const Json* records = nullptr;
    if (answer.is_object()) {
        auto domain_records = answer.find("DomainRecords");
        if (domain_records != answer.end())
            records = array_member(*domain_records, "Record");
    }
    check_ids(ombri::aliyun_txt_record_ids(answer, value), records, "Value", "RecordId", value, false);
}

void check_dnspod(const Json& answer, std::string_view value)
{
    const std::string code = ombri::dnspod_status_code(answer);
    // The same answer judged for a record action and for any other: only what a failure is
    // taken to mean may differ.
    auto judged = ombri::judge_dnspod_answer(answer);
    auto judged_as_listing = ombri::judge_dnspod_answer(answer, "Record.List");
    for (const auto* one : {&judged, &judged_as_listing}) {
        FUZZ_CHECK(one->has_value() == (code == "1"));
        if (!*one) {
            const ErrorCode error = one->error().code();
            FUZZ_CHECK(error == ErrorCode::DnsProviderAuth || error == ErrorCode::DnsProviderApi ||
                       error == ErrorCode::DnsTxtNotFound);
        }
    }
    // On a record action, 6 is a domain that is not the account's, not a refused token.
    if (code == "6")
        FUZZ_CHECK(judged_as_listing.error().code() == ErrorCode::DnsTxtNotFound);

    // The listing is judged as the record action it answers.
    auto ids = ombri::dnspod_txt_record_ids(answer, value);
    if (code == "10") {
        FUZZ_CHECK(ids && ids->empty());
    } else if (code != "1") {
        FUZZ_CHECK(!ids);
        FUZZ_CHECK(ids.error().code() == judged_as_listing.error().code());
        FUZZ_CHECK(ids.error().message() == judged_as_listing.error().message());
    } else {
        FUZZ_CHECK(ids.has_value());
        check_ids(*ids, array_member(answer, "records"), "value", "id", value, true);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // Statuses from -100 to 65435: real ones and those no server should send.
    const int status = ((data[0] << 8) | data[1]) - 100;
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t newline = std::min(rest.find('\n'), std::min<std::size_t>(rest.size(), 64));
    const std::string_view value = rest.substr(0, newline);
    const std::string_view body = rest.substr(std::min(rest.size(), newline + 1));

    auto answer = ombri::read_provider_answer(status, body, k_texts);
    auto parsed = ombri::json::parse(body);
    FUZZ_CHECK(answer.has_value() == parsed.has_value());
    if (!answer) {
        FUZZ_CHECK(answer.error().code() == ErrorCode::DnsProviderApi);
        FUZZ_CHECK(answer.error().message() == k_texts.unreadable);
        FUZZ_CHECK(answer.error().detail() == parsed.error());
        return 0;
    }
    FUZZ_CHECK(answer->status == status);

    check_cloudflare(status, answer->body, value);
    check_aliyun(status, answer->body, value);
    check_dnspod(answer->body, value);
    return 0;
}
