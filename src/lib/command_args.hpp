// The 39 commands of the page: their names, where they run, and their arguments as typed
// structures read from the call's payload. Decoding needs no command body, so every command's
// arguments can be read (and tested) whether its subsystem exists or not.
//
// Adding a command, every place it touches:
//  1. Here: a row of OMBRI_COMMANDS (name, argument structure, Main or Task, what the body also
//     receives) and, for a new set of argument keys, an argument structure (OMBRI_ARGS_1/2, or
//     one with its own fields()). A record argument gets its reader in detail::read_arg and its
//     member list in detail::record_members (command_args.cpp).
//  2. The body, in the area it belongs to (src/commands/<area>.hpp/.cpp), returning Result<T>.
//  3. Its registration in lib/command_bodies.cpp (registry.add<CommandId::name>).
//  4. The page's contract: `cmake --build build --target write_page_contract` writes
//     frontend/src/api/contract.json anew (commit it; the test page_contract holds it to the
//     table), and one line in commandApi (frontend/src/api/commands.js).
//  5. Tests: the body's own (tests/commands), the command's arguments in the map of
//     tests/lib/main_thread_commands_test.cpp when it runs on the main thread, the count in
//     CommandTable.HoldsTheThirtyNineNamesOnce (and its list of tasks for a task), and the
//     answer of the browser tests' stand-in (frontend/tests/browser/harness.js) when a page
//     calls it. Registration, argument decoding, the unknown-member refusal and the contract
//     follow from the row by themselves.
#pragma once

#include "layer/application.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "acme/request.hpp"
#include "commands/provider_input.hpp"
#include "common/expected.hpp"
#include "common/json.hpp"
#include "platform/desktop_shell.hpp"
#include "storage/settings.hpp"

