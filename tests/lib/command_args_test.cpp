/*
 * Checks how a page's command payload becomes typed arguments. Each row of k_cases names a
 * command, a JSON payload, and either the JSON text of the decoded arguments or the exact
 * rejection text. expect_decoded parses the payload, calls decode_command_args and compares
 * results as dumped JSON. A second table covers keys that the back end does not read, and which
 * result it expects depends on refuses_unknown_members. The remaining tests check the command
 * table's names and task commands, that decode_args moves text out of a payload it may take, exact
 * name matching, and the refusal of byte payloads.
 */
#include <gtest/gtest.h>

#include <set>

#include "lib/command_args.hpp"
#include "support/decoded_args.hpp"

namespace ombri {
namespace {

using test::decode_command_args;

// expected and error are both JSON texts. A row with an error is checked as a rejection whatever
// expected holds.
struct DecodeCase {
    const char* command;
    const char* payload;  // JSON text
    const char* expected; // JSON text of the decoded arguments, or nullptr
    const char* error;    // the rejection text, or nullptr
};

// Rejections read "invalid args `key` for command `name`: reason". The key is the argument being
// read, and for a record argument it is the whole record. Numbers written with a point or exponent
// are floats even when whole, so 1e3 is refused as `1000.0`. 9223372036854775808 is one past the
// largest i64 and is refused as an invalid value. The largest u64 is accepted for limit. Absent
// optional keys decode to null. Missing record fields take defaults such as alt_names [],
// dns_manual false and directory "staging".
const DecodeCase k_cases[] = {
    // text
    {"open_path", R"({"path":"/tmp/x"})", R"({"path":"/tmp/x"})", nullptr},
    {"open_path", R"({})", nullptr, "invalid args `path` for command `open_path`: command open_path missing required key path"},
    {"open_path", R"({"path":null})", nullptr, "invalid args `path` for command `open_path`: invalid type: null, expected a string"},
    {"open_path", R"({"path":5})", nullptr, "invalid args `path` for command `open_path`: invalid type: integer `5`, expected a string"},
    {"open_path", R"([])", nullptr, "invalid args `path` for command `open_path`: command open_path missing required key path"},
    {"set_setting", R"({"key":"auto_renew","value":true})", nullptr,
     "invalid args `value` for command `set_setting`: invalid type: boolean `true`, expected a string"},
    // integer
    {"get_certificate", R"({"id":3})", R"({"id":3})", nullptr},
    {"get_certificate", R"({"id":-4})", R"({"id":-4})", nullptr},
    {"get_certificate", R"({"id":3.0})", nullptr, "invalid args `id` for command `get_certificate`: invalid type: floating point `3.0`, expected i64"},
    {"get_certificate", R"({"id":1e3})", nullptr, "invalid args `id` for command `get_certificate`: invalid type: floating point `1000.0`, expected i64"},
    {"get_certificate", R"({"id":"3"})", nullptr, "invalid args `id` for command `get_certificate`: invalid type: string \"3\", expected i64"},
    {"get_certificate", R"({"id":9223372036854775808})", nullptr,
     "invalid args `id` for command `get_certificate`: invalid value: integer `9223372036854775808`, expected i64"},
    {"get_certificate", R"({"id":null})", nullptr, "invalid args `id` for command `get_certificate`: invalid type: null, expected i64"},
    {"delete_provider", R"({})", nullptr, "invalid args `id` for command `delete_provider`: command delete_provider missing required key id"},
    // boolean
    {"check_update", R"({"force":true})", R"({"force":true})", nullptr},
    {"check_renewals", R"({"force":"true"})", nullptr,
     "invalid args `force` for command `check_renewals`: invalid type: string \"true\", expected a boolean"},
    {"check_renewals", R"({"force":null})", nullptr, "invalid args `force` for command `check_renewals`: invalid type: null, expected a boolean"},
    {"check_update", R"({})", nullptr, "invalid args `force` for command `check_update`: command check_update missing required key force"},
    // optional text
    {"check_duplicate", R"({"domain":"a.example"})", R"({"domain":"a.example","directory":null})", nullptr},
    {"check_duplicate", R"({"domain":"a.example","directory":null})", R"({"domain":"a.example","directory":null})", nullptr},
    {"check_duplicate", R"({"domain":"a.example","directory":"production"})", R"({"domain":"a.example","directory":"production"})", nullptr},
    {"check_duplicate", R"({"domain":"a.example","directory":7})", nullptr,
     "invalid args `directory` for command `check_duplicate`: invalid type: integer `7`, expected a string"},
    // optional count
    {"get_logs", R"({})", R"({"limit":null})", nullptr},
    {"get_logs", R"({"limit":null})", R"({"limit":null})", nullptr},
    {"get_logs", R"({"limit":0})", R"({"limit":0})", nullptr},
    {"get_logs", R"({"limit":18446744073709551615})", R"({"limit":18446744073709551615})", nullptr},
    {"get_logs", R"({"limit":-1})", nullptr, "invalid args `limit` for command `get_logs`: invalid value: integer `-1`, expected u64"},
    {"get_logs", R"({"limit":1.5})", nullptr, "invalid args `limit` for command `get_logs`: invalid type: floating point `1.5`, expected u64"},
    {"get_logs", R"({"limit":"10"})", nullptr, "invalid args `limit` for command `get_logs`: invalid type: string \"10\", expected u64"},
    // several arguments: the first that fails stops the reading
    {"iis_deploy_cert", R"({"siteName":5,"host":""})", nullptr,
     "invalid args `certId` for command `iis_deploy_cert`: command iis_deploy_cert missing required key certId"},
    {"iis_deploy_cert", R"({"certId":2,"siteName":5})", nullptr,
     "invalid args `siteName` for command `iis_deploy_cert`: invalid type: integer `5`, expected a string"},
    {"iis_deploy_cert", R"({"certId":2,"siteName":"Default","host":""})", R"({"certId":2,"siteName":"Default","host":""})", nullptr},
    {"import_backup_package", R"({"data":"AA=="})", nullptr,
     "invalid args `password` for command `import_backup_package`: command import_backup_package missing required key password"},
    {"cancel_issue", R"({"job_id":"x"})", nullptr, "invalid args `jobId` for command `cancel_issue`: command cancel_issue missing required key jobId"},
    // records
    {"start_issue", R"({"req":{"domain":"a.example","challenge_type":"http01","contact_email":"a@b.c"}})",
     R"({"req":{"domain":"a.example","alt_names":[],"challenge_type":"http01","provider_id":null,"dns_manual":false,"directory":"staging","contact_email":"a@b.c"}})",
     nullptr},
    {"start_issue",
     R"({"req":{"domain":"*.a.example","alt_names":["b.example"],"challenge_type":"dns01","provider_id":4,"dns_manual":true,"directory":"production","contact_email":""}})",
     R"({"req":{"domain":"*.a.example","alt_names":["b.example"],"challenge_type":"dns01","provider_id":4,"dns_manual":true,"directory":"production","contact_email":""}})",
     nullptr},
    {"start_issue", R"({"req":{"domain":"a.example","challenge_type":"http01"}})", nullptr,
     "invalid args `req` for command `start_issue`: missing field `contact_email`"},
    {"start_issue", R"({"req":"a.example"})", nullptr,
     "invalid args `req` for command `start_issue`: invalid type: string \"a.example\", expected struct IssueRequest"},
    // Stored with the certificate and deciding its later runs: only the two known values each.
    {"start_issue", R"({"req":{"domain":"a.example","challenge_type":"dns-01","contact_email":""}})", nullptr,
     "invalid args `req` for command `start_issue`: unknown variant `dns-01`, expected `http01` or `dns01`"},
    {"start_issue", R"({"req":{"domain":"a.example","challenge_type":"HTTP01","contact_email":""}})", nullptr,
     "invalid args `req` for command `start_issue`: unknown variant `HTTP01`, expected `http01` or `dns01`"},
    {"start_issue",
     R"({"req":{"domain":"a.example","challenge_type":"dns01","directory":"Production","contact_email":""}})",
     nullptr,
     "invalid args `req` for command `start_issue`: unknown variant `Production`, expected `staging` or `production`"},
    {"start_issue", R"({"req":{"domain":"a.example","challenge_type":"dns01","directory":"","contact_email":""}})",
     nullptr, "invalid args `req` for command `start_issue`: unknown variant ``, expected `staging` or `production`"},
    {"start_issue", R"({"req":null})", nullptr, "invalid args `req` for command `start_issue`: invalid type: null, expected struct IssueRequest"},
    {"start_issue", R"({})", nullptr, "invalid args `req` for command `start_issue`: command start_issue missing required key req"},
    {"start_issue", R"({"req":{"domain":"a","challenge_type":"http01","contact_email":"","provider_id":"4"}})", nullptr,
     "invalid args `req` for command `start_issue`: invalid type: string \"4\", expected i64"},
    {"save_provider", R"({"cfg":{"kind":"cloudflare","label":"cf","config":{"api_token":"t","n":[1]}}})",
     R"({"cfg":{"id":null,"kind":"cloudflare","label":"cf","config":{"api_token":"t","n":[1]}}})", nullptr},
    {"save_provider", R"({"cfg":{"id":2,"kind":"dnspod","label":"d","config":{}}})",
     R"({"cfg":{"id":2,"kind":"dnspod","label":"d","config":{}}})", nullptr},
    {"save_provider", R"({"cfg":{"kind":"dnspod","label":"d","config":[]}})", nullptr,
     "invalid args `cfg` for command `save_provider`: invalid type: sequence, expected a map"},
    {"save_provider", R"({"cfg":{"kind":"dnspod","config":{}}})", nullptr, "invalid args `cfg` for command `save_provider`: missing field `label`"},
    {"save_provider", R"({"cfg":1})", nullptr, "invalid args `cfg` for command `save_provider`: invalid type: integer `1`, expected struct ProviderInput"},
    {"set_settings",
     R"({"settings":{"acme_directory":"staging","contact_email":"","auto_renew":true,"run_at_login":false,"http01_port":8080,"cert_key_type":"ec","notify_expiring":true,"notify_renew_success":false,"notify_renew_failed":true}})",
     R"({"settings":{"acme_directory":"staging","contact_email":"","auto_renew":true,"run_at_login":false,"http01_port":8080,"default_provider_id":null,"cert_key_type":"ec","notify_expiring":true,"notify_renew_success":false,"notify_renew_failed":true}})",
     nullptr},
    {"set_settings",
     R"({"settings":{"acme_directory":"staging","auto_renew":true,"run_at_login":false,"http01_port":80,"cert_key_type":"ec","notify_expiring":true,"notify_renew_success":false,"notify_renew_failed":true}})",
     nullptr, "invalid args `settings` for command `set_settings`: missing field `contact_email`"},
    {"set_settings",
     R"({"settings":{"acme_directory":"staging","contact_email":"","auto_renew":true,"run_at_login":false,"http01_port":80.5,"cert_key_type":"ec","notify_expiring":true,"notify_renew_success":false,"notify_renew_failed":true}})",
     nullptr, "invalid args `settings` for command `set_settings`: invalid type: floating point `80.5`, expected i64"},
    {"set_settings", R"({"settings":[]})", nullptr,
     "invalid args `settings` for command `set_settings`: invalid length 0, expected struct Settings with 10 elements"},
    // commands without page arguments take any payload
    {"get_app_info", R"({"unused":1})", R"({})", nullptr},
    {"cancel_update_download", R"(null)", R"({})", nullptr},
};

// Parameterised over k_cases, one test per row.
class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// `expected` the JSON text of the decoded arguments, or nullptr for the rejection `error`.
void expect_decoded(const char* command, const char* payload_text, const char* expected, const char* error)
{
    // The payload text must be valid JSON. A parse failure stops the case before decoding.
    auto payload = json::parse(payload_text);
    ASSERT_TRUE(payload) << payload.error();
    // The outer optional is empty only for an unknown command. The inner value holds either the
    // decoded arguments or the rejection text.
    auto decoded = decode_command_args(command, platform::CommandPayload(*payload));
    ASSERT_TRUE(decoded.has_value());
    if (!expected) {
        // On a surprise success, the decoded arguments are printed to show what was read.
        ASSERT_FALSE(*decoded) << json::dump(decoded->value());
        // The rejection is a JSON string, so the text is compared as a JSON value.
        EXPECT_EQ(decoded->error(), json::Json(error));
    } else {
        ASSERT_TRUE(*decoded) << json::dump(decoded->error());
        // Both sides go through json::dump, so spacing in the expected text does not matter.
        EXPECT_EQ(json::dump(decoded->value()), json::dump(*json::parse(expected)));
    }
}

TEST_P(DecodeTest, DecodesOrRejects)
{
    const DecodeCase& c = GetParam();
    // The error wins: a row with a rejection text is checked only as a rejection.
    expect_decoded(c.command, c.payload, c.error ? nullptr : c.expected, c.error);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DecodeTest, testing::ValuesIn(k_cases));

// Names the back end does not read: refused in the test build (so that a name the page spells
// otherwise fails its test), ignored in the release.
struct UnknownMemberCase {
    // Fields of one case: the command, its payload, the arguments that a release reads and the
    // test build's rejection.
    const char* command;
    const char* payload;
    const char* ignored_as;  // the arguments a release reads
    const char* refusal;     // the test build's rejection
};

// In the start_issue case the release drops acme_directory, so directory keeps its default of
// staging. The same happens to secret for save_provider, http_port for set_settings and extra for
// frontend_log.
const UnknownMemberCase k_unknown_member_cases[] = {
    // A request that names the directory by the settings' key would run against staging.
    {"start_issue", R"({"req":{"domain":"a.example","challenge_type":"http01","contact_email":"","acme_directory":"production"}})",
     R"({"req":{"domain":"a.example","alt_names":[],"challenge_type":"http01","provider_id":null,"dns_manual":false,"directory":"staging","contact_email":""}})",
     "invalid args `req` for command `start_issue`: unknown field `acme_directory`, expected one of `domain`, `alt_names`, "
     "`challenge_type`, `provider_id`, `dns_manual`, `directory`, `contact_email`"},
    {"save_provider", R"({"cfg":{"kind":"dnspod","label":"d","config":{"secret_id":"x"},"secret":"y"}})",
     R"({"cfg":{"id":null,"kind":"dnspod","label":"d","config":{"secret_id":"x"}}})",
     "invalid args `cfg` for command `save_provider`: unknown field `secret`, expected one of `id`, `kind`, `label`, `config`"},
    {"set_settings",
     R"({"settings":{"acme_directory":"staging","contact_email":"","auto_renew":true,"run_at_login":false,"http01_port":80,"cert_key_type":"ec","notify_expiring":true,"notify_renew_success":false,"notify_renew_failed":true,"http_port":8080}})",
     R"({"settings":{"acme_directory":"staging","contact_email":"","auto_renew":true,"run_at_login":false,"http01_port":80,"default_provider_id":null,"cert_key_type":"ec","notify_expiring":true,"notify_renew_success":false,"notify_renew_failed":true}})",
     "invalid args `settings` for command `set_settings`: unknown field `http_port`, expected one of `acme_directory`, "
     "`contact_email`, `auto_renew`, `run_at_login`, `http01_port`, `default_provider_id`, `cert_key_type`, "
     "`notify_expiring`, `notify_renew_success`, `notify_renew_failed`"},
    // A payload key beside the arguments, and one in place of a key a call may leave out.
    {"frontend_log", R"({"level":"info","msg":"hi","extra":1})", R"({"level":"info","msg":"hi"})",
     "invalid args `level` for command `frontend_log`: unknown field `extra`, expected one of `level`, `msg`"},
    {"check_duplicate", R"({"domain":"a.example","acme_directory":"production"})", R"({"domain":"a.example","directory":null})",
     "invalid args `domain` for command `check_duplicate`: unknown field `acme_directory`, expected one of `domain`, "
     "`directory`"},
};

// Parameterised over k_unknown_member_cases.
class UnknownMemberTest : public testing::TestWithParam<UnknownMemberCase> {};

TEST_P(UnknownMemberTest, RefusedInTheTestBuildIgnoredInTheRelease)
{
    const UnknownMemberCase& c = GetParam();
    // In a build that refuses unknown keys, expected is null and the refusal is checked. Otherwise
    // the ignored_as arguments must come out with no error.
    expect_decoded(c.command, c.payload, refuses_unknown_members() ? nullptr : c.ignored_as, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Members, UnknownMemberTest, testing::ValuesIn(k_unknown_member_cases));

TEST(UnknownMembers, TheTestBuildRefusesThem)
{
    // The tests run on the build that refuses them; the release's reading is the other branch above.
    EXPECT_TRUE(refuses_unknown_members());
}

TEST(CommandTable, HoldsTheThirtyNineNamesOnce)
{
    // The set catches duplicate names. Each entry must also be the one that find_command returns
    // for its own name.
    std::set<std::string_view> names;
    for (const auto& spec : command_table()) {
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        // Every name is between 8 and 28 characters long.
        EXPECT_GE(spec.name.size(), 8u) << spec.name;
        EXPECT_LE(spec.name.size(), 28u) << spec.name;
        EXPECT_EQ(find_command(spec.name), &spec);
    }
    // Unique names, counted, equal k_command_count, which is pinned to 39.
    EXPECT_EQ(names.size(), k_command_count);
    EXPECT_EQ(k_command_count, 39u);
    std::vector<std::string_view> tasks;
    // Collected in table order, so the expected list below must follow the order of the table.
    for (const auto& spec : command_table())
        if (spec.runs == Runs::Task)
            tasks.push_back(spec.name);
    // test_provider and delete_provider wait for the provider's API (the deletion removes the
    // provider's TXT records first), save_provider for the keyring that may first keep the
    // secrets' key, the IIS commands for helper programs, the import for its key derivation and
    // a file of up to 64 MiB: none may hold up the window.
    EXPECT_EQ(tasks, (std::vector<std::string_view>{"check_renewals", "iis_status", "iis_deploy_cert", "save_provider",
                                                    "test_provider",
                                                    "delete_provider", "check_update", "download_update", "install_update",
                                                    "export_backup_package", "import_backup_package"}));
}

TEST(DecodeArgs, TextsMoveOutOfAPayloadThatIsGivenUp)
{
    const std::string data(1000, 'Q');
    platform::CommandPayload payload = json::Json{{"password", "pass phrase"}, {"data", data}};
    const platform::CommandPayload& shared = payload;
    // Read through a const reference, the text is copied and the payload keeps its data.
    auto copied = decode_args<args::Backup>("import_backup_package", shared);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(copied->data, data);
    EXPECT_EQ(std::get<json::Json>(payload)["data"], data) << "a payload read as const is left as it was";

    // Read from a non-const payload, the data text is moved out, leaving "" in the payload.
    auto moved = decode_args<args::Backup>("import_backup_package", payload);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->data, data);
    EXPECT_EQ(std::get<json::Json>(payload)["data"], "") << "the text was copied instead of moved";
    // A value of the wrong kind is refused as before.
    platform::CommandPayload wrong = json::Json{{"password", "p"}, {"data", 5}};
    // Even on the moving path, a value of the wrong kind is refused with the usual type message.
    auto refused = decode_args<args::Backup>("import_backup_package", wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(json::dump(refused.error()).find("invalid type: integer `5`, expected a string"), std::string::npos);
}

TEST(CommandTable, NamesMatchExactly)
{
    // Case, a trailing space, a shorter prefix, the empty name and a trailing newline are all
    // unknown. So find_command returns nullptr and decode_command_args returns no value at all.
    for (const char* name : {"Get_logs", "get_logs ", "get_log", "GET_LOGS", "", "get_logs\n"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_command(name), nullptr);
        EXPECT_FALSE(decode_command_args(name, platform::CommandPayload(json::Json::object())).has_value());
    }
}

TEST(CommandTable, EveryCommandDecodesAndBytesPayloadIsRefusedByThoseWithArguments)
{
    // A byte payload with three bytes, which is not a JSON object.
    const platform::CommandPayload bytes = std::vector<std::uint8_t>{1, 2, 3};
    for (const auto& spec : command_table()) {
        SCOPED_TRACE(spec.name);
        auto decoded = decode_command_args(spec.name, bytes);
        ASSERT_TRUE(decoded.has_value());
        auto empty = decode_command_args(spec.name, platform::CommandPayload(json::Json::object()));
        ASSERT_TRUE(empty.has_value());
        // A command takes arguments if an empty object is refused, or if it decodes to something
        // non-empty. For example, get_app_info gives {} and takes none, while get_logs gives
        // {"limit":null} and takes one.
        bool takes_arguments = !(*empty) || !empty->value().empty();
        if (!takes_arguments) {
            // Commands without arguments accept any payload, including bytes.
            EXPECT_TRUE(*decoded);
            continue;
        }
        ASSERT_FALSE(*decoded);
        // Those with arguments refuse bytes with a text that names the bytes payload.
        std::string text = decoded->error().get<std::string>();
        EXPECT_NE(text.find("but the IPC call used a bytes payload"), std::string::npos) << text;
    }
}

TEST(CommandTable, BytesPayloadReasonNamesTheFirstKey)
{
    // An empty byte payload is refused too. The reason names limit, the first key that get_logs
    // reads.
    auto decoded = decode_command_args("get_logs", platform::CommandPayload(std::vector<std::uint8_t>{}));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_FALSE(*decoded);
    EXPECT_EQ(decoded->error(),
              json::Json("invalid args `limit` for command `get_logs`: command get_logs expected a value for key limit "
                         "but the IPC call used a bytes payload"));
}

}  // namespace
}  // namespace ombri
