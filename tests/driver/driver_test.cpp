/*
 * Runs the driver executable as a child process for each test, feeding it a file of JSON lines and
 * parsing each output line back into JSON. The answers are checked against exact expected values
 * and, for settings and certificates, against the SQLite database left in the temporary data
 * directory. Each test uses a fresh TempDir, so no database, log or key file carries over between
 * tests. Some tests seed the database by opening it directly and let it close at the end of a
 * scope before the driver starts. Order is checked too: event and shell lines come before the
 * answer of the command that caused them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "common/json.hpp"
#include "common/time_format.hpp"
#include "lib/dispatcher.hpp"
#include "storage/certificates.hpp"
#include "storage/migrations.hpp"
#include "storage/settings.hpp"
#include "support/tcp_listener.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

// Runs the real driver binary over `input` and returns its output lines as JSON. The driver's
// key file and anything else under the user's configuration go to the temporary directory.
std::vector<json::Json> run_driver(const test::TempDir& dir, const std::string& input)
{
    test::write_file(dir / "in.jsonl", input);
    // Both XDG variables point inside `dir`, so the key file and other per-user data stay in the
    // test's directory. Every path is single-quoted for the shell, and stdin and stdout are
    // redirected to files in the same directory.
    std::string command = "XDG_CONFIG_HOME='" + (dir / "config").string() + "' XDG_DATA_HOME='" +
                          (dir / "share").string() + "' '" + OMBRI_DRIVER_PATH + "' --data-dir '" +
                          (dir / "data").string() + "' < '" + (dir / "in.jsonl").string() + "' > '" +
                          (dir / "out.jsonl").string() + "'";
    // std::system returns the shell's wait status, and 0 means the driver exited with status 0.
    // EXPECT rather than ASSERT lets the output still be checked after a bad exit.
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0);
    std::vector<json::Json> lines;
    std::istringstream out(test::read_file(dir / "out.jsonl"));
    std::string line;
    // Each output line is parsed on its own. A line that fails to parse is reported and dropped,
    // so the callers' size checks also catch it.
    while (std::getline(out, line)) {
        auto parsed = json::parse(line);
        EXPECT_TRUE(parsed) << line;
        if (parsed)
            lines.push_back(*parsed);
    }
    return lines;
}

// Five input lines get five answers in input order. An unknown command name (the lookup is
// case-sensitive) and a non-JSON line are each answered with an error, and the driver keeps
// reading.
TEST(Driver, AnswersEachLineInOrder)
{
    test::TempDir dir;
    auto lines = run_driver(dir, R"({"cmd":"clear_logs"}
{"cmd":"get_logs","args":{"limit":5}}
{"cmd":"get_logs","args":{"limit":-1}}
{"cmd":"Get_logs","args":{}}
not json
)");
    ASSERT_EQ(lines.size(), 5u);
    // The `contains` check separates {"ok":null} from an answer that has no "ok" key at all.
    EXPECT_TRUE(lines[0].contains("ok") && lines[0]["ok"].is_null()) << json::dump(lines[0]);
    ASSERT_TRUE(lines[1].contains("ok")) << json::dump(lines[1]);
    EXPECT_TRUE(lines[1]["ok"].is_array());
    // A negative limit is refused while the arguments are decoded, and the full error text is
    // compared exactly.
    EXPECT_EQ(lines[2]["err"], "invalid args `limit` for command `get_logs`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(lines[3]["err"], "Command Get_logs not found");
    EXPECT_TRUE(lines[4].contains("err"));
    // The driver opens its log file in the data directory at start, so the file exists after any
    // run.
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "app.log"));
}

// If the expected text fails to parse, this records a failure and returns a default Json, so the
// comparison that follows fails instead of crashing.
json::Json line(const char* text)
{
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : json::Json();
}

// A call nested 100,000 levels deep used to take the whole back end down with the stack.
TEST(Driver, DeeplyNestedArgumentsAreRefusedAndTheNextCallIsAnswered)
{
    test::TempDir dir;
    // This is a valid array nested 100,000 levels deep, far beyond the 512-level limit named in
    // the expected error.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    auto lines = run_driver(dir, R"({"cmd":"frontend_log","args":{"level":"info","msg":)" + deep + "}}\n" +
                                     R"({"cmd":"get_logs","args":{"limit":1}})" + "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["err"], "nesting deeper than 512 levels");
    // The second answer shows the driver went on reading after it refused the first line.
    EXPECT_TRUE(lines[1].contains("ok")) << json::dump(lines[1]);
}

TEST(Driver, ALineLongerThanAnyValidRequestIsRefusedUnreadAndTheNextCallIsAnswered)
{
    test::TempDir dir;
    // An argument that get_settings never reads, just past the largest valid request.
    const std::string head = R"({"cmd":"get_settings","args":{"unused":")";
    // The head plus (k_max_request_size + 1 - head.size()) copies of 'A' is exactly
    // k_max_request_size + 1 bytes. Adding the closing `"}}` gives a line of k_max_request_size +
    // 4 bytes.
    std::string input = head + std::string(k_max_request_size + 1 - head.size(), 'A') + "\"}}\n";
    input += R"({"cmd":"get_logs","args":{"limit":1}})";
    input += "\n";
    auto lines = run_driver(dir, input);
    // Frees the large input buffer once the driver has read it.
    input.clear();
    input.shrink_to_fit();
    ASSERT_EQ(lines.size(), 2u);
    // Only the first 200 characters of the answer are printed on failure, in case it echoes the
    // long line.
    ASSERT_TRUE(lines[0].contains("err")) << json::dump(lines[0]).substr(0, 200);
    // The size refusal is an object with a code and a message, while parse and argument errors
    // elsewhere are plain strings.
    EXPECT_EQ(lines[0]["err"]["code"], "ERR_INTERNAL");
    EXPECT_EQ(lines[0]["err"]["message"], "请求内容过大，已拒绝");
    EXPECT_TRUE(lines[1].contains("ok")) << json::dump(lines[1]);
}

TEST(Driver, GetSettingsAnswersAndWritesTheTenDefaults)
{
    test::TempDir dir;
    auto lines = run_driver(dir, "{\"cmd\":\"get_settings\"}\n");
    ASSERT_EQ(lines.size(), 1u);
    // The whole answer is compared with ==, so any missing, extra or differently typed key fails
    // the test.
    EXPECT_EQ(lines[0], line(R"({"ok":{"acme_directory":"staging","contact_email":"","auto_renew":true,)"
                             R"("run_at_login":true,"http01_port":80,"default_provider_id":null,"cert_key_type":"rsa",)"
                             R"("notify_expiring":true,"notify_renew_success":true,"notify_renew_failed":true}})"));
    auto db = open_database(dir / "data" / "ssl_cert.db");
    ASSERT_TRUE(db);
    // On an empty database, get_settings also writes one row per entry of k_default_settings, and
    // each row is checked here.
    for (const auto& [key, value] : k_default_settings) {
        SCOPED_TRACE(std::string(key));
        auto row = get_setting_value(*db, key);
        ASSERT_TRUE(row);
        // The read result wraps an optional: the outer level says the read worked, and the inner
        // level says a value is stored.
        EXPECT_EQ(*row, std::optional<std::string>(std::string(value)));
    }
}

TEST(Driver, SetSettingRejectsBadValuesExactlyAndStoresGoodOnes)
{
    // Each case pairs one input line with the exact answer expected for it. All cases go to a
    // single run, so they act in order on one database.
    struct Case {
        const char* input;
        const char* answer;
    } cases[] = {
        {R"({"cmd":"set_setting","args":{"key":"http01_port","value":"abc"}})",
         R"({"err":{"code":"ERR_INVALID_SETTING","message":"HTTP 验证端口无效"}})"},
        {R"({"cmd":"set_setting","args":{"key":"http01_port","value":"65536"}})",
         R"({"err":{"code":"ERR_INVALID_SETTING","message":"HTTP 验证端口必须在 1-65535 之间"}})"},
        {R"({"cmd":"set_setting","args":{"key":"acme_directory","value":"Production"}})",
         R"({"err":{"code":"ERR_INVALID_SETTING","message":"申请环境仅支持 staging / production"}})"},
        {R"({"cmd":"set_setting","args":{"key":"cert_key_type","value":true}})",
         R"({"err":"invalid args `value` for command `set_setting`: invalid type: boolean `true`, expected a string"})"},
        {R"({"cmd":"set_setting","args":{"key":"http01_port","value":"+8080"}})", R"({"ok":null})"},
        {R"({"cmd":"set_settings","args":{"settings":{"acme_directory":"nope","contact_email":"","auto_renew":true,)"
         R"("run_at_login":true,"http01_port":0,"cert_key_type":"rsa","notify_expiring":true,)"
         R"("notify_renew_success":true,"notify_renew_failed":true}}})",
         R"({"err":{"code":"ERR_INVALID_SETTING","message":"HTTP 验证端口必须在 1-65535 之间"}})"},
    };
    std::string input;
    for (const auto& c : cases)
        input += std::string(c.input) + "\n";
    test::TempDir dir;
    auto lines = run_driver(dir, input);
    // Exactly one line per case means none of these keys causes an extra shell or event line.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].input);
        EXPECT_EQ(lines[i], line(cases[i].answer));
    }
    auto db = open_database(dir / "data" / "ssl_cert.db");
    ASSERT_TRUE(db);
    // "+8080" passes the port check and is stored as the text it came as, sign included.
    EXPECT_EQ(get_setting_value(*db, "http01_port").value(), std::optional<std::string>("+8080"));
    // The rejected set_settings wrote nothing, and no get_settings call wrote defaults, so
    // acme_directory has no row.
    EXPECT_EQ(get_setting_value(*db, "acme_directory").value(), std::nullopt);
}

TEST(Driver, RunAtLoginReachesTheLoginEntryFacility)
{
    test::TempDir dir;
    auto lines = run_driver(dir, R"({"cmd":"set_setting","args":{"key":"run_at_login","value":"yes"}}
{"cmd":"get_settings"}
{"cmd":"set_setting","args":{"key":"run_at_login","value":"false"}}
)");
    // Three commands give five lines, because each run_at_login change prints an autostart report
    // line before its own answer.
    ASSERT_EQ(lines.size(), 5u);
    // "yes" is not "false": the entry stays, as get_settings and the next start read it.
    EXPECT_EQ(lines[0], line(R"({"shell":"autostart","enabled":true})"));
    EXPECT_EQ(lines[1], line(R"({"ok":null})"));
    EXPECT_EQ(lines[2]["ok"]["run_at_login"], true);
    EXPECT_EQ(lines[3], line(R"({"shell":"autostart","enabled":false})"));
    EXPECT_EQ(lines[4], line(R"({"ok":null})"));
}

// A row that cannot be read reads as its default, and stays as it is beside the default rows
// written for the missing keys.
TEST(Driver, GetSettingsReadsAnUnreadableRowAsItsDefaultAndKeepsIt)
{
    test::TempDir dir;
    {
        auto db = open_database(dir / "data" / "ssl_cert.db");
        ASSERT_TRUE(db);
        // Stores the value as a blob, which the settings reader cannot take as text.
        ASSERT_TRUE(db->execute("INSERT INTO settings (key, value) VALUES ('http01_port', X'3830FF')"));
    }
    auto lines = run_driver(dir, "{\"cmd\":\"get_settings\"}\n");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].contains("ok")) << json::dump(lines[0]);
    // The unreadable row is answered as the default port.
    EXPECT_EQ(lines[0]["ok"]["http01_port"], 80);
    auto db = open_database(dir / "data" / "ssl_cert.db");
    ASSERT_TRUE(db);
    // One query returns the total row count together with the kept row's bytes and type.
    auto stmt = db->prepare("SELECT (SELECT COUNT(*) FROM settings), hex(value), typeof(value) FROM settings "
                            "WHERE key = 'http01_port'");
    ASSERT_TRUE(stmt && *stmt->step());
    // Ten rows: the original http01_port row plus one default row for each other key, so the bad
    // row was not overwritten.
    EXPECT_EQ(*stmt->column_i64(0), 10);
    EXPECT_EQ(*stmt->column_text(1), "3830FF");
    EXPECT_EQ(*stmt->column_text(2), "blob");
}

TEST(Driver, SystemCommandsAnswerFromTheState)
{
    test::TempDir dir;
    // The unused "extra" argument to get_app_info is ignored rather than refused.
    auto lines = run_driver(dir, R"({"cmd":"get_app_info","args":{"extra":1}}
{"cmd":"get_platform_info"}
{"cmd":"frontend_log","args":{"level":"Error","msg":"page line\nforged"}}
{"cmd":"get_logs","args":{"limit":1}}
{"cmd":"open_url","args":{"url":"https://example.invalid/x"}}
{"cmd":"copy_to_clipboard","args":{"text":"abc"}}
{"cmd":"cancel_update_download"}
)");
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], line(R"({"ok":{"version":"0.1.11","platform":"linux","arch":"x86_64",)"
                             R"("name":"Ombri 免费SSL证书管理工具","launchedByAutostart":false}})"));
    const json::Json& info = lines[1]["ok"];
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["arch"], "x86_64");
    EXPECT_EQ(info["certsDirTemplate"], (dir / "data" / "certs").string());
    ASSERT_TRUE(info["http01PrivilegeNote"].is_string());
    // rfind(prefix, 0) == 0 is a starts-with check.
    EXPECT_EQ(info["http01PrivilegeNote"].get<std::string>().rfind("提示：Linux 下普通用户无法监听 80 端口", 0), 0u);
    EXPECT_EQ(lines[2], line(R"({"ok":null})"));
    ASSERT_EQ(lines[3]["ok"].size(), 1u);
    // get_logs with limit 1 returns the newest entry: the page's "Error" level is recorded as
    // INFO.
    EXPECT_EQ(lines[3]["ok"][0]["level"], "INFO");
    // The newline inside the page's message is stored as a backslash and 'n', so it cannot start a
    // second log line of its own.
    EXPECT_EQ(lines[3]["ok"][0]["msg"], "[frontend] page line\\nforged");
    // open_url reaches the reporting opener, whose shell line comes before the command's answer.
    EXPECT_EQ(lines[4], line(R"({"shell":"open","target":"https://example.invalid/x"})"));
    EXPECT_EQ(lines[5], line(R"({"ok":null})"));
    // No clipboard is installed in the driver, so the copy fails with ERR_INTERNAL and the failure
    // text as its detail.
    EXPECT_EQ(lines[6], line(R"({"err":{"code":"ERR_INTERNAL","message":"内部错误","detail":"no clipboard is available"}})"));
    EXPECT_EQ(lines[7], line(R"({"ok":null})"));
}

TEST(Driver, ProbePort80ProbesTheConfiguredPort)
{
    // The listener holds a port, so a probe aimed at that port finds it taken.
    test::TcpListener busy;
    test::TempDir dir;
    auto lines = run_driver(dir, "{\"cmd\":\"set_setting\",\"args\":{\"key\":\"http01_port\",\"value\":\"" +
                                     std::to_string(busy.port()) + "\"}}\n{\"cmd\":\"probe_port80\"}\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], line(R"({"ok":null})"));
    const json::Json& probe = lines[1]["ok"];
    EXPECT_EQ(probe["free"], false) << json::dump(lines[1]);
    EXPECT_EQ(probe["code"], "busy");
    ASSERT_TRUE(probe["detail"].is_string());
    // On Linux, os error 98 is EADDRINUSE.
    EXPECT_NE(probe["detail"].get<std::string>().find("(os error 98)"), std::string::npos);
    // The probe reports the configured port, not 80.
    EXPECT_EQ(probe["port"], busy.port());
}

// The tray's check item forces a check, so it runs while automatic renewal is off; the driver's
// window counts as hidden, so the summary also goes out as a desktop notification.
TEST(Driver, TrayCheckIsForcedAndNotifiesOnlyWhileTheWindowIsHidden)
{
    struct Case {
        const char* name;
        const char* auto_renew;
        bool due_manual_certificate;
        bool window_shown;
        const char* summary;
        int skipped;
    } cases[] = {
        // Unforced, a check with automatic renewal off would find nothing and say so.
        {"auto_renew off, one manual-DNS certificate due", "false", true, false, "检查完成：已为 0 张证书触发续期", 1},
        {"auto_renew on, nothing due", "true", false, false, "检查完成：所有证书均未到期，无需续期", 0},
        // The page shows the summary itself: no desktop notification over it.
        {"window shown, nothing due", "true", false, true, "检查完成：所有证书均未到期，无需续期", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory and database.
        test::TempDir dir;
        {
            auto db = open_database(dir / "data" / "ssl_cert.db");
            ASSERT_TRUE(db);
            ASSERT_TRUE(put_setting_value(*db, "auto_renew", c.auto_renew));
            if (c.due_manual_certificate) {
                CertificateRecord record;
                record.domain = "manual.example.com";
                record.challenge_type = "dns01";
                record.directory = "staging";
                record.cert_chain_path = "/c";
                record.private_key_path = "/k";
                // Issued 80 days ago and expiring in 10 days, so the certificate is due. As a
                // dns01 certificate it is counted as skipped, not triggered.
                record.issued_at = format_rfc3339_utc(system_now() - std::chrono::hours(24 * 80));
                record.expires_at = format_rfc3339_utc(system_now() + std::chrono::hours(24 * 10));
                ASSERT_TRUE(insert_certificate_record(*db, record));
            }
        }
        std::string input;
        std::vector<json::Json> expected;
        if (c.window_shown) {
            input += "{\"driver\":\"tray\",\"item\":\"show\"}\n";
            expected.push_back(line(R"({"event":"window://shown","payload":null})"));
            expected.push_back(line(R"({"ok":null})"));
        }
        input += "{\"driver\":\"tray\",\"item\":\"check\"}\n";
        json::Json done = json::Json::object();
        done["summary"] = c.summary;
        done["triggered"] = 0;
        done["failed"] = 0;
        done["skipped"] = c.skipped;
        // The expected lines are compared as a whole vector, so the order of event, notification
        // and answer matters.
        expected.push_back(json::Json{{"event", "renewal://check-done"}, {"payload", done}});
        if (!c.window_shown)
            expected.push_back(
                json::Json{{"shell", "notify"}, {"title", "Ombri 免费SSL证书管理工具"}, {"body", c.summary}});
        expected.push_back(line(R"({"ok":null})"));
        EXPECT_EQ(run_driver(dir, input), expected);
        auto db = open_database(dir / "data" / "ssl_cert.db");
        ASSERT_TRUE(db);
        // Every tray check records last_check_at, in each case.
        EXPECT_TRUE(get_setting_value(*db, "last_check_at").value().has_value());
    }
}

}  // namespace
}  // namespace ombri
