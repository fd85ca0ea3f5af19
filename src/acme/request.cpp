#include "acme/request.hpp"

#include "common/try.hpp"

#include <string_view>

#include <fmt/format.h>

namespace ombri {
namespace {

Expected<void, std::string> one_of(const std::string& value, std::string_view first, std::string_view second)
{
    if (value == first || value == second)
        return {};
    return unexpected(fmt::format("unknown variant `{}`, expected `{}` or `{}`", value, first, second));
}

}  // namespace

Expected<IssueRequest, std::string> read_issue_request(const json::Json& value)
{
    auto record = json::Record::open(value, "IssueRequest",
                                     {k_issue_request_members.begin(), k_issue_request_members.end()});
    if (!record)
        return unexpected(std::move(record).error());
    const json::Record& r = *record;

    IssueRequest req;
    auto domain = r.string("domain");
    if (!domain)
        return unexpected(std::move(domain).error());
    req.domain = std::move(*domain);

    // Members with a default may be missing, but when present they must have their own type:
    // a null list or flag is refused, not taken as the default.
    if (r.find_raw("alt_names")) {
        auto alt_names = r.string_list("alt_names");
        if (!alt_names)
            return unexpected(std::move(alt_names).error());
        req.alt_names = std::move(*alt_names);
    }

    auto challenge_type = r.string("challenge_type");
    if (!challenge_type)
        return unexpected(std::move(challenge_type).error());
    req.challenge_type = std::move(*challenge_type);

    auto provider_id = r.optional_integer("provider_id");
    if (!provider_id)
        return unexpected(std::move(provider_id).error());
    req.provider_id = *provider_id;

    if (r.find_raw("dns_manual")) {
        auto dns_manual = r.boolean("dns_manual");
        if (!dns_manual)
            return unexpected(std::move(dns_manual).error());
        req.dns_manual = *dns_manual;
    }

    if (r.find_raw("directory")) {
        auto directory = r.string("directory");
        if (!directory)
            return unexpected(std::move(directory).error());
        req.directory = std::move(*directory);
    }

    auto contact_email = r.string("contact_email");
    if (!contact_email)
        return unexpected(std::move(contact_email).error());
    req.contact_email = std::move(*contact_email);

    // Both are stored with the certificate and decide later runs (the folder, the renewal's
    // challenge), so a near miss such as "Production" or "dns-01" is refused here.
    OMBRI_TRY(one_of(req.challenge_type, "http01", "dns01"));
    OMBRI_TRY(one_of(req.directory, "staging", "production"));
    return req;
}

}  // namespace ombri
