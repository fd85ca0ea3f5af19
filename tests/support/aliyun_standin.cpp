/*
 * Plays the Aliyun DNS API for tests. Each request's form is checked: a GET of /, sorted
 * parameters each given once, fixed Format and signature fields, a timestamp and UUID nonce of the
 * right shape, and canonical encoding. Form faults are only recorded. The request is then refused
 * for an unknown key id, a wrong HMAC-SHA1 signature or a reused nonce, in that order. Otherwise
 * one of four actions reads or changes the record list. The account, records and faults are all
 * reached through hold().
 */
#include "support/aliyun_standin.hpp"

#include <algorithm>
#include <regex>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "support/percent_encoding.hpp"

namespace ombri::test {
namespace {

// Error answers carry the body shape of the API: RequestId, Code and Message.
StandinAnswer error(int status, const std::string& code, const std::string& message)
{
    return {status, json::dump(json::Json{{"RequestId", "req-1"}, {"Code", code}, {"Message", message}})};
}

}  // namespace

// Returns the base64 of the raw digest. SHA-1 gives 20 bytes, so the result is always 28
// characters.
std::string hmac_sha1_base64(const std::string& key, const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &length);
    return base64_encode(std::span<const std::uint8_t>(digest, length));
}

// The handler given to the base calls answer on this object for each request.
AliyunStandin::AliyunStandin(std::string key_id, std::string key_secret, std::set<std::string> domains)
    : ProviderApiStandin("/", AliyunAccount{std::move(key_id), std::move(key_secret), std::move(domains)},
                         [this](const StandinRequest& request) { return answer(request); })
{
}

