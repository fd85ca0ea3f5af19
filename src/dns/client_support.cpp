#include "dns/client_support.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "dns/names.hpp"

namespace ombri {

Result<ProviderAnswer> exchange_with_provider(http::Request request, const ProviderFailureTexts& texts)
{
    request.timeout = k_provider_request_timeout;
    auto sent = http::send(request);
    if (!sent)
        return unexpected(
            BackendError(ErrorCode::DnsProviderApi, std::string(texts.no_answer)).with_detail(sent.error()));
    if (sent->body_error)
        return unexpected(
            BackendError(ErrorCode::DnsProviderApi, std::string(texts.unreadable)).with_detail(*sent->body_error));
    return read_provider_answer(sent->status, sent->body, texts);
}

Result<ProviderAnswer> read_provider_answer(int status, std::string_view body, const ProviderFailureTexts& texts)
{
    auto parsed = json::parse(body);
    if (!parsed)
        return unexpected(
            BackendError(ErrorCode::DnsProviderApi, std::string(texts.unreadable)).with_detail(parsed.error()));
    return ProviderAnswer{status, std::move(parsed).value()};
}

std::string provider_base_url(const char* variable, std::string_view real_endpoint)
{
    if (const char* configured = std::getenv(variable); configured && *configured)
        return configured;
    return std::string(real_endpoint);
}

Result<RecordPlace> place_record(std::string_view record_name)
{
    RecordPlace place{zone_for_name(record_name), {}};
    auto relative = relative_record_name(record_name, place.zone);
    if (!relative)
        return unexpected(BackendError(ErrorCode::InvalidDomain, "记录名不在其 DNS 区域内")
                              .with_detail(fmt::format("{} is not in the zone {}", record_name, place.zone)));
    place.host = relative->empty() ? std::string("@") : std::move(*relative);
    return place;
}

const std::string* string_member(const json::Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string())
        return nullptr;
    return it->get_ptr<const std::string*>();
}

std::string text_member_or_empty(const json::Json& object, std::string_view key)
{
    const std::string* text = string_member(object, key);
    return text ? *text : std::string();
}

}  // namespace ombri
