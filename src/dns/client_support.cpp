/*
 * Holds the steps every provider client shares. exchange_with_provider sets the time-out, sends
 * the request and hands the body to read_provider_answer, which only parses it and leaves judging
 * to each client. place_record splits a record name into zone and host before any request is made,
 * and is_same_txt_value compares listed TXT values. without_secrets builds every masked form of
 * each secret and replaces them in an error. operation_without_secrets wraps a body so that each
 * failure it returns passes through that masking and each success passes through untouched.
 */
#include "dns/client_support.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "dns/names.hpp"

namespace ombri {

Result<ProviderAnswer> exchange_with_provider(http::Request request, const ProviderFailureTexts& texts)
{
    // This overrides any time-out the caller set on the request, so every client gets the same
    // bound.
    request.timeout = k_provider_request_timeout;
    auto sent = http::send(request);
    if (!sent)
        return unexpected(
            BackendError(ErrorCode::DnsProviderApi, std::string(texts.no_answer)).with_detail(sent.error()));
    // A status and head arrived but the body did not come whole, which counts as unreadable rather
    // than as no answer.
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
    // An empty relative name becomes "@", the name the APIs give the zone's apex.
    place.host = relative->empty() ? std::string("@") : std::move(*relative);
    return place;
}

bool is_same_txt_value(std::string_view listed, std::string_view value)
{
    if (listed == value)
        return true;
    // The size check comes first, so front() and back() are reached only on a text of at least two
    // bytes. For example, value abc matches listed "abc": its size is 3 + 2 = 5, it has quotes at
    // both ends and abc in between.
    return listed.size() == value.size() + 2 && listed.front() == '"' && listed.back() == '"' &&
           listed.substr(1, value.size()) == value;
}

namespace {

void replace_all(std::string& text, std::string_view part)
{
    constexpr std::string_view k_mask = "***";
    // The search resumes after the inserted mask rather than at the replaced part, so a mask is
    // never searched again. For example, with part "ab" in "abab", the first pass gives "***ab",
    // the search restarts at 3, and the second pass gives "******". The part must not be empty.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + k_mask.size()))
        text.replace(at, part.size(), k_mask);
}

std::string redacted(std::string text, const std::vector<std::string>& forms)
{
    for (const auto& form : forms)
        replace_all(text, form);
    return text;
}

}  // namespace

BackendError without_secrets(BackendError error, const std::vector<std::string_view>& secrets)
{
    std::vector<std::string> forms;
    for (const std::string_view whole : secrets) {
        // A peer that trims what it received repeats the secret without its surrounding blanks.
        for (const std::string_view secret : {whole, utf8::is_valid(whole) ? utf8::trim_white_space(whole) : whole}) {
            // An empty secret, or one that trims to nothing, adds no form.
            if (secret.empty())
                continue;
            forms.emplace_back(secret);
            forms.push_back(percent_encode(secret));
            // Dumping the secret as a JSON string and cutting off the outer quotes gives it as it
            // appears escaped inside a JSON text, so a secret holding a quote is also found with a
            // backslash before the quote.
            const std::string quoted = json::dump(json::Json(std::string(secret)));
            forms.push_back(quoted.substr(1, quoted.size() - 2));
        }
    }
    // Longer forms first, so that a shorter one inside a longer one leaves no piece behind.
    std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // The error code is kept as it is; only the message and the detail are masked.
    BackendError out(error.code(), redacted(error.message(), forms));
    // Cut after the masking, so that no piece of a secret is left at the cut.
    if (error.detail())
        return std::move(out).with_detail(utf8::excerpt_within(redacted(*error.detail(), forms), k_peer_reason_max_bytes));
    return out;
}

DnsOperation operation_without_secrets(std::vector<std::string_view> secrets, DnsOperation::Body body)
{
    // The secrets and the body are moved into the closure, so the views must refer to texts that
    // outlive every run of the operation.
    return DnsOperation([secrets = std::move(secrets), body = std::move(body)]() -> Result<void> {
        auto done = body();
        if (done)
            return done;
        return unexpected(without_secrets(std::move(done).error(), secrets));
    });
}

const std::string* string_member(const json::Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string())
        return nullptr;
    // The pointer points into the JSON value, so it stays valid only while that object lives and
    // is not changed.
    return it->get_ptr<const std::string*>();
}

std::string text_member_or_empty(const json::Json& object, std::string_view key)
{
    const std::string* text = string_member(object, key);
    // This returns a copy, so the result does not depend on how long the object lives.
    return text ? *text : std::string();
}

}  // namespace ombri
