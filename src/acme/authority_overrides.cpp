/*
 * Applies the environment's overrides, read anew at each call, to the directory choice and to the
 * roots that the authority's HTTPS is checked against.
 */
#include "acme/authority_overrides.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace ombri {

quillet::DirectoryChoice with_directory_override(quillet::DirectoryChoice choice)
{
    if (choice.kind == quillet::DirectoryChoice::Kind::Url)
        return choice;
    if (const char* url = std::getenv("OMBRI_ACME_DIRECTORY_URL"); url && *url)
        return quillet::DirectoryChoice::custom(url);
    return choice;
}

quillet::Trust authority_trust()
{
    quillet::Trust trust;
    if (const char* file = std::getenv("OMBRI_ACME_CA_FILE"))
        trust.extra_ca_file = file;
    const char* only = std::getenv("OMBRI_ACME_CA_ONLY");
    // System roots are dropped only when OMBRI_ACME_CA_ONLY is exactly "1" and a non-empty CA file
    // is named.
    trust.system_roots = !(only && std::string_view(only) == "1" && !trust.extra_ca_file.empty());
    return trust;
}

}  // namespace ombri
