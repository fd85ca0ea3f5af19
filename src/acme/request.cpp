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
    auto record = OMBRI_TRY(json::Record::open(value, "IssueRequest",
                                               {k_issue_request_members.begin(), k_issue_request_members.end()}));
    const json::Record& r = record;

    IssueRequest req;
    auto domain = OMBRI_TRY(r.string("domain"));
    req.domain = std::move(domain);

    // Members with a default may be missing, but when present they must have their own type:
    // a null list or flag is refused, not taken as the default.
    if (r.find_raw("alt_names")) {
        auto alt_names = OMBRI_TRY(r.string_list("alt_names"));
        req.alt_names = std::move(alt_names);
    }

    auto challenge_type = OMBRI_TRY(r.string("challenge_type"));
    req.challenge_type = std::move(challenge_type);

    auto provider_id = OMBRI_TRY(r.optional_integer("provider_id"));
    req.provider_id = provider_id;

    if (r.find_raw("dns_manual")) {
        auto dns_manual = OMBRI_TRY(r.boolean("dns_manual"));
        req.dns_manual = dns_manual;
    }

    if (r.find_raw("directory")) {
        auto directory = OMBRI_TRY(r.string("directory"));
        req.directory = std::move(directory);
    }

    auto contact_email = OMBRI_TRY(r.string("contact_email"));
    req.contact_email = std::move(contact_email);

    // Both are stored with the certificate and decide later runs (the folder, the renewal's
    // challenge), so a near miss such as "Production" or "dns-01" is refused here.
    OMBRI_TRY(one_of(req.challenge_type, "http01", "dns01"));
    OMBRI_TRY(one_of(req.directory, "staging", "production"));
    return req;
}

}  // namespace ombri
