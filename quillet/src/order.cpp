#include "quillet/order.hpp"

#include "quillet/util.hpp"
#include "record_internal.hpp"

namespace quillet {
namespace {

using ombri::unexpected;
using ombri::json::Record;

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
        auto element = T::from_json(item);
        if (!element)
            return unexpected(element.error());
        out.push_back(std::move(*element));
    }
    return out;
}

Json optional_text(const std::optional<std::string>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Result<void> check_order_urls(const ApiOrder& order)
{
    if (auto finalize = authority_url({}, order.finalize, "finalize"); !finalize)
        return unexpected(std::move(finalize).error());
    if (order.certificate)
        if (auto certificate = authority_url({}, *order.certificate, "certificate"); !certificate)
            return unexpected(std::move(certificate).error());
    if (order.authorizations)
        for (const auto& url : *order.authorizations)
            if (auto authorization = authority_url({}, url, "authorization"); !authorization)
                return unexpected(std::move(authorization).error());
    return {};
}

Result<void> check_authorization_urls(const ApiAuth& authorization)
{
    for (const auto& challenge : authorization.challenges)
        if (auto url = authority_url({}, challenge.url, "challenge"); !url)
            return unexpected(std::move(url).error());
    return {};
}

ombri::Expected<ApiOrder, std::string> ApiOrder::from_json(const Json& value)
{
    auto record = Record::open(value, "ApiOrder",
                               {"status", "expires", "identifiers", "notBefore", "notAfter", "error",
                                "authorizations", "finalize", "certificate"});
    if (!record)
        return unexpected(record.error());
    ApiOrder out;
    QUILLET_TRY(out.status, record->optional_string("status"));
    QUILLET_TRY(out.expires, record->optional_string("expires"));
    QUILLET_TRY(out.identifiers, read_list<ApiIdentifier>(*record, "identifiers"));
    QUILLET_TRY(out.not_before, record->optional_string("notBefore"));
    QUILLET_TRY(out.not_after, record->optional_string("notAfter"));
    if (const Json* error = record->find("error"))
        QUILLET_TRY(out.error, ApiProblem::from_json(*error));
    QUILLET_TRY(out.authorizations, record->optional_string_list("authorizations"));
    QUILLET_TRY(out.finalize, record->string("finalize"));
    QUILLET_TRY(out.certificate, record->optional_string("certificate"));
    return out;
}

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

ombri::Expected<ApiAuth, std::string> ApiAuth::from_json(const Json& value)
{
    auto record = Record::open(value, "ApiAuth", {"identifier", "status", "expires", "challenges", "wildcard"});
    if (!record)
        return unexpected(record.error());
    ApiAuth out;
    const Json* identifier = record->find_raw("identifier");
    if (!identifier)
        return unexpected(ombri::json::missing_field("identifier"));
    QUILLET_TRY(out.identifier, ApiIdentifier::from_json(*identifier));
    QUILLET_TRY(out.status, record->optional_string("status"));
    QUILLET_TRY(out.expires, record->optional_string("expires"));
    QUILLET_TRY(out.challenges, read_list<ApiChallenge>(*record, "challenges"));
    QUILLET_TRY(out.wildcard, record->optional_boolean("wildcard"));
    return out;
}

Result<AcmeOrder> create_order(const AcmeAccount& account, const std::string& main_name,
                               const std::vector<std::string>& alt_names)
{
    ApiOrder payload;
    payload.identifiers.push_back({"dns", main_name});
    for (const auto& name : alt_names)
        payload.identifiers.push_back({"dns", name});
    auto response = signed_post(account->transport, account->directory.new_order, payload.to_json());
    if (!response)
        return unexpected(std::move(response).error());
    auto location = required_header(*response, "location");
    if (!location)
        return fail(format_problem(location.error()));
    auto url = authority_url(account->directory.new_order, *location, "order");
    if (!url)
        return unexpected(std::move(url).error());
    auto order = read_json_body<ApiOrder>(std::move(*response));
    if (!order)
        return unexpected(std::move(order).error());
    if (auto checked = check_order_urls(*order); !checked)
        return unexpected(std::move(checked).error());
    return AcmeOrder{std::move(*order), std::move(*url), account};
}

Result<AcmeOrder> fetch_order(const AcmeAccount& account, std::string url)
{
    std::optional<std::chrono::milliseconds> unused;
    return fetch_order(account, std::move(url), real_pacing(), unused);
}

Result<AcmeOrder> fetch_order(const AcmeAccount& account, std::string url, const PollPacing& pacing,
                              std::optional<std::chrono::milliseconds>& retry_after)
{
    auto response = post_as_get(account->transport, url);
    if (!response)
        return unexpected(std::move(response).error());
    retry_after = retry_after_of(*response, pacing);
    auto order = read_json_body<ApiOrder>(std::move(*response));
    if (!order)
        return unexpected(std::move(order).error());
    if (auto checked = check_order_urls(*order); !checked)
        return unexpected(std::move(checked).error());
    return AcmeOrder{std::move(*order), std::move(url), account};
}

Result<void> refresh_order(AcmeOrder& order)
{
    auto fresh = fetch_order(order.account, order.url);
    if (!fresh)
        return unexpected(std::move(fresh).error());
    order = std::move(*fresh);
    return {};
}

std::optional<ReadyOrder> order_ready_for_finalize(const AcmeOrder& order)
{
    if (order.order.status && (*order.order.status == "ready" || *order.order.status == "valid"))
        return ReadyOrder{order.order, order.url, order.account};
    return std::nullopt;
}

Result<std::vector<AcmeAuthorization>> fetch_authorizations(const AcmeOrder& order)
{
    std::vector<AcmeAuthorization> out;
    if (!order.order.authorizations)
        return out;
    for (const auto& url : *order.order.authorizations) {
        auto response = post_as_get(order.account->transport, url);
        if (!response)
            return unexpected(std::move(response).error());
        auto auth = read_json_body<ApiAuth>(std::move(*response));
        if (!auth)
            return unexpected(std::move(auth).error());
        if (auto checked = check_authorization_urls(*auth); !checked)
            return unexpected(std::move(checked).error());
        out.push_back(AcmeAuthorization{std::move(*auth), url, order.account});
    }
    return out;
}

}  // namespace quillet
