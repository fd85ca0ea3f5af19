#include "support/cloudflare_standin.hpp"

#include <algorithm>
#include <optional>

#include "common/json.hpp"
#include "support/percent_encoding.hpp"

namespace ombri::test {
namespace {

constexpr std::string_view k_prefix = "/client/v4";

// Successful answers always carry empty errors and messages arrays beside the result.
StandinAnswer envelope(const json::Json& result, int status = 200)
{
    json::Json body = json::Json::object();
    body["result"] = result;
    body["success"] = true;
    body["errors"] = json::Json::array();
    body["messages"] = json::Json::array();
    return {status, json::dump(body)};
}

StandinAnswer failure(int status, int code, const std::string& message)
{
    json::Json error = json::Json::object();
    error["code"] = code;
    error["message"] = message;
    json::Json body = json::Json::object();
    body["success"] = false;
    body["errors"] = json::Json::array({error});
    body["messages"] = json::Json::array();
    body["result"] = nullptr;
    return {status, json::dump(body)};
}

json::Json record_json(const CloudflareRecord& r)
{
    json::Json out = json::Json::object();
    out["id"] = r.id;
    out["zone_id"] = r.zone_id;
    out["type"] = "TXT";
    out["name"] = r.name;
    out["content"] = r.content;
    out["ttl"] = r.ttl;
    return out;
}

// The first pair with that key wins; a missing key and an empty value both give an empty string,
// which callers treat as no filter.
std::string query_value(const StandinRequest& request, const std::string& key)
{
    for (const auto& [name, value] : split_pairs(request.query()))
        if (name == key)
            return value;
    return {};
}

}  // namespace

CloudflareStandin::CloudflareStandin(std::string token, std::map<std::string, std::string> zones_by_name)
    : ProviderApiStandin("/client/v4", CloudflareAccount{std::move(token), std::move(zones_by_name)},
                         [this](const StandinRequest& request) { return answer(request); })
{
}

StandinAnswer CloudflareStandin::answer(const StandinRequest& request)
{
    // Both values are copied out so the lock is not held while the answer is built or waits.
    bool held = false;
    std::chrono::milliseconds delay{0};
    {
        auto books = hold();
        held = books->own.hold;
        delay = books->own.create_delay;
    }
    // When answers are held, the create delay is not applied; the answer is built at once and its
    // pause_after is set to zero.
    if (held) {
        StandinAnswer answer = answer_now(request);
        answer.pause_after = 0;
        return answer;
    }
    // Only POST, the record create, is deferred; the lambda copies the request because it runs
    // after this call returns.
    if (request.method == "POST" && delay.count() > 0) {
        StandinAnswer later;
        later.late = [this, request] { return answer_now(request); };
        later.late_after = delay;
        return later;
    }
    return answer_now(request);
}

StandinAnswer CloudflareStandin::answer_now(const StandinRequest& request)
{
    // The record created or deleted, and the hook to call with it.
    std::optional<CloudflareRecord> changed;
    RecordHook hook;
    StandinAnswer response;
    {
        auto books = hold();
        CloudflareAccount& account = books->own;
        std::vector<CloudflareRecord>& records = books->records;
        const std::string* authorization = request.header("Authorization");
        // The token is checked before routing, so a bad token gets 403 even on an unknown path.
        if (!authorization || *authorization != "Bearer " + account.token)
            return failure(403, 10000, "Authentication error");

        std::string path = request.path();
        if (!path.starts_with(k_prefix))
            return failure(404, 7000, "No route for that URI");
        path.erase(0, k_prefix.size());

        if (path == "/zones" && request.method == "GET") {
            json::Json zones = json::Json::array();
            const std::string name = query_value(request, "name");
            // The map is ordered by name, so with per_page=1 and no name filter the alphabetically
            // first zone is the only one returned.
            for (const auto& [zone, id] : account.zones) {
                if (!name.empty() && zone != name)
                    continue;
                zones.push_back(json::Json{{"id", id}, {"name", zone}, {"status", "active"}});
                if (query_value(request, "per_page") == "1")
                    break;
            }
            return envelope(zones);
        }
        const std::string zones_prefix = "/zones/";
        if (!path.starts_with(zones_prefix))
            return failure(404, 7000, "No route for that URI");
        // For "abc/dns_records/rec3" the zone id is "abc" and the rest is "/dns_records/rec3";
        // with no slash the whole text is the id and the rest is empty, which ends in the 405
        // branch.
        std::string rest = path.substr(zones_prefix.size());
        const auto slash = rest.find('/');
        const std::string zone_id = rest.substr(0, slash);
        bool known_zone = false;
        for (const auto& [zone, id] : account.zones)
            known_zone = known_zone || id == zone_id;
        if (!known_zone)
            return failure(404, 7003, "Could not route to /zones/" + zone_id + ", perhaps your object identifier is invalid?");
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);

        if (rest == "/dns_records" && request.method == "POST") {
            const std::string* type = request.header("Content-Type");
            // A wrong or missing Content-Type is only noted in faults; the create still goes
            // ahead.
            if (!type || *type != "application/json")
                books->faults.push_back("record created without the JSON content type");
            auto body = json::parse(request.body);
            if (!body || !body->is_object() || !(*body)["content"].is_string() || !(*body)["name"].is_string() ||
                !(*body)["type"].is_string() || !(*body)["ttl"].is_number_integer()) {
                books->faults.push_back("malformed record body: " + request.body);
                return failure(400, 9207, "Request body is invalid.");
            }
            if ((*body)["type"] != "TXT")
                return failure(400, 9000, "DNS name is invalid.");
            const std::string name = (*body)["name"].get<std::string>();
            const std::string content = (*body)["content"].get<std::string>();
            // A duplicate is the same zone, name and content; the TTL is not compared.
            for (const auto& r : records)
                if (r.zone_id == zone_id && r.name == name && r.content == content)
                    return failure(400, 81058, "An identical record already exists.");
            // Ids run rec1, rec2 and so on from next_id and are not reused after a delete.
            CloudflareRecord record{"rec" + std::to_string(account.next_id++), zone_id, (*body)["name"].get<std::string>(),
                                    (*body)["content"].get<std::string>(), (*body)["ttl"].get<int>()};
            records.push_back(record);
            changed = record;
            hook = account.on_created;
            response = envelope(record_json(record));
        } else if (rest == "/dns_records" && request.method == "GET") {
            const std::string type = query_value(request, "type");
            const std::string name = query_value(request, "name");
            json::Json list = json::Json::array();
            // Every stored record is TXT, so a type filter other than TXT lists nothing.
            for (const auto& r : records)
                if (r.zone_id == zone_id && (type.empty() || type == "TXT") && (name.empty() || r.name == name))
                    list.push_back(record_json(r));
            response = envelope(list);
        } else if (rest.starts_with("/dns_records/") && request.method == "DELETE") {
            const std::string id = rest.substr(std::string("/dns_records/").size());
            auto it = std::find_if(records.begin(), records.end(),
                                   [&](const CloudflareRecord& r) { return r.id == id && r.zone_id == zone_id; });
            if (it == records.end())
                return failure(404, 81044, "Record does not exist.");
            changed = *it;
            hook = account.on_deleted;
            records.erase(it);
            response = envelope(json::Json{{"id", id}});
        } else {
            return failure(405, 10405, "Method not allowed");
        }
    }
    // The hook and record were copied while locked and run here after the lock is gone.
    if (changed && hook)
        hook(*changed);
    return response;
}

}  // namespace ombri::test
