/*
 * Tests the Logger: its in-memory ring of the newest entries, dropping of levels below Info, the
 * line format in app.log and in JSON, escaping and cutting of messages, rotation of app.log into
 * app.log.1, clearing, and falling back to memory when the file can't be opened. Each test uses
 * its own TempDir and Logger. Tests that check the file call open_log_file before any write, then
 * inspect results through newest() or by reading app.log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

#include "logs/logger.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(Logger, RingKeepsTheNewestThousandNewestFirst)
{
    Logger logger;
    for (int i = 1; i <= 1001; ++i)
        logger.write(LogLevel::Info, "line " + std::to_string(i));
    auto five = logger.newest(5);
    ASSERT_EQ(five.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(five[i].msg, "line " + std::to_string(1001 - i));
    auto all = logger.newest(5000);
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.back().msg, "line 2");
    EXPECT_TRUE(logger.newest(0).empty());
}

TEST(Logger, DropsLevelsBelowInfo)
{
    TempDir dir;
    Logger logger;
    logger.open_log_file(dir.path());
    logger.write(LogLevel::Debug, "hidden");
    logger.write(LogLevel::Trace, "hidden too");
    logger.write(LogLevel::Warn, "shown");
    auto entries = logger.newest(10);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "WARN");
    // Debug and Trace lines reach neither the ring nor the file.
    EXPECT_EQ(read_file(dir / "app.log").find("hidden"), std::string::npos);
}

TEST(Logger, WritesTheLineFormat)
{
    TempDir dir;
    Logger logger;
    logger.open_log_file(dir.path());
    logger.write(LogLevel::Error, "first 中文");
    auto entries = logger.newest(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].msg, "first 中文");
    // Only the HH:MM:SS shape is checked, because the clock value depends on when the test runs.
    EXPECT_TRUE(std::regex_match(entries[0].time, std::regex("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]$")));
    // The file line is "[time][LEVEL] msg" plus a newline, and multibyte text passes through
    // unchanged.
    EXPECT_EQ(read_file(dir / "app.log"), "[" + entries[0].time + "][ERROR] first 中文\n");
    EXPECT_EQ(json::dump(to_json(entries[0])),
              R"({"time":")" + entries[0].time + R"(","level":"ERROR","msg":"first 中文"})");
}

// Messages carry texts from outside (authority problems, provider and system messages): they
// must not be able to start a line of their own, nor fill the memory.
TEST(Logger, EscapesControlCharactersAndCutsLongMessages)
{
    const std::string long_text(Logger::k_max_message_bytes + 10, 'a');
    // A three-byte character across the cut must not be split.
    const std::string across = std::string(Logger::k_max_message_bytes - 1, 'b') + "错";
    struct Case {
        std::string msg;
        std::string kept;
    };
    // The cut size is 16384 bytes. long_text is 16394 bytes, so 16384 are kept and the marker
    // reports both sizes. across is 16383 'b' plus a three-byte character, 16386 bytes in all.
    // Keeping the character would exceed the limit, so the cut falls back to 16383. Tab is kept,
    // while CR, LF, NUL, ESC and DEL become escapes.
    const std::vector<Case> cases = {
        {"a\n[12:00:00][ERROR] forged", "a\\n[12:00:00][ERROR] forged"},
        {"a\r\nb\tc", "a\\r\\nb\tc"},
        {std::string("nul\0esc\x1b[2J\x7f", 12), "nul\\x00esc\\x1b[2J\\x7f"},
        {long_text,
         std::string(Logger::k_max_message_bytes, 'a') + " …[cut: 16384 of 16394 bytes]"},
        {across, std::string(Logger::k_max_message_bytes - 1, 'b') + " …[cut: 16383 of 16386 bytes]"},
    };
    TempDir dir;
    Logger logger;
    logger.open_log_file(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept.substr(0, 40));
        logger.write(LogLevel::Warn, c.msg);
        EXPECT_EQ(logger.newest(1).at(0).msg, c.kept);
    }
    // One line per message in the file.
    const std::string file = read_file(dir / "app.log");
    // Because every line break inside a message is escaped, the file holds exactly one newline per
    // write.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), static_cast<std::ptrdiff_t>(cases.size()));
}

TEST(Logger, RotatesOnlyAboveFiveMebibytes)
{
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // 5,242,880 bytes is exactly 5 MiB. A file of that size is kept and appended to, while one
    // byte more moves it to app.log.1, replacing the older generation there.
    for (const auto& c : {Case{5'242'880, false}, Case{5'242'881, true}}) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        write_file(dir / "app.log.1", "older generation");
        write_file(dir / "app.log", std::string(c.size, 'x'));
        Logger logger;
        logger.open_log_file(dir.path());
        logger.write(LogLevel::Info, "after start");
        auto log_size = fs::file_size(dir / "app.log");
        if (c.rotated) {
            EXPECT_EQ(fs::file_size(dir / "app.log.1"), c.size);
            EXPECT_LT(log_size, 100u);
        } else {
            EXPECT_EQ(read_file(dir / "app.log.1"), "older generation");
            EXPECT_GT(log_size, c.size);
        }
    }
}

TEST(Logger, ClearEmptiesRingAndFileButNotThePreviousGeneration)
{
    TempDir dir;
    write_file(dir / "app.log.1", "older generation");
    Logger logger;
    logger.open_log_file(dir.path());
    logger.write(LogLevel::Info, "one");
    logger.write(LogLevel::Info, "two");
    // clear empties the ring and truncates app.log to zero bytes, so later writes start at the
    // file's beginning.
    logger.clear();
    EXPECT_TRUE(logger.newest(10).empty());
    EXPECT_EQ(fs::file_size(dir / "app.log"), 0u);
    logger.write(LogLevel::Info, "three");
    EXPECT_EQ(read_file(dir / "app.log").substr(0, 1), "[");
    EXPECT_NE(read_file(dir / "app.log").find("] three\n"), std::string::npos);
    EXPECT_EQ(read_file(dir / "app.log.1"), "older generation");
}

TEST(Logger, KeepsWorkingInMemoryWhenTheFileCannotBeOpened)
{
    TempDir dir;
    // A directory where the file should be makes the open fail.
    fs::create_directories(dir / "app.log");
    Logger logger;
    logger.open_log_file(dir.path());
    logger.write(LogLevel::Info, "still here");
    ASSERT_EQ(logger.newest(1).size(), 1u);
    EXPECT_EQ(logger.newest(1)[0].msg, "still here");
    logger.clear();
    EXPECT_TRUE(logger.newest(1).empty());
}

}  // namespace
}  // namespace ombri
