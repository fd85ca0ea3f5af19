/*
 * Drives run_app end to end with a fake desktop shell and the real start-up services.
 * XDG_DATA_HOME and XDG_CONFIG_HOME point into a temporary directory, so the database, app.log and
 * the login entry all land there. Each StartupTest may set the shell's build or tray result, or a
 * while_running callback, before calling run. That callback runs while the app is up, sends
 * commands through the registered handlers and ends the run with a tray quit or shell.quit.
 * Afterwards the tests check the exit code, the files, the log lines and what the fake shell
 * recorded.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "lib/app.hpp"
#include "lib/command_bodies.hpp"
#include "lib/startup_recovery.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_desktop_shell.hpp"
#include "support/recording_autostart.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

// Saves the named environment variables and puts them back afterwards.
class ScopedEnvironment {
public:
    // Saves only the variables that are set now. A listed name that is unset is not saved, so the
    // destructor leaves it unset.
    explicit ScopedEnvironment(std::vector<std::string> names) : m_names(std::move(names))
    {
        for (const auto& name : m_names)
            if (const char* v = std::getenv(name.c_str()))
                m_saved.emplace_back(name, v);
    }
    ~ScopedEnvironment()
    {
        // Every listed name is unset first, so a variable that the test created is removed. Then
        // the saved values are written back with overwrite on.
        for (const auto& name : m_names)
            unsetenv(name.c_str());
        for (const auto& [name, value] : m_saved)
            setenv(name.c_str(), value.c_str(), 1);
    }
    // A copy would restore the same variables a second time when it is destroyed, and could
    // overwrite values set after the first restore.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::string> m_names;
    // Pairs of name and value, holding only the names that were set at construction.
    std::vector<std::pair<std::string, std::string>> m_saved;
};

// The start-up with the real services on a temporary home: the data directory under
// $XDG_DATA_HOME, the login entry under $XDG_CONFIG_HOME.
class StartupTest : public testing::Test {
protected:
    // The members are built before SetUp runs. m_environment is declared first, so it saves the
    // old values before these lines overwrite them.
    void SetUp() override
    {
        setenv("XDG_DATA_HOME", (m_dir.path() / "share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir.path() / "config").c_str(), 1);
    }

    // Matches the rule that DataDirTest checks: the data directory sits directly under
    // XDG_DATA_HOME when that variable holds an absolute path.
    std::filesystem::path data_dir() const { return m_dir.path() / "share" / "com.zuvel.brevanto"; }
    std::filesystem::path login_entry() const
    {
        return m_dir.path() / "config" / "autostart" / "com.zuvel.brevanto.desktop";
    }

    int run(const std::vector<std::string>& args, StartupServices services = default_startup_services())
    {
        // When the services have no autostart, the command bodies get a RecordingAutostart
        // instead. The services still reach run_app with a null autostart, and
        // NoAutostartFacilityLeavesTheEntryAlone relies on that split.
        auto autostart = services.autostart ? services.autostart : std::make_shared<test::RecordingAutostart>();
        return run_app(args, m_shell, command_bodies(std::move(autostart)), std::move(services));
    }

    // One command through the shell's handler, as the page would call it; returns the answer.
    static test::ReplyRecord call(test::FakeDesktopShell& shell, const char* name, json::Json args = json::Json::object())
    {
        // The log collects whatever the handler answers through the call's reply.
        test::ReplyLog log;
        EXPECT_TRUE(shell.handlers.on_command(test::make_call(name, std::move(args), log)));
        auto answers = log.answers();
        // A command must answer exactly once. If it gives no answer, a Rejected record with a null
        // value is returned, so callers can still read .value without indexing an empty vector.
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? test::ReplyRecord{platform::CommandReply::Outcome::Rejected, nullptr, {}} : answers[0];
    }

    // Declared first, so it is destroyed last: the variables are restored only after the shell and
    // the temporary directory are gone.
    ScopedEnvironment m_environment{{"XDG_DATA_HOME", "XDG_CONFIG_HOME"}};
    test::TempDir m_dir;
    test::FakeDesktopShell m_shell;
};

TEST_F(StartupTest, DatabaseThatCannotBeOpenedEndsWith101AndTheLogLines)
{
    // A directory where the database file belongs.
    std::filesystem::create_directories(data_dir() / "ssl_cert.db");
    // Opening the state fails, so the run stops before the tray, the window and the login entry
    // are set up.
    EXPECT_EQ(run({"ombri"}), k_exit_startup_failed);
    EXPECT_FALSE(m_shell.tray.has_value());
    EXPECT_EQ(m_shell.shows, 0);
    EXPECT_FALSE(std::filesystem::exists(login_entry()));
    // The log can still be read because app.log lives in the data directory, beside the path that
    // failed.
    std::string log = test::read_file(data_dir() / "app.log");
    EXPECT_NE(log.find("[ERROR] DB error: "), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] failed to init app state: ERR_DB: 数据库操作失败"), std::string::npos) << log;
}

// Each cause of a failed start-up is told apart in what is printed and in app.log, not only in
// the earlier database line.
TEST_F(StartupTest, FailedStartPrintsAndLogsTheCause)
{
    // Each case sets up the database path in its own way. cause is the text expected inside the
    // parentheses after the path.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& db)> prepare;
        const char* cause;
    };
    const Case cases[] = {
        {"a folder in the way", [](const std::filesystem::path& db) { std::filesystem::create_directories(db); },
         "unable to open database file"},
        {"a damaged file", [](const std::filesystem::path& db) { test::write_file(db, std::string(4096, 'x')); },
         "the database file is damaged and was left as it is (file is not a database)"},
    };
    // The data directory is removed and rebuilt for each case, so the first case's folder and log
    // cannot affect the second.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_dir());
        std::filesystem::create_directories(data_dir());
        const auto db = data_dir() / "ssl_cert.db";
        // In the damaged case, 4096 bytes of 'x' form a regular file that does not start like a
        // database.
        c.prepare(db);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run({"ombri"}), k_exit_startup_failed);
        const std::string printed = testing::internal::GetCapturedStderr();
        // The printed and logged text is the error code and message, followed by the database path
        // and the cause in parentheses, for example "(<dir>/ssl_cert.db: unable to open database
        // file)".
        const std::string text = "ERR_DB: 数据库操作失败 (" + db.string() + ": " + c.cause + ")";
        EXPECT_NE(printed.find(text), std::string::npos) << printed;
        const std::string log = test::read_file(data_dir() / "app.log");
        EXPECT_NE(log.find("[ERROR] failed to init app state: " + text), std::string::npos) << log;
    }
}

TEST_F(StartupTest, SecondInstanceEndsWithZeroBeforeSetup)
{
    // A Secondary result ends the run with k_exit_ok. Setup is never called and no database is
    // created, so the instance check comes before the state is opened.
    m_shell.build_result = platform::Instance::Secondary;
    EXPECT_EQ(run({"ombri"}), k_exit_ok);
    EXPECT_EQ(m_shell.setup_calls, 0);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "ssl_cert.db"));
}

TEST_F(StartupTest, ShellThatCannotBeBuiltEndsWith101)
{
    // A shell that fails to build gives the failure exit code before setup.
    m_shell.build_result = unexpected(std::string("no display"));
    EXPECT_EQ(run({"ombri"}), k_exit_startup_failed);
    EXPECT_EQ(m_shell.setup_calls, 0);
}

TEST_F(StartupTest, TrayThatCannotBeBuiltEndsWith101)
{
    // A tray that fails to build also fails the start, and the window is never shown.
    m_shell.tray_result = unexpected(std::string("no tray"));
    EXPECT_EQ(run({"ombri"}), k_exit_startup_failed);
    EXPECT_EQ(m_shell.shows, 0);
}

TEST_F(StartupTest, NormalStartCreatesTheStateAndTheLoginEntryAndShowsTheWindow)
{
    json::Json settings, app_info;
    // The commands run while the app is live. The tray's "quit" item then ends the run with
    // k_exit_ok.
    m_shell.while_running = [&](test::FakeDesktopShell& shell) {
        settings = call(shell, "get_settings").value;
        app_info = call(shell, "get_app_info").value;
        shell.handlers.on_tray_menu("quit");
    };
    // "--other" is not the autostart flag, so the launch counts as a normal one.
    EXPECT_EQ(run({"/usr/bin/ombri", "--other"}), k_exit_ok);
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "ssl_cert.db"));
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "app.log"));
    // run_at_login is true on a fresh database. That is why the login entry is written and why it
    // launches the program with --autostart.
    EXPECT_EQ(settings["run_at_login"], true) << json::dump(settings);
    EXPECT_EQ(app_info["launchedByAutostart"], false) << json::dump(app_info);
    ASSERT_TRUE(std::filesystem::exists(login_entry()));
    EXPECT_NE(test::read_file(login_entry()).find(" --autostart\n"), std::string::npos);
    EXPECT_NE(test::read_file(data_dir() / "app.log").find("[INFO] autostart: enabled"), std::string::npos);

    ASSERT_TRUE(m_shell.context.has_value());
    EXPECT_EQ(m_shell.context->identifier, "com.zuvel.brevanto");
    EXPECT_EQ(m_shell.context->window_label, "main");
    EXPECT_FALSE(m_shell.context->visible_when_created);
    ASSERT_TRUE(m_shell.tray.has_value());
    EXPECT_EQ(m_shell.tray->id, "main-tray");
    EXPECT_EQ(m_shell.tray->tooltip, "Ombri 免费SSL证书管理工具");
    // The expected menu in order. The third entry has an empty id and empty text.
    struct Item {
        const char* id;
        const char* text;
    } items[] = {{"show", "打开 Ombri 免费SSL证书管理工具"}, {"check", "立即检查续期"}, {"", ""}, {"quit", "退出"}};
    // The size is asserted first, so the loop below never indexes past the recorded items.
    ASSERT_EQ(m_shell.tray->items.size(), std::size(items));
    for (std::size_t i = 0; i < std::size(items); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m_shell.tray->items[i].id, items[i].id);
        EXPECT_EQ(m_shell.tray->items[i].text, items[i].text);
    }
    EXPECT_EQ(m_shell.shows, 1);
    auto events = m_shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "window://shown");
    EXPECT_TRUE(events[0].payload.is_null());
}

// The shipped program honours the test overrides, so whoever reads its log must see them.
TEST_F(StartupTest, SetTestOverridesAreNamedInAWarnLine)
{
    // The six names are restored at the end of the test. Three of them are unset so that only the
    // three set below are in effect.
    ScopedEnvironment overrides{{"OMBRI_ACME_DIRECTORY_URL", "OMBRI_ACME_CA_FILE", "OMBRI_DNS_RESOLVERS",
                                 "OMBRI_CLOUDFLARE_API_BASE", "OMBRI_ALIYUN_API_BASE", "OMBRI_DNSPOD_API_BASE"}};
    unsetenv("OMBRI_ACME_CA_FILE");
    unsetenv("OMBRI_CLOUDFLARE_API_BASE");
    unsetenv("OMBRI_DNSPOD_API_BASE");
    setenv("OMBRI_ACME_DIRECTORY_URL", "https://127.0.0.1:14000/dir", 1);
    setenv("OMBRI_DNS_RESOLVERS", "127.0.0.1:8053", 1);
    setenv("OMBRI_ALIYUN_API_BASE", "http://127.0.0.1:8080/", 1);
    m_shell.while_running = [](test::FakeDesktopShell& shell) { shell.handlers.on_tray_menu("quit"); };
    EXPECT_EQ(run({"/usr/bin/ombri"}), k_exit_ok);
    const std::string log = test::read_file(data_dir() / "app.log");
    // The warning names exactly the three set variables and ends with a newline, so an unset name
    // in the line would break the match.
    EXPECT_NE(log.find("[WARN] test overrides in effect: OMBRI_ACME_DIRECTORY_URL, OMBRI_DNS_RESOLVERS, "
                       "OMBRI_ALIYUN_API_BASE\n"),
              std::string::npos)
        << log;

    // Once they are unset, active_test_overrides reports none. This shows the check reads the
    // environment at the time of the call.
    unsetenv("OMBRI_ACME_DIRECTORY_URL");
    unsetenv("OMBRI_DNS_RESOLVERS");
    unsetenv("OMBRI_ALIYUN_API_BASE");
    EXPECT_TRUE(active_test_overrides().empty());
}

TEST_F(StartupTest, AutostartKeepsTheWindowHidden)
{
    json::Json app_info;
    m_shell.while_running = [&](test::FakeDesktopShell& shell) {
        // Under --autostart the window has not been shown and no event has been sent by the time
        // the app is running.
        EXPECT_EQ(shell.shows, 0);
        EXPECT_TRUE(shell.events().empty());
        app_info = call(shell, "get_app_info").value;
        // The tray's left click, its show item and a second launch each bring the window back.
        shell.handlers.on_tray_click();
        shell.handlers.on_tray_menu("show");
        shell.handlers.on_second_instance({"ombri", "--autostart"}, "/");
        shell.handlers.on_tray_menu("unknown");
        shell.handlers.on_tray_menu("quit");
    };
    EXPECT_EQ(run({"ombri", "--autostart"}), k_exit_ok);
    EXPECT_EQ(app_info["launchedByAutostart"], true) << json::dump(app_info);
    EXPECT_TRUE(m_shell.tray.has_value());
    EXPECT_TRUE(std::filesystem::exists(login_entry()));
    // The login entry is still written, because run_at_login defaults to true whatever the launch
    // kind.
    EXPECT_EQ(m_shell.shows, 3);
    EXPECT_EQ(m_shell.events().size(), 3u);
}

TEST_F(StartupTest, RunAtLoginFalseRemovesTheEntryAtStart)
{
    {
        // The inner block drops the state and the database lock before run opens the same
        // database.
        auto state = open_app_state(data_dir(), "linux", false, std::make_shared<test::FakeDataProtection>());
        ASSERT_TRUE(state);
        auto db = (*state)->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, "run_at_login", "false"));
    }
    std::filesystem::create_directories(login_entry().parent_path());
    // An entry placed beforehand, which the start-up must remove because the setting is "false".
    test::write_file(login_entry(), "[Desktop Entry]\n");
    m_shell.while_running = [](test::FakeDesktopShell& shell) { shell.quit(0); };
    EXPECT_EQ(run({"ombri"}), k_exit_ok);
    EXPECT_FALSE(std::filesystem::exists(login_entry()));
    EXPECT_NE(test::read_file(data_dir() / "app.log").find("[INFO] autostart: disabled"), std::string::npos);
}

TEST_F(StartupTest, NoAutostartFacilityLeavesTheEntryAlone)
{
    auto services = default_startup_services();
    // With no autostart facility no entry is written. The RecordingAutostart from run serves only
    // the command bodies.
    services.autostart = nullptr;
    m_shell.while_running = [](test::FakeDesktopShell& shell) { shell.quit(0); };
    EXPECT_EQ(run({"ombri"}, std::move(services)), k_exit_ok);
    EXPECT_FALSE(std::filesystem::exists(login_entry()));
}

TEST_F(StartupTest, CommandsReachTheDispatcherWithTheRegisteredState)
{
    test::ReplyLog log;
    m_shell.while_running = [&](test::FakeDesktopShell& shell) {
        EXPECT_TRUE(shell.handlers.on_command(test::make_call("clear_logs", json::Json::object(), log)));
        EXPECT_TRUE(shell.handlers.on_command(test::make_call("cancel_update_download", json::Json::object(), log)));
        // A misspelled name that the dispatcher does not know.
        platform::CommandCall unknown = test::make_call("get_settingz", json::Json::object(), log);
        // on_command returns false for an unknown name and leaves the reply unanswered. The caller
        // then rejects it, which makes the third answer.
        EXPECT_FALSE(shell.handlers.on_command(std::move(unknown)));
        unknown.reply.reject(platform::command_not_found_text(unknown.name));
        shell.quit(0);
    };
    EXPECT_EQ(run({"ombri"}), 0);
    auto answers = log.answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0].value.is_null());
    EXPECT_TRUE(answers[1].value.is_null());
    // The rejection's value is command_not_found_text for the name as it was given.
    EXPECT_EQ(answers[2].value, "Command get_settingz not found");
}

TEST(AutostartArgument, MatchesExactly)
{
    // Each row pairs the full argument list with the expected result.
    struct Row {
        std::vector<std::string> args;
        bool expected;
    } rows[] = {
        {{"ombri"}, false},
        {{"ombri", "--autostart"}, true},
        {{"--autostart"}, true},
        {{"ombri", "--Autostart"}, false},
        {{"ombri", "--autostart=1"}, false},
        {{"ombri", "-autostart"}, false},
        {{"ombri", "x", "--autostart", "y"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.back());
        EXPECT_EQ(is_autostart_launch(row.args), row.expected);
    }
}

class DataDirTest : public testing::Test {
protected:
    // Saves XDG_DATA_HOME and HOME. TearDown unsets both and then writes back only the ones that
    // were set before.
    void SetUp() override
    {
        for (const char* name : {"XDG_DATA_HOME", "HOME"})
            if (const char* v = std::getenv(name))
                m_saved.emplace_back(name, v);
    }
    void TearDown() override
    {
        unsetenv("XDG_DATA_HOME");
        unsetenv("HOME");
        for (const auto& [name, value] : m_saved)
            setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST_F(DataDirTest, FollowsXdgThenHomeThenTheCurrentDirectory)
{
    setenv("XDG_DATA_HOME", "/xdg", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(resolve_data_dir(), std::filesystem::path("/xdg/com.zuvel.brevanto"));
    // An empty or relative XDG_DATA_HOME is ignored and HOME/.local/share is used. When neither
    // variable is set, the directory is ".".
    setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(resolve_data_dir(), std::filesystem::path("/home/u/.local/share/com.zuvel.brevanto"));
    setenv("XDG_DATA_HOME", "relative", 1);
    EXPECT_EQ(resolve_data_dir(), std::filesystem::path("/home/u/.local/share/com.zuvel.brevanto"));
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    EXPECT_EQ(resolve_data_dir(), std::filesystem::path("."));
}

TEST(AppContext, BuiltOnItsOwnThread)
{
    // The context must come back even though it is built on a thread other than the test's own.
    auto context = build_app_context_on_own_thread();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->product_name, "Kelvra");
    EXPECT_EQ(context->version, "0.1.11");
    EXPECT_EQ(context->window_title, "Ombri 免费SSL证书管理工具");
    EXPECT_EQ(context->window_url, "index.html");
    // The shell refuses longer requests unread; the largest backup's import must fit.
    EXPECT_EQ(context->max_request_size, k_max_request_size);
}

}  // namespace
}  // namespace ombri
