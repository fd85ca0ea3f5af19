/*
 * Creates, fetches and refreshes orders and their authorizations, and checks each answer before
 * handing it on. create_order signs a list of DNS identifiers, resolves the order URL from
 * Location, and rejects the answer if its identifiers differ from the ones asked for. Every order
 * and authorization that is read has its URLs passed through authority_url. AcmeOrder, ReadyOrder
 * and AcmeAuthorization each keep the parsed body, its URL and the account, so later calls sign
 * with the same transport. fetch_authorizations checks the order's authorization list first and
 * only then fetches each entry in turn.
 */
#include "quillet/order.hpp"

#include <algorithm>
#include <set>

#include "common/http_client.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "quillet/util.hpp"

namespace quillet {
namespace {

using ombri::unexpected;
using ombri::json::Record;

// A missing key or a non-array is an error, and the first element that fails to parse fails the
// whole list.
template <class T>
ombri::Expected<std::vector<T>, std::string> read_list(const Record& record, std::string_view key)
{
    const Json* list = record.find_raw(key);
    if (!list)
        return unexpected(ombri::json::missing_field(key));
    if (!list->is_array())
        return unexpected(ombri::json::invalid_type(*list, "a sequence"));
    std::vector<T> out;
    out.reserve(list->size());
    for (const auto& item : *list) {
        auto element = OMBRI_TRY(T::from_json(item));
        out.push_back(std::move(element));
    }
    return out;
}

Json optional_text(const std::optional<std::string>& value)
{
    // An absent value becomes JSON null, so the key is still written.
    return value ? Json(*value) : Json(nullptr);
}

// An identifier of the authority's as it appears in an error: its type and value quoted, cut to
// the length of the longest DNS name, so that no answer decides how long a message grows.
std::string shown(const ApiIdentifier& identifier)
{
    constexpr std::size_t k_shown_bytes = 253;
    // Each text is cut to at most 253 bytes through first_bytes and quoted as JSON, then "..." is
    // added after the closing quote when anything was cut, e.g. a 300-byte value shows its first
    // 253 bytes.
    auto shown_text = [](std::string_view text) {
        std::string out = ombri::json::dump(Json(std::string(ombri::utf8::first_bytes(text, k_shown_bytes))));
        return text.size() > k_shown_bytes ? out + "..." : out;
    };
    return shown_text(identifier.type) + ":" + shown_text(identifier.value);
}

bool same_identifier(const ApiIdentifier& a, const ApiIdentifier& b)
{
    // The type must match exactly, while the value is compared ignoring letter case, so
    // "dns":"Example.com" matches "dns":"example.com".
    return a.type == b.type && ombri::http::iequals(a.value, b.value);
}

// The authority may spell a name in other letter case, list the names in another order and
// drop a name given twice, but it may not add, change or leave out a name: every identifier of
// the order becomes an authorization to answer and a name of the certificate.
std::optional<std::string> identifiers_mismatch(const std::vector<ApiIdentifier>& asked,
                                                const std::vector<ApiIdentifier>& listed)
{
    // Each name the authority listed must match some requested name.
    for (const auto& identifier : listed)
        if (std::none_of(asked.begin(), asked.end(),
                         [&](const ApiIdentifier& mine) { return same_identifier(mine, identifier); }))
            return "Order lists an identifier that was not requested: " + shown(identifier);
    // Each requested name must appear in the authority's list.
    for (const auto& identifier : asked)
        if (std::none_of(listed.begin(), listed.end(),
                         [&](const ApiIdentifier& theirs) { return same_identifier(theirs, identifier); }))
            return "Order lacks the requested identifier " + shown(identifier);
    // With both directions matched, a longer list can only mean a repeat: asking for [a.com] and
    // getting [a.com, A.COM] passes both loops and fails here, while asking for [a.com, a.com] and
    // getting [a.com] passes.
    if (listed.size() > asked.size())
        return "Order lists " + std::to_string(listed.size()) + " identifiers for the " +
               std::to_string(asked.size()) + " requested";
    return std::nullopt;
}

// Each authorization is fetched and may be answered with a proof and a signed request; an
// order cannot need more of them than it has names, nor the same one twice.
std::optional<std::string> authorizations_mismatch(const ApiOrder& order)
{
    // The caller must have checked that authorizations is present, since it is dereferenced
    // without a test.
    const auto& urls = *order.authorizations;
    // The count is held against the order's own identifiers, which create_order has already
    // matched to the request.
    if (urls.size() > order.identifiers.size())
        return "Order lists " + std::to_string(urls.size()) + " authorizations for " +
               std::to_string(order.identifiers.size()) + " identifiers";
    // The views point into urls, which outlives the set; repeats are found by exact string match.
    std::set<std::string_view> seen;
    for (const auto& url : urls)
        if (!seen.insert(url).second)
            return "Order lists an authorization twice";
    return std::nullopt;
}

}  // namespace

// finalize is always checked; certificate and the authorization URLs only when present. The first
// rejected URL ends the check.
Result<void> check_order_urls(const ApiOrder& order)
{
    OMBRI_TRY(authority_url({}, order.finalize, "finalize"));
    if (order.certificate)
        OMBRI_TRY(authority_url({}, *order.certificate, "certificate"));
    if (order.authorizations)
        for (const auto& url : *order.authorizations)
            OMBRI_TRY(authority_url({}, url, "authorization"));
    return {};
}

// Each challenge URL is checked; an authorization with no challenges passes.
Result<void> check_authorization_urls(const ApiAuth& authorization)
{
    for (const auto& challenge : authorization.challenges)
        OMBRI_TRY(authority_url({}, challenge.url, "challenge"));
    return {};
}

// identifiers and finalize are required; the other fields may be absent, and error is parsed only
// when the record finds it.
ombri::Expected<ApiOrder, std::string> ApiOrder::from_json(const Json& value)
{
    auto record = OMBRI_TRY(Record::open(value, "ApiOrder",
                                         {"status", "expires", "identifiers", "notBefore", "notAfter", "error",
                                          "authorizations", "finalize", "certificate"}));
    ApiOrder out;
    out.status = OMBRI_TRY(record.optional_string("status"));
    out.expires = OMBRI_TRY(record.optional_string("expires"));
    out.identifiers = OMBRI_TRY(read_list<ApiIdentifier>(record, "identifiers"));
    out.not_before = OMBRI_TRY(record.optional_string("notBefore"));
    out.not_after = OMBRI_TRY(record.optional_string("notAfter"));
    if (const Json* error = record.find("error"))
        out.error = OMBRI_TRY(ApiProblem::from_json(*error));
    out.authorizations = OMBRI_TRY(record.optional_string_list("authorizations"));
    out.finalize = OMBRI_TRY(record.string("finalize"));
    out.certificate = OMBRI_TRY(record.optional_string("certificate"));
    return out;
}

// status and expires are left out when unset, while notBefore, notAfter, error, authorizations and
// certificate are written as null, and finalize is always written.
Json ApiOrder::to_json() const
{
    Json out = Json::object();
    if (status)
        out["status"] = *status;
    if (expires)
        out["expires"] = *expires;
    out["identifiers"] = Json::array();
    for (const auto& id : identifiers)
        out["identifiers"].push_back(id.to_json());
    out["notBefore"] = optional_text(not_before);
    out["notAfter"] = optional_text(not_after);
    out["error"] = error ? error->to_json() : Json(nullptr);
    if (authorizations) {
        out["authorizations"] = Json::array();
        for (const auto& url : *authorizations)
            out["authorizations"].push_back(url);
    } else {
        out["authorizations"] = nullptr;
    }
    out["finalize"] = finalize;
    out["certificate"] = optional_text(certificate);
    return out;
}

// identifier and challenges are required; a missing identifier gives a missing-field error before
// it is parsed.
ombri::Expected<ApiAuth, std::string> ApiAuth::from_json(const Json& value)
{
    auto record =
        OMBRI_TRY(Record::open(value, "ApiAuth", {"identifier", "status", "expires", "challenges", "wildcard"}));
    ApiAuth out;
    const Json* identifier = record.find_raw("identifier");
    if (!identifier)
        return unexpected(ombri::json::missing_field("identifier"));
    out.identifier = OMBRI_TRY(ApiIdentifier::from_json(*identifier));
    out.status = OMBRI_TRY(record.optional_string("status"));
    out.expires = OMBRI_TRY(record.optional_string("expires"));
    out.challenges = OMBRI_TRY(read_list<ApiChallenge>(record, "challenges"));
    out.wildcard = OMBRI_TRY(record.optional_boolean("wildcard"));
    return out;
}

// The main name goes first, then the alternative names in the given order, all as DNS identifiers.
Result<AcmeOrder> create_order(const AcmeAccount& account, const std::string& main_name,
                               const std::vector<std::string>& alt_names)
{
    ApiOrder payload;
    payload.identifiers.push_back({"dns", main_name});
    for (const auto& name : alt_names)
        payload.identifiers.push_back({"dns", name});
    // Signed with the account's transport in the default form, unlike the JWK form used while
    // creating the account.
    auto response = OMBRI_TRY(signed_post(account->transport, account->directory.new_order, payload.to_json()));
    auto location = required_header(response, "location");
    if (!location)
        return fail(format_problem(location.error()));
    // The order URL comes from Location, resolved against newOrder; it is later used to fetch and
    // refresh the order.
    auto url = OMBRI_TRY(authority_url(account->directory.new_order, *location, "order"));
    auto order = OMBRI_TRY(read_json_body<ApiOrder>(std::move(response)));
    // The identifiers are compared before the URLs are checked, so a wrong name is reported first.
    if (auto mismatch = identifiers_mismatch(payload.identifiers, order.identifiers))
        return fail(std::move(*mismatch));
    OMBRI_TRY(check_order_urls(order));
    return AcmeOrder{std::move(order), std::move(url), account};
}

Result<AcmeOrder> fetch_order(const AcmeAccount& account, std::string url)
{
    // The retry hint is computed and discarded.
    std::optional<std::chrono::milliseconds> unused;
    return fetch_order(account, std::move(url), real_pacing(), unused);
}

Result<AcmeOrder> fetch_order(const AcmeAccount& account, std::string url, const PollPacing& pacing,
                              std::optional<std::chrono::milliseconds>& retry_after)
{
    auto response = OMBRI_TRY(post_as_get(account->transport, url));
    // retry_after is set from the response before the body is parsed, so it holds the hint even
    // when parsing or the URL check fails.
    retry_after = retry_after_of(response, pacing);
    auto order = OMBRI_TRY(read_json_body<ApiOrder>(std::move(response)));
    OMBRI_TRY(check_order_urls(order));
    return AcmeOrder{std::move(order), std::move(url), account};
}

Result<void> refresh_order(AcmeOrder& order)
{
    // The order is replaced only when the fetch succeeds; on failure it keeps its old contents.
    auto fresh = OMBRI_TRY(fetch_order(order.account, order.url));
    order = std::move(fresh);
    return {};
}

std::optional<ReadyOrder> order_ready_for_finalize(const AcmeOrder& order)
{
    // Both "ready" and "valid" qualify; an absent status or any other value gives no result.
    if (order.order.status && (*order.order.status == "ready" || *order.order.status == "valid"))
        return ReadyOrder{order.order, order.url, order.account};
    return std::nullopt;
}

ReadyOrder order_to_finalize_once_authorized(const AcmeOrder& order)
{
    // No status check: the caller takes a ReadyOrder that is meant to be finalized once its
    // authorizations are done.
    return ReadyOrder{order.order, order.url, order.account};
}

Result<std::vector<AcmeAuthorization>> fetch_authorizations(const AcmeOrder& order)
{
    std::vector<AcmeAuthorization> out;
    // An order without an authorizations list yields an empty vector, not an error.
    if (!order.order.authorizations)
        return out;
    // The list is checked before any request, so a bad list causes no network traffic.
    if (auto mismatch = authorizations_mismatch(order.order))
        return fail(std::move(*mismatch));
    // Authorizations are fetched in the order listed; the first failure returns its error and
    // drops the ones already fetched.
    for (const auto& url : *order.order.authorizations) {
        auto authorization = OMBRI_TRY(fetch_authorization(order.account, url));
        out.push_back(std::move(authorization));
    }
    return out;
}

Result<AcmeAuthorization> fetch_authorization(const AcmeAccount& account, const std::string& url)
{
    auto response = OMBRI_TRY(post_as_get(account->transport, url));
    auto auth = OMBRI_TRY(read_json_body<ApiAuth>(std::move(response)));
    OMBRI_TRY(check_authorization_urls(auth));
    // The URL is kept as given, so later calls on this authorization use the same address.
    return AcmeAuthorization{std::move(auth), url, account};
}

}  // namespace quillet
