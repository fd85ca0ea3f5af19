// The arguments of a command as the dispatcher's decoding reads them, written back as a JSON
// object (the struct's keys, defaults filled in), so that a test compares decoding with a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.hpp"
#include "lib/command_args.hpp"

namespace ombri::test {

namespace decoded_args_detail {

// Each echo overload turns one field type of the decoded arguments into its JSON form; which
// overload a field gets follows from its declared type.
inline json::Json echo(const std::string& v) { return v; }
inline json::Json echo(std::int64_t v) { return v; }
inline json::Json echo(bool v) { return v; }
// An empty optional becomes JSON null, so a field left unset shows as null rather than being
// missing.
template <class T>
json::Json echo(const std::optional<T>& v)
{
    return v ? json::Json(*v) : json::Json(nullptr);
}
inline json::Json echo(const IssueRequest& r)
{
    return json::Json{{"domain", r.domain},         {"alt_names", r.alt_names},
                      {"challenge_type", r.challenge_type}, {"provider_id", echo(r.provider_id)},
                      {"dns_manual", r.dns_manual}, {"directory", r.directory},
                      {"contact_email", r.contact_email}};
}
inline json::Json echo(const ProviderInput& p)
{
    return json::Json{{"id", echo(p.id)}, {"kind", p.kind}, {"label", p.label}, {"config", p.config}};
}
inline json::Json echo(const Settings& s) { return to_json(s); }

template <class Args>
Expected<json::Json, json::Json> decode_and_echo(std::string_view name, const platform::CommandPayload& payload)
{
    auto decoded = decode_args<Args>(name, payload);
    if (!decoded)
        return unexpected(std::move(decoded).error());
    json::Json out = json::Json::object();
    // Args::fields() yields a tuple of descriptors, each holding a key and a member pointer; the
    // fold writes every member's echo under its key into the object.
    std::apply([&](const auto&... field) { ((out[std::string(field.key)] = echo((*decoded).*(field.member))), ...); },
               Args::fields());
    return out;
}

}  // namespace decoded_args_detail

// Nullopt for a name outside the table.
inline std::optional<Expected<json::Json, json::Json>> decode_command_args(std::string_view name,
                                                                           const platform::CommandPayload& payload)
{
    const CommandSpec* spec = find_command(name);
    if (!spec)
        return std::nullopt;
    // OMBRI_COMMANDS expands OMBRI_DECODE_CASE once per command, so each CommandId decodes with
    // its own args type.
    switch (spec->id) {
#define OMBRI_DECODE_CASE(cmd, args_type, runs, needs) \
    case CommandId::cmd:                               \
        return decoded_args_detail::decode_and_echo<args::args_type>(name, payload);
        OMBRI_COMMANDS(OMBRI_DECODE_CASE)
#undef OMBRI_DECODE_CASE
    }
    // Reached only when spec->id matches none of the generated cases.
    return std::nullopt;
}

}  // namespace ombri::test
