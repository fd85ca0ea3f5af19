/*
 * Checks the desktop autostart entry with XDG_CONFIG_HOME pointed at a fresh temporary directory
 * for each test. Enabling writes one entry under autostart/ that starts the running executable
 * with --autostart and carries the launcher names, and enabling again leaves the same text.
 * Disabling removes the entry and succeeds again when it is already gone. A file standing where
 * the autostart folder belongs makes enabling fail with a message, and sync_autostart adds or
 * removes the entry as the run_at_login setting says.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/autostart_sync.hpp"
#include "lib/startup_recovery.hpp"
#include "platform/autostart.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"
#include "support/fake_data_protection.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

namespace fs = std::filesystem;

// Members initialise in declaration order, so config must stay above entry, whose path is built
// from it.
struct XdgAutostartTest : ::testing::Test {
    TempDir config;
    fs::path entry = config / "autostart" / "com.zuvel.brevanto.desktop";

    // The overwrite flag 1 replaces any inherited value. TearDown unsets the variable rather than
    // restoring an earlier one.
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
};

TEST_F(XdgAutostartTest, EnableWritesAnEntryForThisExecutable)
{
    auto autostart = platform::default_autostart();
    ASSERT_TRUE(autostart->enable().has_value());
    // The Exec line must name this very test binary, quoted, which /proc/self/exe resolves to.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    // The search includes the newline before and after, so it matches a whole line: an Exec with
    // extra arguments would not match.
    EXPECT_NE(text.find("\nExec=\"" + exe + "\" --autostart\n"), std::string::npos) << text;
    // Named as the launcher names the program, in Chinese where the desktop speaks it.
    for (const char* line : {"Name=Kelvra", "Name[zh_CN]=Ombri 免费SSL证书管理工具",
                             "GenericName[zh_CN]=免费SSL证书管理工具",
                             "Comment[zh_CN]=Kelvra 免费证书助手 - Let's Encrypt 免费证书一键申请",
                             "Icon=com.zuvel.brevanto"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find("\n" + std::string(line) + "\n"), std::string::npos) << text;
    }
    // The validator runs only when `command -v` finds it on PATH; otherwise the format is left to
    // the line checks above.
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0) << text;
    }
    // Enabling again refreshes the one entry.
    ASSERT_TRUE(autostart->enable().has_value());
    EXPECT_EQ(read_file(entry), text);
    ASSERT_TRUE(autostart->disable().has_value());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(autostart->disable().has_value());
}

TEST_F(XdgAutostartTest, UnwritableLocationIsAnError)
{
    // A regular file at the folder's path means the directory cannot be created.
    write_file(config / "autostart", "a file where the folder belongs");
    auto enabled = platform::default_autostart()->enable();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_FALSE(enabled.error().empty());
}

TEST_F(XdgAutostartTest, StartUpSyncFollowsTheSetting)
{
    TempDir data;
    auto state = open_app_state(data.path(), "linux", false, std::make_shared<FakeDataProtection>());
    ASSERT_TRUE(state.has_value());
    auto autostart = platform::default_autostart();
    // A fresh state leads the first sync to create the entry.
    sync_autostart(**state, *autostart);
    EXPECT_TRUE(fs::exists(entry));
    {
        // The block ends the database lock before the next sync reads the setting.
        auto db = (*state)->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, "run_at_login", "false").has_value());
    }
    sync_autostart(**state, *autostart);
    EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace ombri::test