StandinAnswer AliyunStandin::answer(const StandinRequest& request)
{
    auto books = hold();
    AliyunAccount& account = books->own;
    std::vector<AliyunRecord>& records = books->records;
    std::vector<std::string>& faults = books->faults;
    // Form faults are recorded and the request goes on, so a test can see every fault and not only
    // the first.
    if (request.method != "GET" || request.path() != "/")
        faults.push_back("not a GET of /: " + request.method + " " + request.target);
    const auto pairs = split_pairs(request.query());
    std::vector<std::string> names;
    std::map<std::string, std::string> params;
    for (const auto& [name, value] : pairs) {
        names.push_back(name);
        // For a repeated name, params keeps the first value while names keeps both entries.
        if (!params.emplace(name, value).second)
            faults.push_back("parameter twice: " + name);
    }
    // Names must arrive in byte order, so "AccessKeyId" comes before "Action" because 'c' sorts
    // before 't'.
    if (!std::is_sorted(names.begin(), names.end()))
        faults.push_back("parameters out of order: " + request.query());
    // Every request's parameters are recorded, including those of a request that is later refused.
    account.params.push_back(params);

    // A missing parameter reads as empty, so it fails the checks below as if it were sent empty.
    const auto value_of = [&](const std::string& name) {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    };
    for (const auto& [name, wanted] : std::map<std::string, std::string>{
             {"Format", "JSON"}, {"SignatureMethod", "HMAC-SHA1"}, {"SignatureVersion", "1.0"},
             {"Version", "2015-01-09"}}) {
        if (value_of(name) != wanted)
            faults.push_back(name + " is " + value_of(name));
    }
    static const std::regex timestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
    if (!std::regex_match(value_of("Timestamp"), timestamp))
        faults.push_back("Timestamp is " + value_of("Timestamp"));
    // Matches a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9,
    // a or b.
    static const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    const std::string nonce = value_of("SignatureNonce");
    if (!std::regex_match(nonce, uuid))
        faults.push_back("SignatureNonce is " + nonce);
    // Every name and value of the sent query is encoded exactly as the signature needs it.
    std::string reencoded;
    // The query is rebuilt in the order it was sent, so only encoding differences show up here and
    // not order.
    for (const auto& [name, value] : pairs)
        reencoded += (reencoded.empty() ? "" : "&") + curl_escape(name) + "=" + curl_escape(value);
    if (reencoded != request.query())
        faults.push_back("query not in its canonical encoding: " + request.query());

    // A nonce is spent only after the signature matches, so a badly signed request does not use up
    // its nonce.
    if (value_of("AccessKeyId") != account.key_id)
        return error(404, "InvalidAccessKeyId.NotFound", "Specified access key is not found.");
    std::string canonical;
    // params is a std::map, so the canonical string is in sorted order whatever order was sent.
    // Signature is left out.
    for (const auto& [name, value] : params) {
        if (name == "Signature")
            continue;
        canonical += (canonical.empty() ? "" : "&") + curl_escape(name) + "=" + curl_escape(value);
    }
    // The string to sign is GET, the encoded "/" and the encoded canonical query joined by "&".
    // The key is the secret followed by "&".
    const std::string expected = hmac_sha1_base64(account.key_secret + "&", "GET&%2F&" + curl_escape(canonical));
    if (value_of("Signature") != expected)
        return error(400, "SignatureDoesNotMatch", "Specified signature is not matched with our calculation.");
    // insert reports false for a nonce already seen, even across different actions.
    if (!account.nonces.insert(nonce).second)
        return error(400, "SignatureNonceUsed", "Specified signature nonce was used already.");

    const std::string action = value_of("Action");
    if (action == "DescribeDomains") {
        json::Json list = json::Json::array();
        for (const auto& domain : account.domains)
            list.push_back(json::Json{{"DomainName", domain}});
        return {200, json::dump(json::Json{{"RequestId", "req-2"},
                                           {"TotalCount", list.size()},
                                           {"Domains", json::Json{{"Domain", list}}}})};
    }
    if (action == "AddDomainRecord") {
        if (!account.domains.contains(value_of("DomainName")))
            return error(400, "InvalidDomainName.NoExist", "The specified domain name does not exist.");
        // A record is a duplicate only when domain, RR, type and value are all equal.
        for (const auto& r : records)
            if (r.domain == value_of("DomainName") && r.rr == value_of("RR") && r.type == value_of("Type") &&
                r.value == value_of("Value"))
                return error(400, "DomainRecordDuplicate", "The DNS record already exists.");
        // Ids are next_id written in decimal, so they start at the account's next_id and rise by
        // one for each record added.
        AliyunRecord record{std::to_string(account.next_id++), value_of("DomainName"), value_of("RR"),
                            value_of("Type"), value_of("Value")};
        records.push_back(record);
        return {200, json::dump(json::Json{{"RequestId", "req-3"}, {"RecordId", record.id}})};
    }
    if (action == "DescribeDomainRecords") {
        if (!account.domains.contains(value_of("DomainName")))
            return error(400, "InvalidDomainName.NoExist", "The specified domain name does not exist.");
        json::Json list = json::Json::array();
        // An empty or missing RRKeyWord matches every host record, since find of an empty string
        // returns 0. TypeKeyWord must match exactly.
        for (const auto& r : records) {
            // RRKeyWord is a keyword: the API matches it anywhere in the host record.
            if (r.domain != value_of("DomainName") || r.rr.find(value_of("RRKeyWord")) == std::string::npos ||
                r.type != value_of("TypeKeyWord"))
                continue;
            list.push_back(json::Json{{"RecordId", r.id}, {"RR", r.rr}, {"Type", r.type}, {"Value", r.value}});
        }
        // Pages of PageSize (20 when not given, at most 500), PageNumber counted from 1.
        const std::size_t size = std::min<std::size_t>(
            value_of("PageSize").empty() ? 20 : std::stoul(value_of("PageSize")), 500);
        // With endless set, PageNumber is ignored and TotalCount claims a billion. A client that
        // pages until it has TotalCount records never reaches it.
        const std::size_t number =
            account.endless || value_of("PageNumber").empty() ? 1 : std::stoul(value_of("PageNumber"));
        json::Json page = json::Json::array();
        // PageSize 20 and PageNumber 2 cover indices 20 to 39. A page past the end comes back
        // empty.
        for (std::size_t i = (number - 1) * size; i < list.size() && i < number * size; ++i)
            page.push_back(list[i]);
        return {200, json::dump(json::Json{{"RequestId", "req-4"},
                                           {"TotalCount", account.endless ? std::size_t{1'000'000'000} : list.size()},
                                           {"PageNumber", number},
                                           {"PageSize", size},
                                           {"DomainRecords", json::Json{{"Record", page}}}})};
    }
    if (action == "DeleteDomainRecord") {
        // A record is found only by its exact RecordId, whatever its domain.
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const AliyunRecord& r) { return r.id == value_of("RecordId"); });
        if (it == records.end())
            return error(400, "DomainRecordNotBelongToUser", "The DNS record does not belong to you.");
        records.erase(it);
        return {200, json::dump(json::Json{{"RequestId", "req-5"}, {"RecordId", value_of("RecordId")}})};
    }
    // Any other Action, including a missing one, gets this answer.
    return error(404, "InvalidAction.NotFound", "Specified api is not found.");
}

}  // namespace ombri::test
