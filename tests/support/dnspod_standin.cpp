/*
 * Plays the record API for tests: answer() checks each request's headers, method and form, noting
 * every mismatch in the shared faults list while still answering, then acts on the account and
 * records it gets from hold(). Only a wrong login token or a domain outside the account ends a
 * request early, and every result goes through status().
 */
#include "support/dnspod_standin.hpp"

#include <algorithm>
#include <map>

#include "common/json.hpp"
#include "dns/dnspod.hpp"
#include "support/percent_encoding.hpp"

namespace ombri::test {
namespace {

// Every answer is HTTP 200 with a text/html type, so success or failure shows only in the status
// object; that object is added to `extra` when `extra` is a JSON object, and to an empty object
// otherwise.
StandinAnswer status(const std::string& code, const std::string& message, json::Json extra = {})
{
    json::Json body = extra.is_object() ? std::move(extra) : json::Json::object();
    body["status"] = json::Json{{"code", code}, {"message", message}, {"created_at", "2024-05-01 16:00:00"}};
    return {200, json::dump(body), "text/html;charset=UTF-8"};
}

}  // namespace

// The form must carry the id and token joined by a comma, so ("12", "abc") expects login_token
// "12,abc".
DnspodStandin::DnspodStandin(const std::string& token_id, const std::string& token, std::vector<std::string> domains)
    : ProviderApiStandin("", DnspodAccount{token_id + "," + token, std::move(domains)},
                         [this](const StandinRequest& request) { return answer(request); })
{
}

StandinAnswer DnspodStandin::answer(const StandinRequest& request)
{
    auto books = hold();
    DnspodAccount& account = books->own;
    std::vector<DnspodRecord>& records = books->records;
    std::vector<std::string>& faults = books->faults;
    const std::string* agent = request.header("User-Agent");
    if (!agent || *agent != k_dnspod_user_agent)
        faults.push_back("User-Agent: " + (agent ? *agent : std::string("none")));
    const std::string* type = request.header("Content-Type");
    if (!type || *type != "application/x-www-form-urlencoded")
        faults.push_back("Content-Type: " + (type ? *type : std::string("none")));
    if (request.method != "POST")
        faults.push_back("method " + request.method);

    std::map<std::string, std::string> form;
    std::string canonical;
    // std::map keeps the first value of a repeated field and orders names by bytes, so rebuilding
    // the body from it gives the canonical body; "b=2&a=1" becomes "a=1&b=2", and the mismatch is
    // noted as a fault.
    for (const auto& [name, value] : split_pairs(request.body)) {
        if (!form.emplace(name, value).second)
            faults.push_back("field twice: " + name);
    }
    for (const auto& [name, value] : form)
        canonical += (canonical.empty() ? "" : "&") + name + "=" + curl_escape(value);
    if (canonical != request.body)
        faults.push_back("body not in its canonical form: " + request.body);
    // operator[] yields an empty string for a missing field, so an absent format or login_token
    // fails the comparison.
    if (form["format"] != "json")
        faults.push_back("format is " + form["format"]);
    if (form["login_token"] != account.login_token)
        return status("-1", "Login failed.");

    // The leading slash is dropped, so "/Record.List" names the action Record.List.
    const std::string action = request.target.substr(1);
    // Domain.List is answered before the domain check, so it needs no domain field.
    if (action == "Domain.List")
        return status("1", "Action completed successful", json::Json{{"domains", account.domains}});
    if (std::find(account.domains.begin(), account.domains.end(), form["domain"]) == account.domains.end())
        return status("6", "Domain id invalid");
    if (action == "Record.Create") {
        if (form["record_line"] != "默认" || form["record_type"] != "TXT")
            faults.push_back("record_line/record_type: " + form["record_line"] + "/" + form["record_type"]);
        // A record equal in domain, sub-domain, type and value is refused with 104 instead of
        // being stored twice.
        for (const auto& r : records)
            if (r.domain == form["domain"] && r.sub_domain == form["sub_domain"] && r.type == form["record_type"] &&
                r.value == form["value"])
                return status("104", "Record already exists");
        // Ids come from the account's counter as decimal text, so with next_id at 500 the first
        // two records get "500" and "501".
        DnspodRecord record{std::to_string(account.next_id++), form["domain"], form["sub_domain"], form["record_type"],
                            form["value"]};
        records.push_back(record);
        return status("1", "Action completed successful",
                      json::Json{{"record", json::Json{{"id", record.id}, {"name", record.sub_domain}}}});
    }
    if (action == "Record.List") {
        json::Json list = json::Json::array();
        // Only domain and sub-domain are matched, so records of every type under that name are
        // listed.
        for (const auto& r : records)
            if (r.domain == form["domain"] && r.sub_domain == form["sub_domain"])
                list.push_back(json::Json{{"id", r.id}, {"name", r.sub_domain}, {"type", r.type}, {"value", r.value}});
        if (list.empty())
            return status("10", "No records");
        return status("1", "Action completed successful", json::Json{{"records", list}});
    }
    if (action == "Record.Remove") {
        // Removal matches on record_id alone; the domain checked above need not be the record's
        // own.
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const DnspodRecord& r) { return r.id == form["record_id"]; });
        if (it == records.end())
            return status("8", "Record id invalid");
        records.erase(it);
        return status("1", "Action completed successful");
    }
    return status("-7", "Unsupported action");
}

}  // namespace ombri::test
