// The move that takes a name only while it is free.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/durable_file.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

namespace fs = std::filesystem;

TEST(MoveFileNoReplace, TakesOnlyAFreeNameAndReplacesNothing)
{
    // Each case puts one kind of entry at the target's name, or none, so the same checks run
    // against a free name and against each kind of occupant.
    struct Case {
        const char* what;
        // Puts something at the target's name, or nothing.
        std::function<void(const TempDir&)> occupy;
    } cases[] = {
        {"free name", [](const TempDir&) {}},
        {"a file", [](const TempDir& dir) { write_file(dir / "target", "theirs"); }},
        {"a link to a file", [](const TempDir& dir) {
             write_file(dir / "elsewhere", "theirs");
             fs::create_symlink(dir / "elsewhere", dir / "target");
         }},
        {"a dangling link", [](const TempDir& dir) { fs::create_symlink(dir / "nowhere", dir / "target"); }},
        {"a folder", [](const TempDir& dir) { fs::create_directory(dir / "target"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "source", "ours");
        c.occupy(dir);
        // symlink_status does not follow links, so a dangling link counts as taken here, where a
        // plain exists on the path would call it free.
        const bool free = !fs::exists(fs::symlink_status(dir / "target"));
        // Recorded before the move so a refused move can be shown to have left the occupant's type
        // unchanged.
        const auto before = fs::symlink_status(dir / "target").type();

        auto moved = platform::move_file_no_replace(dir / "source", dir / "target");
        if (free) {
            ASSERT_TRUE(moved.has_value()) << moved.error().message();
            EXPECT_EQ(read_file(dir / "target"), "ours");
            EXPECT_FALSE(fs::exists(dir / "source"));
            continue;
        }
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error(), std::errc::file_exists);
        EXPECT_EQ(read_file(dir / "source"), "ours");
        EXPECT_EQ(fs::symlink_status(dir / "target").type(), before);
        // Only the link-to-a-file case makes "elsewhere"; its text must survive, showing the move
        // did not write through the link.
        if (fs::exists(dir / "elsewhere")) {
            EXPECT_EQ(read_file(dir / "elsewhere"), "theirs");
        }
        // A link is not a regular file under symlink_status, so only a real file at the target is
        // read back here.
        if (fs::is_regular_file(fs::symlink_status(dir / "target"))) {
            EXPECT_EQ(read_file(dir / "target"), "theirs");
        }
    }
}

}  // namespace
}  // namespace ombri::test