namespace ombri {

// The record argument `req` of `start_issue` is IssueRequest, read by read_issue_request
// (acme/request.hpp).

// The record argument `cfg` of `save_provider` is ProviderInput (commands/provider_input.hpp).
Expected<ProviderInput, std::string> decode_provider_input(const json::Json& value);

namespace args {

// One page argument: its key and the member it fills. The member's type gives the kind:
// std::string text, std::int64_t integer, bool boolean, std::optional<std::string> optional
// text, std::optional<std::uint64_t> optional count, and the three records (`Settings` is the
// store's record, read by its own reader).
template <class S, class T>
struct Field {
    std::string_view key;
    T S::*member;
};

struct None {
    static constexpr auto fields() { return std::tuple<>{}; }
};

#define OMBRI_ARGS_1(Name, T1, m1, k1)                                                 \
    struct Name {                                                                      \
        T1 m1{};                                                                       \
        static constexpr auto fields() { return std::tuple{Field<Name, T1>{k1, &Name::m1}}; } \
    }
#define OMBRI_ARGS_2(Name, T1, m1, k1, T2, m2, k2)                                     \
    struct Name {                                                                      \
        T1 m1{};                                                                       \
        T2 m2{};                                                                       \
        static constexpr auto fields()                                                 \
        {                                                                              \
            return std::tuple{Field<Name, T1>{k1, &Name::m1}, Field<Name, T2>{k2, &Name::m2}}; \
        }                                                                              \
    }

OMBRI_ARGS_1(Path, std::string, path, "path");
OMBRI_ARGS_1(Url, std::string, url, "url");
OMBRI_ARGS_1(Text, std::string, text, "text");
OMBRI_ARGS_1(Limit, std::optional<std::uint64_t>, limit, "limit");
OMBRI_ARGS_2(FrontendLog, std::string, level, "level", std::string, msg, "msg");
OMBRI_ARGS_2(KeyValue, std::string, key, "key", std::string, value, "value");
OMBRI_ARGS_1(SettingsRecord, Settings, settings, "settings");
OMBRI_ARGS_1(Id, std::int64_t, id, "id");
OMBRI_ARGS_1(Force, bool, force, "force");
OMBRI_ARGS_1(ProviderConfig, ProviderInput, cfg, "cfg");
OMBRI_ARGS_1(Issue, IssueRequest, req, "req");
OMBRI_ARGS_1(JobId, std::string, job_id, "jobId");
OMBRI_ARGS_2(Duplicate, std::string, domain, "domain", std::optional<std::string>, directory, "directory");
OMBRI_ARGS_1(Version, std::string, version, "version");
OMBRI_ARGS_1(Password, std::string, password, "password");
OMBRI_ARGS_2(Backup, std::string, password, "password", std::string, data, "data");

#undef OMBRI_ARGS_1
#undef OMBRI_ARGS_2

struct IisDeploy {
    std::int64_t cert_id = 0;
    std::string site_name;
    std::string host;
    static constexpr auto fields()
    {
        return std::tuple{Field<IisDeploy, std::int64_t>{"certId", &IisDeploy::cert_id},
                          Field<IisDeploy, std::string>{"siteName", &IisDeploy::site_name},
                          Field<IisDeploy, std::string>{"host", &IisDeploy::host}};
    }
};

}  // namespace args

// What a body receives besides the page's arguments.
enum class Needs { Nothing, State, App, StateAndApp };
// Where the body runs: on the main thread, or as a task on the worker pool.
enum class Runs { Main, Task };

// The command table: name, argument structure, where it runs, what else the body receives.
#define OMBRI_COMMANDS(X)                                                        \
    X(get_app_info, None, Main, State)                                           \
    X(get_platform_info, None, Main, State)                                      \
    X(probe_port80, None, Main, State)                                           \
    X(open_path, Path, Main, App)                                                \
    X(open_url, Url, Main, App)                                                  \
    X(copy_to_clipboard, Text, Main, App)                                        \
    X(get_logs, Limit, Main, Nothing)                                            \
    X(clear_logs, None, Main, Nothing)                                           \
    X(frontend_log, FrontendLog, Main, Nothing)                                  \
    X(get_settings, None, Main, State)                                           \
    X(set_setting, KeyValue, Main, StateAndApp)                                  \
    X(set_settings, SettingsRecord, Main, StateAndApp)                           \
    X(list_certificates, None, Main, State)                                      \
    X(get_certificate, Id, Main, State)                                          \
    X(delete_certificate, Id, Main, State)                                       \
    X(get_usage_guide, Id, Main, State)                                          \
    X(export_deploy_package, Id, Main, StateAndApp)                              \
    X(renew_now, Id, Main, StateAndApp)                                          \
    X(check_renewals, Force, Task, StateAndApp)                                  \
    X(iis_status, None, Task, Nothing)                                           \
    X(iis_deploy_cert, IisDeploy, Task, State)                                   \
    X(list_providers, None, Main, State)                                         \
    X(save_provider, ProviderConfig, Task, State)                                \
    X(test_provider, Id, Task, State)                                            \
    X(delete_provider, Id, Task, State)                                          \
    X(start_issue, Issue, Main, StateAndApp)                                     \
    X(cancel_issue, JobId, Main, State)                                          \
    X(get_job_status, JobId, Main, State)                                        \
    X(confirm_txt, JobId, Main, State)                                           \
    X(check_duplicate, Duplicate, Main, State)                                   \
    X(check_update, Force, Task, State)                                          \
    X(dismiss_update, Version, Main, State)                                      \
    X(get_dismissed_update_version, None, Main, State)                           \
    X(download_update, None, Task, StateAndApp)                                  \
    X(cancel_update_download, None, Main, State)                                 \
    X(install_update, Path, Task, App)                                           \
    X(open_release_page, None, Main, App)                                        \
    X(export_backup_package, Password, Task, StateAndApp)                        \
    X(import_backup_package, Backup, Task, StateAndApp)

enum class CommandId {
#define OMBRI_COMMAND_ID(name, args_type, runs, needs) name,
    OMBRI_COMMANDS(OMBRI_COMMAND_ID)
#undef OMBRI_COMMAND_ID
};

// Counted from the table, which sizes the dispatcher's handler table.
inline constexpr std::size_t k_command_count = 0
#define OMBRI_COMMAND_ONE(name, args_type, runs, needs) +1
    OMBRI_COMMANDS(OMBRI_COMMAND_ONE)
#undef OMBRI_COMMAND_ONE
    ;

struct CommandSpec {
    CommandId id;
    std::string_view name;
    Runs runs;
    Needs needs;
};

// The whole table in its order.
const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive lookup; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);

template <CommandId Id>
struct ArgsOf;
#define OMBRI_COMMAND_ARGS(name, args_type, runs, needs) \
    template <>                                          \
    struct ArgsOf<CommandId::name> {                     \
        using type = args::args_type;                    \
    };
OMBRI_COMMANDS(OMBRI_COMMAND_ARGS)
#undef OMBRI_COMMAND_ARGS
template <CommandId Id>
using ArgsOf_t = typename ArgsOf<Id>::type;

