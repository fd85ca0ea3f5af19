/*
 * Tests get_settings, set_setting and set_settings against a real app state in a temporary
 * directory, with a fake data protection and a recording autostart. get_settings writes any
 * missing default rows, keeps stored ones, and reads an unreadable row as its default with a
 * warning. set_setting checks one key, stores it and logs the change, and for run_at_login it also
 * calls autostart. set_settings checks a whole record in a fixed order and writes the ten rows in
 * one go. Each test reads back the raw rows, the log through info_lines, and autostart.calls.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/autostart_sync.hpp"
#include "commands/settings.hpp"
#include "lib/startup_recovery.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"
#include "support/fake_data_protection.hpp"
#include "support/recording_autostart.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

// Members are initialised in declaration order, so dir exists before make_state uses its path, and
// state is opened on a fresh directory for each test.
struct SettingsCommandTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<AppState> state = make_state();
    RecordingAutostart autostart;

    std::shared_ptr<AppState> make_state()
    {
        auto created = open_app_state(dir.path(), "linux", false, std::make_shared<FakeDataProtection>());
        EXPECT_TRUE(created.has_value());
        return *created;
    }

    // Answers nullopt when the key has no row; a failed read fails the test.
    std::optional<std::string> row(const char* key)
    {
        auto db = state->db()->lock();
        auto value = get_setting_value(*db, key);
        EXPECT_TRUE(value.has_value());
        return value ? *value : std::nullopt;
    }

    // Counts every settings row; once the defaults are written there are 10.
    std::int64_t row_count()
    {
        auto db = state->db()->lock();
        auto stmt = db->prepare("SELECT COUNT(*) FROM settings");
        EXPECT_TRUE(stmt.has_value() && *stmt->step());
        return *stmt->column_i64(0);
    }

    void exec(const std::string& sql)
    {
        auto db = state->db()->lock();
        ASSERT_TRUE(db->execute_script(sql).has_value()) << sql;
    }
};

// Oldest first (the logger gives the newest first).
std::vector<std::string> info_lines()
{
    std::vector<std::string> lines;
    // Each entry is put at the front, which turns the logger's newest-first order into
    // oldest-first, as "LEVEL message".
    for (const auto& entry : get_logs(1000))
        lines.insert(lines.begin(), entry.level + " " + entry.msg);
    return lines;
}

// The first read writes all ten default rows and answers with them, and neither the first read nor
// the second logs anything.
TEST_F(SettingsCommandTest, FirstReadWritesTheDefaults)
{
    clear_logs();
    auto settings = get_settings(*state);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(json::dump(to_json(*settings)),
              R"({"acme_directory":"staging","contact_email":"","auto_renew":true,"run_at_login":true,)"
              R"("http01_port":80,"default_provider_id":null,"cert_key_type":"rsa","notify_expiring":true,)"
              R"("notify_renew_success":true,"notify_renew_failed":true})");
    EXPECT_EQ(row_count(), 10);
    for (const auto& [key, fallback] : k_default_settings)
        EXPECT_EQ(row(std::string(key).c_str()), std::string(fallback));
    // A read is routine (every visit of the wizard or the settings page): it leaves the log alone.
    EXPECT_EQ(info_lines(), std::vector<std::string>{});
    ASSERT_TRUE(get_settings(*state).has_value());
    EXPECT_EQ(info_lines(), std::vector<std::string>{});
}

TEST_F(SettingsCommandTest, ReadKeepsStoredRowsAndWritesOnlyMissingOnes)
{
    // Values stored in non-standard forms are read leniently: "+8080" reads as 8080 and "TRUE" as
    // true, and an empty key type stays empty. The rows keep their stored text, and only the four
    // missing keys are added, which makes 10 rows.
    exec("INSERT INTO settings (key, value) VALUES ('acme_directory', 'production'), ('http01_port', '+8080'), "
         "('auto_renew', 'TRUE'), ('run_at_login', 'false'), ('cert_key_type', ''), "
         "('default_provider_id', '7')");
    auto settings = get_settings(*state);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->acme_directory, "production");
    EXPECT_EQ(settings->http01_port, 8080);
    EXPECT_TRUE(settings->auto_renew);
    EXPECT_FALSE(settings->run_at_login);
    EXPECT_EQ(settings->cert_key_type, "");
    EXPECT_EQ(settings->default_provider_id, 7);
    EXPECT_EQ(row("http01_port"), "+8080");
    EXPECT_EQ(row("auto_renew"), "TRUE");
    EXPECT_EQ(row("cert_key_type"), "");
    EXPECT_EQ(row("contact_email"), "");
    EXPECT_EQ(row_count(), 10);
}

// A row that cannot be read reads as its default and stays as it is, with a warning that names
// its key; the missing rows are written, and no error reaches the caller.
TEST_F(SettingsCommandTest, UnreadableRowReadsAsItsDefaultAndIsKept)
{
    struct Case {
        const char* key;
        const char* value_sql;
    };
    // Each case stores one key as an SQL blob literal or a cast text value.
    const Case cases[] = {
        {"contact_email", "X'FF'"},
        {"run_at_login", "X''"},
        {"cert_key_type", "X'00FF'"},
        {"cert_key_type", "CAST(X'C328' AS TEXT)"},
        {"http01_port", "X'3830'"},
        {"default_provider_id", "X'37'"},
        {"notify_renew_failed", "X'66616C7365'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value_sql);
        exec("DELETE FROM settings");
        exec(std::string("INSERT INTO settings (key, value) VALUES ('") + c.key + "', " + c.value_sql + ")");
        // Takes the hex of the value joined with its SQLite type name, so the check covers both
        // the bytes and the storage type, not only the text.
        auto stored_form = [&] {
            auto db = state->db()->lock();
            auto stmt = db->prepare(std::string("SELECT hex(value) || typeof(value) FROM settings WHERE key='") +
                                    c.key + "'");
            EXPECT_TRUE(stmt && *stmt->step());
            return stmt ? stmt->column_text(0).value_or("") : std::string();
        };
        const std::string before = stored_form();
        clear_logs();
        auto settings = get_settings(*state);
        ASSERT_TRUE(settings.has_value()) << settings.error().to_text();
        // The answer is all defaults even though one key is stored.
        EXPECT_EQ(json::dump(to_json(*settings)),
                  R"({"acme_directory":"staging","contact_email":"","auto_renew":true,"run_at_login":true,)"
                  R"("http01_port":80,"default_provider_id":null,"cert_key_type":"rsa","notify_expiring":true,)"
                  R"("notify_renew_success":true,"notify_renew_failed":true})");
        EXPECT_EQ(row_count(), 10);
        EXPECT_EQ(stored_form(), before);
        const auto lines = info_lines();
        const std::string warning = std::string("WARN setting ") + c.key + " cannot be read (";
        // Exactly one warning that names the key and begins "cannot be read (".
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.starts_with(warning); }),
                  1);
    }
}

TEST_F(SettingsCommandTest, SetSettingValidation)
{
    struct Case {
        const char* key;
        const char* value;
        const char* refusal;  // nullptr: stored
    };
    // Ports must be plain decimal: an empty value, a sign alone, 20 digits or a leading space is
    // invalid, and 0, -80 and 65536 are out of range. Accepted values, such as "+8080", a padded
    // address, "maybe" or an unknown key, are stored exactly as given.
    const Case cases[] = {
        {"acme_directory", "Production", "申请环境仅支持 staging / production"},
        {"acme_directory", "production", nullptr},
        {"cert_key_type", "RSA", "证书密钥类型仅支持 rsa / ecc"},
        {"cert_key_type", "ecc", nullptr},
        {"http01_port", "abc", "HTTP 验证端口无效"},
        {"http01_port", "", "HTTP 验证端口无效"},
        {"http01_port", "+", "HTTP 验证端口无效"},
        {"http01_port", "12345678901234567890", "HTTP 验证端口无效"},
        {"http01_port", " 80", "HTTP 验证端口无效"},
        {"http01_port", "0", "HTTP 验证端口必须在 1-65535 之间"},
        {"http01_port", "-80", "HTTP 验证端口必须在 1-65535 之间"},
        {"http01_port", "65536", "HTTP 验证端口必须在 1-65535 之间"},
        {"http01_port", "65535", nullptr},
        {"http01_port", "+8080", nullptr},
        {"contact_email", "  not an address ", "邮箱格式不正确"},
        {"contact_email", "not-an-email", "邮箱格式不正确"},
        {"contact_email", " ops@example.com ", nullptr},
        {"contact_email", "", nullptr},
        {"auto_renew", "maybe", nullptr},
        {"updater.dismissed_version", "0.2.0", nullptr},
        {"no_such_key", "anything", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        // Kept so that a refusal can be shown to leave the stored value unchanged.
        const auto before = row(c.key);
        clear_logs();
        auto done = set_setting(*state, autostart, c.key, c.value);
        if (c.refusal) {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().code(), ErrorCode::InvalidSetting);
            EXPECT_EQ(done.error().message(), c.refusal);
            EXPECT_EQ(done.error().detail(), std::nullopt);
            EXPECT_EQ(row(c.key), before);
            // A refusal logs nothing; a stored value logs one INFO line with its raw text.
            EXPECT_TRUE(info_lines().empty());
        } else {
            ASSERT_TRUE(done.has_value()) << done.error().to_text();
            EXPECT_EQ(row(c.key), c.value);
            EXPECT_EQ(info_lines(),
                      std::vector<std::string>{"INFO setting changed: " + std::string(c.key) + " = " + c.value});
        }
    }
    // No case sets run_at_login, so autostart is never called. The last port stored, "+8080",
    // reads back as 8080.
    EXPECT_TRUE(autostart.calls.empty());
    auto settings = get_settings(*state);
    EXPECT_EQ(settings->http01_port, 8080);
}

// The login entry, get_settings and the next start's sync read the switch by one rule: only
// the exact text "false" turns it off.
TEST_F(SettingsCommandTest, SetSettingRunAtLoginReadsLikeEveryOtherReader)
{
    // Only the exact text "false" disables; "TRUE", "0" and "" all enable.
    const std::pair<const char*, const char*> cases[] = {
        {"true", "enable"}, {"false", "disable"}, {"yes", "enable"}, {"TRUE", "enable"}, {"", "enable"}, {"0", "enable"}};
    for (const auto& [value, call] : cases) {
        SCOPED_TRACE(value);
        autostart.calls.clear();
        ASSERT_TRUE(set_setting(*state, autostart, "run_at_login", value).has_value());
        EXPECT_EQ(autostart.calls, std::vector<std::string>{call});
        const bool enabled = std::string_view(call) == "enable";
        EXPECT_EQ(get_settings(*state)->run_at_login, enabled);
        // A fresh recorder stands in for the next start, so sync_autostart is shown to apply the
        // same rule.
        RecordingAutostart next_start;
        sync_autostart(*state, next_start);
        EXPECT_EQ(next_start.calls, std::vector<std::string>{call});
    }
}

// Every key is taken; this one, which nothing reads, is dropped.
TEST_F(SettingsCommandTest, ThePkcs12PasswordIsTakenButNeitherStoredNorLogged)
{
    clear_logs();
    // The call succeeds, but no row is written and no log entry contains the value.
    auto taken = set_setting(*state, autostart, "pfx_password", "s3cret-值");
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_FALSE(row("pfx_password"));
    EXPECT_TRUE(info_lines().empty());
    for (const auto& entry : get_logs(1000))
        EXPECT_EQ(entry.msg.find("s3cret"), std::string::npos) << entry.msg;
}

TEST_F(SettingsCommandTest, AutostartFailureIsLoggedNotReturned)
{
    autostart.fail = true;
    clear_logs();
    // The failure does not reach the caller: the change is logged first, then a WARN line with the
    // autostart error.
    ASSERT_TRUE(set_setting(*state, autostart, "run_at_login", "true").has_value());
    EXPECT_EQ(info_lines(), (std::vector<std::string>{"INFO setting changed: run_at_login = true",
                                                      "WARN autostart: enable failed: entry is read-only"}));
}

// A record that passes every check with non-default values. Its contact address starts with a
// space, which is accepted and stored as given.
Settings valid_record()
{
    Settings s;
    s.acme_directory = "production";
    s.contact_email = " ops@example.com";
    s.auto_renew = false;
    s.run_at_login = false;
    s.http01_port = 8080;
    s.default_provider_id = 4;
    s.cert_key_type = "ecc";
    s.notify_renew_failed = false;
    return s;
}

TEST_F(SettingsCommandTest, SetSettingsValidationOrder)
{
    struct Case {
        const char* name;
        std::int64_t port;
        const char* directory;
        const char* email;
        const char* key_type;
        const char* refusal;
    };
    // Each case breaks several fields, and the refusal names the first broken one in the order
    // port, directory, address, key type. The "port first" case breaks all four and gets the port
    // message.
    const Case cases[] = {
        {"port first", 0, "prod", "x", "dsa", "HTTP 验证端口必须在 1-65535 之间"},
        {"port above range", 65536, "staging", "a@b.co", "rsa", "HTTP 验证端口必须在 1-65535 之间"},
        {"directory second", 443, "Staging", "x", "dsa", "申请环境仅支持 staging / production"},
        {"address third", 443, "staging", "not-an-email", "dsa", "邮箱格式不正确"},
        {"key type last", 443, "staging", "", "ECC", "证书密钥类型仅支持 rsa / ecc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = valid_record();
        s.http01_port = c.port;
        s.acme_directory = c.directory;
        s.contact_email = c.email;
        s.cert_key_type = c.key_type;
        auto done = set_settings(*state, autostart, s);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().code(), ErrorCode::InvalidSetting);
        EXPECT_EQ(done.error().message(), c.refusal);
    }
    // Nothing was stored, and no read ever wrote defaults, so the table stays empty.
    EXPECT_EQ(row_count(), 0);
    EXPECT_TRUE(autostart.calls.empty());
}

TEST_F(SettingsCommandTest, SetSettingsStoresTheTenRows)
{
    clear_logs();
    ASSERT_TRUE(set_settings(*state, autostart, valid_record()).has_value());
    // Booleans are stored as "true" or "false" and numbers as decimal text. The two notify flags
    // the record left alone are stored as "true".
    const std::pair<const char*, const char*> rows[] = {
        {"acme_directory", "production"}, {"contact_email", " ops@example.com"}, {"auto_renew", "false"},
        {"run_at_login", "false"},        {"http01_port", "8080"},               {"default_provider_id", "4"},
        {"cert_key_type", "ecc"},         {"notify_expiring", "true"},           {"notify_renew_success", "true"},
        {"notify_renew_failed", "false"},
    };
    for (const auto& [key, text] : rows)
        EXPECT_EQ(row(key), std::string(text)) << key;
    EXPECT_EQ(row_count(), 10);
    // run_at_login false gives one "disable" call, and the log gets the save summary followed by
    // the autostart line.
    EXPECT_EQ(autostart.calls, std::vector<std::string>{"disable"});
    EXPECT_EQ(info_lines(),
              (std::vector<std::string>{
                  "INFO settings saved: directory=production http01_port=8080 auto_renew=false run_at_login=false",
                  "INFO autostart: disabled"}));

    // A missing provider id is stored as an empty string and read back as nullopt. Switching
    // run_at_login on adds an "enable" call.
    Settings without_provider = valid_record();
    without_provider.default_provider_id.reset();
    without_provider.run_at_login = true;
    ASSERT_TRUE(set_settings(*state, autostart, without_provider).has_value());
    EXPECT_EQ(row("default_provider_id"), "");
    EXPECT_EQ(get_settings(*state)->default_provider_id, std::nullopt);
    EXPECT_EQ(autostart.calls, (std::vector<std::string>{"disable", "enable"}));
}

// A write that fails part-way must leave every earlier setting as it was.
TEST_F(SettingsCommandTest, FailedWriteLeavesTheOldSettingsWhole)
{
    // Reading first writes the default rows, so the save has to update them and the UPDATE trigger
    // fires on cert_key_type.
    ASSERT_TRUE(get_settings(*state).has_value());
    exec("CREATE TRIGGER refuse_key_type BEFORE UPDATE ON settings WHEN NEW.key = 'cert_key_type' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    clear_logs();
    auto done = set_settings(*state, autostart, valid_record());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code(), ErrorCode::Db);
    EXPECT_EQ(done.error().message(), "数据库操作失败");
    EXPECT_EQ(done.error().detail(), "disk full");
    // Every row keeps its default, so the keys written earlier in the same call are undone with
    // it.
    for (const auto& [key, fallback] : k_default_settings)
        EXPECT_EQ(row(std::string(key).c_str()), std::string(fallback)) << key;
    EXPECT_TRUE(autostart.calls.empty());
    // The ERROR line carries the trigger's text, and autostart is never reached.
    EXPECT_EQ(info_lines(), std::vector<std::string>{"ERROR DB error: disk full"});

    // The connection is usable again afterwards.
    exec("DROP TRIGGER refuse_key_type");
    // The same save then succeeds, so the failed call did not leave the connection in a
    // transaction.
    EXPECT_TRUE(set_settings(*state, autostart, valid_record()).has_value());
    EXPECT_EQ(row("cert_key_type"), "ecc");
}

TEST_F(SettingsCommandTest, SetSettingDatabaseFailure)
{
    // With the table empty, every insert is aborted.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'read-only medium'); END");
    auto done = set_setting(*state, autostart, "run_at_login", "true");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code(), ErrorCode::Db);
    // The row write fails before autostart is called, so the entry is not changed.
    EXPECT_TRUE(autostart.calls.empty());
    // get_settings ignores the failing default rows and still answers from the reading rules.
    auto settings = get_settings(*state);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->http01_port, 80);
    // The read answers with defaults even though its default inserts were refused and no row
    // exists.
    EXPECT_EQ(row_count(), 0);
}

}  // namespace
}  // namespace ombri::test
