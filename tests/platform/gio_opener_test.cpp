/*
 * Checks that the default opener hands a private-scheme URI and a local folder to the handler
 * named by the desktop's MIME associations, and that input with no handler is an error. The outer
 * test builds a throwaway home holding a recording script, a desktop entry and a mimeapps list,
 * then reruns this binary with only the inner cases and an environment pointing at those files.
 * The inner cases skip unless that environment marks the run, and read what the handler wrote to
 * the record file.
 */
#include "platform/opener.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ombri::platform {
namespace {

// GIO reads the desktop's MIME associations once per process, so the cases run in a child of
// this binary whose XDG directories hold one recording handler for a private URI scheme and for
// folders. Run directly, the inner cases skip.
bool inner_run()
{
    const char* inner = std::getenv("OMBRI_TEST_INNER");
    return inner && std::string_view(inner) == "gio-opener";
}

std::filesystem::path record_file()
{
    return std::filesystem::path(std::getenv("OMBRI_TEST_RECORD"));
}

// The handler runs as its own process, started by GIO and not waited for.
std::string wait_for_record(std::size_t lines)
{
    // Polls up to 400 times at 25 ms, about 10 s, for the wanted number of lines; on running out
    // it returns whatever text exists, so the caller's checks fail showing the partial record.
    for (int attempt = 0; attempt < 400; ++attempt) {
        if (std::filesystem::exists(record_file())) {
            std::string text = test::read_file(record_file());
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines)
                return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::filesystem::exists(record_file()) ? test::read_file(record_file()) : std::string();
}

TEST(GioOpener, OpensThroughTheDesktopsDefaultHandlers)
{
    test::TempDir dir;
    std::filesystem::create_directories(dir / "data" / "applications");
    std::filesystem::create_directories(dir / "config");
    // The handler appends its first argument and a newline to opened.txt, giving one line per
    // open.
    test::write_file(dir / "record.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + (dir / "opened.txt").string() + "\n");
    ::chmod((dir / "record.sh").c_str(), 0700);
    test::write_file(dir / "data" / "applications" / "ombri-test-opener.desktop",
                     "[Desktop Entry]\nType=Application\nName=Ombri test opener\nExec=" + (dir / "record.sh").string() +
                         " %u\nMimeType=x-scheme-handler/ombritest;inode/directory;\nNoDisplay=true\n");
    test::write_file(dir / "config" / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/ombritest=ombri-test-opener.desktop\n"
                     "inode/directory=ombri-test-opener.desktop\n");
    std::filesystem::create_directories(dir / "a folder");

    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Display, Wayland and session-bus variables are dropped and XDG_DATA_DIRS names a folder that
    // is never made, so only the handler written here can be found; the folder path is
    // single-quoted because it holds a space.
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME=" + dir.path().string() +
                          " XDG_DATA_HOME=" + (dir / "data").string() + " XDG_CONFIG_HOME=" + (dir / "config").string() +
                          " XDG_DATA_DIRS=" + (dir / "none").string() + " OMBRI_TEST_INNER=gio-opener OMBRI_TEST_RECORD=" +
                          (dir / "opened.txt").string() + " OMBRI_TEST_FOLDER='" + (dir / "a folder").string() + "' " +
                          self + " --gtest_filter='GioOpenerInner.*' 2>&1";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the inner opener cases failed; see their output above";
}

TEST(GioOpenerInner, UriAndFolderReachTheirHandler)
{
    if (!inner_run())
        GTEST_SKIP() << "runs inside GioOpener.OpensThroughTheDesktopsDefaultHandlers";
    auto opener = default_opener();
    // The URL carries shell syntax and an escaped space; finding it recorded exactly as given
    // shows the opener passed it through unchanged.
    auto url = opener->open("ombritest://host/path?q=1&r=$(touch%20x)");
    ASSERT_TRUE(url) << url.error();
    std::string folder = std::getenv("OMBRI_TEST_FOLDER");
    auto path = opener->open(folder);
    ASSERT_TRUE(path) << path.error();
    std::string record = wait_for_record(2);
    EXPECT_NE(record.find("ombritest://host/path?q=1&r=$(touch%20x)\n"), std::string::npos) << record;
    // GIO hands a local folder to a %u handler as its path.
    EXPECT_NE(record.find(folder + "\n"), std::string::npos) << record;
}

TEST(GioOpenerInner, NoHandlerIsAnError)
{
    if (!inner_run())
        GTEST_SKIP() << "runs inside GioOpener.OpensThroughTheDesktopsDefaultHandlers";
    auto opener = default_opener();
    // A scheme no handler claims, an empty string and a path that does not exist must each fail
    // with a non-empty message.
    for (const char* text : {"ombri-no-handler://x", "", "/no/such/path/anywhere"}) {
        SCOPED_TRACE(text);
        auto result = opener->open(text);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().empty());
    }
}

}  // namespace
}  // namespace ombri::platform
