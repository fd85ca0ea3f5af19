#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/app.hpp"
#include "lib/command_bodies.hpp"
#include "logs/logger.hpp"
#include "support/fake_desktop_shell.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

std::shared_ptr<AppState> stand_in_state()
{
    static auto owner = std::make_shared<int>(0);
    return std::shared_ptr<AppState>(owner, reinterpret_cast<AppState*>(owner.get()));
}

class StartupTest : public testing::Test {
protected:
    using MakeState = std::function<Result<std::shared_ptr<AppState>>()>;

    StartupServices services(MakeState state)
    {
        StartupServices s;
        s.data_dir = [this] { return m_dir.path() / "data"; };
        s.create_state = [this, state](const std::filesystem::path& dir, std::string_view platform_name,
                                       bool autostart) -> Result<std::shared_ptr<AppState>> {
            m_state_dir = dir;
            m_platform = std::string(platform_name);
            m_autostart = autostart;
            return state();
        };
        s.sync_autostart = [this](AppState&) { ++m_syncs; };
        return s;
    }

    int run(const std::vector<std::string>& args, MakeState state = [] { return stand_in_state(); })
    {
        return run_app(args, m_shell, command_bodies(), services(std::move(state)));
    }

    test::TempDir m_dir;
    test::FakeDesktopShell m_shell;
    std::filesystem::path m_state_dir;
    std::string m_platform;
    std::optional<bool> m_autostart;
    int m_syncs = 0;
};

TEST_F(StartupTest, StateThatCannotBeCreatedEndsWith101AndTheLogLine)
{
    int status = run({"ombri"}, []() -> Result<std::shared_ptr<AppState>> {
        // Converted as the store would, once the log file is attached.
        return unexpected(BackendError::from_db("unable to open database file"));
    });
    EXPECT_EQ(status, k_exit_startup_failed);
    EXPECT_FALSE(m_shell.tray.has_value());
    EXPECT_EQ(m_shell.shows, 0);
    EXPECT_EQ(m_syncs, 0);
    std::string log = test::read_file(m_dir.path() / "data" / "app.log");
    EXPECT_NE(log.find("[ERROR] DB error: unable to open database file"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] failed to init app state: ERR_DB: 数据库操作失败"), std::string::npos) << log;
}

TEST_F(StartupTest, SecondInstanceEndsWithZeroBeforeSetup)
{
    m_shell.build_result = platform::Instance::Secondary;
    EXPECT_EQ(run({"ombri"}), k_exit_ok);
    EXPECT_EQ(m_shell.setup_calls, 0);
    EXPECT_FALSE(m_autostart.has_value());
}

TEST_F(StartupTest, ShellThatCannotBeBuiltEndsWith101)
{
    m_shell.build_result = unexpected(std::string("no display"));
    EXPECT_EQ(run({"ombri"}), k_exit_startup_failed);
    EXPECT_EQ(m_shell.setup_calls, 0);
}

TEST_F(StartupTest, TrayThatCannotBeBuiltEndsWith101)
{
    m_shell.tray_result = unexpected(std::string("no tray"));
    EXPECT_EQ(run({"ombri"}), k_exit_startup_failed);
    EXPECT_EQ(m_shell.shows, 0);
}

TEST_F(StartupTest, NormalStartShowsTheWindowAndQuitEndsWithZero)
{
    m_shell.while_running = [](test::FakeDesktopShell& shell) {
        EXPECT_TRUE(shell.handlers.on_command);
        shell.handlers.on_tray_menu("quit");
    };
    EXPECT_EQ(run({"/usr/bin/ombri", "--other"}), k_exit_ok);
    EXPECT_EQ(m_state_dir, m_dir.path() / "data");
    EXPECT_EQ(m_platform, "linux");
    EXPECT_EQ(m_autostart, false);
    EXPECT_EQ(m_syncs, 1);
    ASSERT_TRUE(m_shell.context.has_value());
    EXPECT_EQ(m_shell.context->identifier, "com.zuvel.brevanto");
    EXPECT_EQ(m_shell.context->window_label, "main");
    EXPECT_FALSE(m_shell.context->visible_when_created);
    ASSERT_TRUE(m_shell.tray.has_value());
    EXPECT_EQ(m_shell.tray->id, "main-tray");
    ASSERT_EQ(m_shell.tray->items.size(), 4u);
    EXPECT_EQ(m_shell.tray->items[0].id, "show");
    EXPECT_EQ(m_shell.tray->items[1].id, "check");
    EXPECT_EQ(m_shell.tray->items[2].id, "");
    EXPECT_EQ(m_shell.tray->items[3].id, "quit");
    EXPECT_EQ(m_shell.shows, 1);
    auto events = m_shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "window://shown");
    EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(StartupTest, AutostartKeepsTheWindowHidden)
{
    m_shell.while_running = [](test::FakeDesktopShell& shell) {
        EXPECT_EQ(shell.shows, 0);
        // The tray's left click, its show item and a second launch each bring the window back.
        shell.handlers.on_tray_click();
        shell.handlers.on_tray_menu("show");
        shell.handlers.on_second_instance({"ombri", "--autostart"}, "/");
        shell.handlers.on_tray_menu("unknown");
        shell.handlers.on_tray_menu("quit");
    };
    EXPECT_EQ(run({"ombri", "--autostart"}), k_exit_ok);
    EXPECT_EQ(m_autostart, true);
    EXPECT_TRUE(m_shell.tray.has_value());
    EXPECT_EQ(m_shell.shows, 3);
    EXPECT_EQ(m_shell.events().size(), 3u);
}

TEST_F(StartupTest, CommandsReachTheDispatcherWithTheRegisteredState)
{
    test::ReplyLog log;
    m_shell.while_running = [&](test::FakeDesktopShell& shell) {
        EXPECT_TRUE(shell.handlers.on_command(test::make_call("clear_logs", json::Json::object(), log)));
        platform::CommandCall unknown = test::make_call("get_settingz", json::Json::object(), log);
        EXPECT_FALSE(shell.handlers.on_command(std::move(unknown)));
        unknown.reply.reject(command_not_found_text(unknown.name));
        shell.quit(0);
    };
    EXPECT_EQ(run({"ombri"}), 0);
    auto answers = log.answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].value.is_null());
    EXPECT_EQ(answers[1].value, "Command get_settingz not found");
}

TEST(AutostartArgument, MatchesExactly)
{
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
    auto context = build_app_context_on_own_thread();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->product_name, "Kelvra");
    EXPECT_EQ(context->version, "0.1.11");
    EXPECT_EQ(context->window_title, "Ombri 免费SSL证书管理工具");
    EXPECT_EQ(context->window_url, "index.html");
}

}  // namespace
}  // namespace ombri
