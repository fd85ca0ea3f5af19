/*
 * Builds the command table from the OMBRI_COMMANDS rows, formats the texts that argument decoding
 * rejects with, and reads each kind of argument value from JSON for decode_args. The read_arg
 * overload is picked by the member's type. The record kinds hand off to their own readers and give
 * their known member lists, which unknown_member uses to refuse extra keys in a build defining
 * OMBRI_REFUSE_UNKNOWN_MEMBERS.
 */
#include "lib/command_args.hpp"

#include "common/try.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ombri {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key)
{
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key)
{
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                       key);
}

const std::vector<CommandSpec>& command_table()
{
    // Built once on first call, in row order, so pointers returned by find_command stay valid for
    // the life of the program.
    static const std::vector<CommandSpec> table = {
#define OMBRI_COMMAND_SPEC(name, args_type, runs, needs) {CommandId::name, #name, Runs::runs, Needs::needs},
        OMBRI_COMMANDS(OMBRI_COMMAND_SPEC)
#undef OMBRI_COMMAND_SPEC
    };
    return table;
}

const CommandSpec* find_command(std::string_view name)
{
    // Linear scan; the first spec whose name matches exactly wins.
    for (const auto& spec : command_table())
        if (spec.name == name)
            return &spec;
    return nullptr;
}

using json::take;

namespace {

template <class T>
Expected<void, std::string> fail(std::string text)
{
    return unexpected(std::move(text));
}

}  // namespace

Expected<ProviderInput, std::string> decode_provider_input(const json::Json& value)
{
    // The record is opened with ProviderInput's known members; OMBRI_TRY returns its error at
    // once.
    auto record = OMBRI_TRY(json::Record::open(value, "ProviderInput",
                                             {k_provider_input_members.begin(), k_provider_input_members.end()}));
    ProviderInput out;
    // Steps run in order and the first failing one returns its error; `id` may be absent, while
    // `kind` and `label` are required.
    for (auto step : {
             take(record.optional_integer("id"), out.id),
             take(record.string("kind"), out.kind),
             take(record.string("label"), out.label),
         }) {
        if (!step)
            return unexpected(std::move(step).error());
    }
    // `config` is read raw and must be a JSON object; it is copied whole, and its own keys are not
    // checked.
    const json::Json* config = record.find_raw("config");
    if (!config)
        return unexpected(json::missing_field("config"));
    if (!config->is_object())
        return unexpected(json::invalid_type(*config, "a map"));
    out.config = *config;
    return out;
}

bool refuses_unknown_members()
{
#if defined(OMBRI_REFUSE_UNKNOWN_MEMBERS) && OMBRI_REFUSE_UNKNOWN_MEMBERS
    return true;
#else
    return false;
#endif
}

namespace detail {

std::span<const std::string_view> record_members(const IssueRequest&)
{
    return k_issue_request_members;
}

std::span<const std::string_view> record_members(const ProviderInput&)
{
    return k_provider_input_members;
}

std::span<const std::string_view> record_members(const Settings&)
{
    return k_settings_members;
}

std::optional<std::string> unknown_member(const json::Json& object, std::span<const std::string_view> known)
{
    // A release build, a value that is no object, or an empty list (every non-record kind) never
    // refuses anything.
    if (!refuses_unknown_members() || !object.is_object() || known.empty())
        return std::nullopt;
    for (const auto& [key, value] : object.items()) {
        if (std::find(known.begin(), known.end(), key) != known.end())
            continue;
        std::string expected;
        // For known {"id", "kind"} and key "x", this gives "unknown field `x`, expected one of
        // `id`, `kind`".
        for (std::string_view name : known)
            expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
        return fmt::format("unknown field `{}`, expected one of {}", key, expected);
    }
    return std::nullopt;
}

Expected<void, std::string> read_arg(const json::Json* value, std::string& out)
{
    if (!value->is_string())
        return fail<void>(json::invalid_type(*value, "a string"));
    out = value->get<std::string>();
    return {};
}

// A non-string goes to the const overload only for its error text; a string is moved out, which
// leaves the payload's copy moved-from.
Expected<void, std::string> read_arg(json::Json* value, std::string& out)
{
    if (!value->is_string())
        return read_arg(static_cast<const json::Json*>(value), out);
    out = std::move(value->get_ref<json::Json::string_t&>());
    return {};
}

Expected<void, std::string> read_arg(const json::Json* value, std::int64_t& out)
{
    // An unsigned value above INT64_MAX is refused, e.g. 9223372036854775808 gives "invalid value:
    // integer `9223372036854775808`, expected i64"; floats and other types fall through to
    // invalid_type.
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return fail<void>(fmt::format("invalid value: integer `{}`, expected i64", u));
        out = static_cast<std::int64_t>(u);
        return {};
    }
    if (!value->is_number_integer())
        return fail<void>(json::invalid_type(*value, "i64"));
    out = value->get<std::int64_t>();
    return {};
}

Expected<void, std::string> read_arg(const json::Json* value, bool& out)
{
    if (!value->is_boolean())
        return fail<void>(json::invalid_type(*value, "a boolean"));
    out = value->get<bool>();
    return {};
}

Expected<void, std::string> read_arg(const json::Json* value, std::optional<std::string>& out)
{
    // An absent key (nullptr) and an explicit null both leave the optional empty.
    if (!value || value->is_null()) {
        out.reset();
        return {};
    }
    if (!value->is_string())
        return fail<void>(json::invalid_type(*value, "a string"));
    out = value->get<std::string>();
    return {};
}

Expected<void, std::string> read_arg(const json::Json* value, std::optional<std::uint64_t>& out)
{
    if (!value || value->is_null()) {
        out.reset();
        return {};
    }
    if (value->is_number_unsigned()) {
        out = value->get<std::uint64_t>();
        return {};
    }
    // A signed integer reaching here is negative, so -3 gives "invalid value: integer `-3`,
    // expected u64".
    if (value->is_number_integer())  // nlohmann keeps non-negative integers unsigned
        return fail<void>(fmt::format("invalid value: integer `{}`, expected u64", value->get<std::int64_t>()));
    return fail<void>(json::invalid_type(*value, "u64"));
}

Expected<void, std::string> read_arg(const json::Json* value, IssueRequest& out)
{
    // take stores the decoded record in `out` or passes the reader's error on unchanged.
    return take(read_issue_request(*value), out);
}

Expected<void, std::string> read_arg(const json::Json* value, ProviderInput& out)
{
    return take(decode_provider_input(*value), out);
}

Expected<void, std::string> read_arg(const json::Json* value, Settings& out)
{
    return take(settings_from_json(*value), out);
}

}  // namespace detail

}  // namespace ombri