// The rejection texts of argument decoding.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

namespace detail {

// Reads one argument value by the kind of `out`. `value` is nullptr when the key is absent.
// Errors are the reason part of the rejection (without the outer form).
Expected<void, std::string> read_arg(const json::Json* value, std::string& out);
// The same, moving the text out of a value that is given up.
Expected<void, std::string> read_arg(json::Json* value, std::string& out);
Expected<void, std::string> read_arg(const json::Json* value, std::int64_t& out);
Expected<void, std::string> read_arg(const json::Json* value, bool& out);
Expected<void, std::string> read_arg(const json::Json* value, std::optional<std::string>& out);
Expected<void, std::string> read_arg(const json::Json* value, std::optional<std::uint64_t>& out);
Expected<void, std::string> read_arg(const json::Json* value, IssueRequest& out);
Expected<void, std::string> read_arg(const json::Json* value, ProviderInput& out);
Expected<void, std::string> read_arg(const json::Json* value, Settings& out);

// The members a record argument knows; empty for the other kinds.
std::span<const std::string_view> record_members(const IssueRequest&);
std::span<const std::string_view> record_members(const ProviderInput&);
std::span<const std::string_view> record_members(const Settings&);
template <class T>
std::span<const std::string_view> record_members(const T&)
{
    return {};
}

// In a build that refuses unknown members (refuses_unknown_members()): the reason naming the
// first key of `object` that is not among `known`; otherwise, and for a value that is no
// object, none.
std::optional<std::string> unknown_member(const json::Json& object, std::span<const std::string_view> known);

template <class T>
inline constexpr bool k_optional_kind = false;
template <class T>
inline constexpr bool k_optional_kind<std::optional<T>> = true;

}  // namespace detail

// Whether this build refuses a payload key or record member that the back end does not read
// (the test build, OMBRI_REFUSE_UNKNOWN_MEMBERS): a page that sends a name the back end does
// not know, such as `acme_directory` in a request, is told so instead of being run without it.
// The release ignores such members.
bool refuses_unknown_members();

// Reads the arguments of `command` from `payload` in table order; the first argument that
// cannot be read stops it. The error is the rejection value: the JSON string
// "invalid args `key` for command `name`: reason". Where unknown members are refused, a payload
// key the command does not read is refused after the arguments were read, with the first
// argument's key (or none of them, for a command that reads none).
// On a payload the caller gives up (not const), texts move out of it into the arguments instead
// of being copied: the import's argument is the whole backup file.
template <class Args, class Payload>
    requires std::is_same_v<std::remove_const_t<Payload>, platform::CommandPayload>
Expected<Args, json::Json> decode_args(std::string_view command, Payload& payload)
{
    Args out{};
    std::optional<std::string> failure;
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto read_one = [&](const auto& f) {
                if (failure)
                    return;
                using Member = std::remove_reference_t<decltype(out.*(f.member))>;
                if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
                    failure = invalid_args_text(f.key, command, bytes_payload_reason(command, f.key));
                    return;
                }
                auto& object = std::get<json::Json>(payload);
                decltype(&object) value = nullptr;
                if (object.is_object()) {
                    auto it = object.find(f.key);
                    if (it != object.end())
                        value = &*it;
                }
                if (!value && !detail::k_optional_kind<Member>) {
                    failure = invalid_args_text(f.key, command, missing_key_reason(command, f.key));
                    return;
                }
                auto read = detail::read_arg(value, out.*(f.member));
                if (!read) {
                    failure = invalid_args_text(f.key, command, read.error());
                    return;
                }
                if (value)
                    if (auto unknown = detail::unknown_member(*value, detail::record_members(out.*(f.member))))
                        failure = invalid_args_text(f.key, command, *unknown);
            };
            (read_one(field), ...);
        },
        Args::fields());
    constexpr std::size_t key_count = std::tuple_size_v<decltype(Args::fields())>;
    if constexpr (key_count > 0) {
        const auto* object = std::get_if<json::Json>(&payload);
        if (!failure && object) {
            const std::array<std::string_view, key_count> keys =
                std::apply([](const auto&... field) { return std::array<std::string_view, key_count>{field.key...}; },
                           Args::fields());
            if (auto unknown = detail::unknown_member(*object, keys))
                failure = invalid_args_text(keys.front(), command, *unknown);
        }
    }
    if (failure)
        return unexpected(json::Json(*failure));
    return out;
}

}  // namespace ombri
