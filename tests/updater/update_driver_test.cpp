// The update commands through the headless driver, with the three sources pointed at a local
// stand-in by the environment: check, download with its progress events, install.
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "support/driver_process.hpp"
#include "support/http_standin.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

TEST(UpdateCommands, CheckDownloadAndInstallThroughTheDriver)
{
    // The manifest's size and sha256 are taken from this exact body, so they match what /dl
    // serves.
    const std::string installer(100'000, 'p');
    Sha256 sha;
    sha.update(installer);
    const std::string digest = to_hex(*sha.finish());

    // The manifest is captured by reference and filled only after the server exists, because its
    // asset url needs server.url.
    std::string manifest;
    HttpStandin server([&](const StandinRequest& request) {
        if (request.path() == "/m")
            return StandinAnswer{200, manifest};
        if (request.path() == "/dl/ombri_0.2.0_amd64.deb")
            return StandinAnswer{200, installer};
        return StandinAnswer{404, ""};
    });
    manifest = R"({"version":"0.2.0","notes":"新","platforms":{"linux-x86_64":{"url":")" +
               server.url("/dl/ombri_0.2.0_amd64.deb") + R"(","size":100000,"sha256":")" + digest + R"("}}})";

    TempDir dir;
    // The manifest and release queries go to the local server, where /r has no answer and gets
    // 404. Temporary files and config go into the test directory.
    DriverProcess driver(dir / "data", {"OMBRI_UPDATE_MANIFEST_URL=" + server.url("/m"),
                                        "OMBRI_UPDATE_RELEASE_URL=" + server.url("/r"),
                                        "OMBRI_UPDATE_RELEASE_PAGE_URL=https://example.invalid/releases",
                                        "TMPDIR=" + (dir / "tmp").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "config").string()});

    json::Json checked = driver.call("check_update", {{"force", false}});
    ASSERT_TRUE(checked.contains("ok")) << json::dump(checked);
    // The expected record reports source domestic and a null tagName. Its asset name equals the
    // last segment of the manifest url, since the manifest entry gives no name.
    EXPECT_EQ(json::dump(checked["ok"]),
              R"({"available":true,"currentVersion":"0.1.11","latestVersion":"0.2.0","tagName":null,"notes":"新",)"
              R"("publishedAt":null,"asset":{"name":"ombri_0.2.0_amd64.deb","url":")" +
                  server.url("/dl/ombri_0.2.0_amd64.deb") + R"(","size":100000,"sha256":")" + digest +
                  R"("},"releasePage":"https://example.invalid/releases","source":"domestic"})");

    json::Json downloaded = driver.call("download_update");
    // The download is expected under TMPDIR in a Kelvra-update folder, named after the asset.
    const std::string path = (dir / "tmp" / "Kelvra-update" / "ombri_0.2.0_amd64.deb").string();
    EXPECT_EQ(json::dump(downloaded), json::dump(json::Json{{"ok", path}}));
    // Exactly two progress events are expected, and the last shows all 100000 bytes received of a
    // known total.
    EXPECT_EQ(driver.event_names("update://"), (std::vector<std::string>{"update://progress", "update://progress"}));
    EXPECT_EQ(json::dump(driver.events().back()),
              R"({"event":"update://progress","payload":{"received":100000,"total":100000}})");

    // A path that does not exist returns an error with a code and message, and adds no shell
    // event.
    EXPECT_EQ(json::dump(driver.call("install_update", {{"path", path + "x"}})),
              R"({"err":{"code":"ERR_UPDATE_DOWNLOAD","message":"安装包不存在"}})");
    EXPECT_EQ(json::dump(driver.call("install_update", {{"path", path}})), R"({"ok":null})");
    EXPECT_EQ(json::dump(driver.call("open_release_page")), R"({"ok":null})");
    std::vector<std::string> shell;
    // Shell actions show up as events with a shell key. The expected order is: open the installer,
    // quit with status 0, then open the release page.
    for (const auto& line : driver.events())
        if (line.contains("shell"))
            shell.push_back(json::dump(line));
    EXPECT_EQ(shell, (std::vector<std::string>{json::dump(json::Json{{"shell", "open"}, {"target", path}}),
                                               R"({"shell":"quit","status":0})",
                                               R"({"shell":"open","target":"https://example.invalid/releases"})"}));
    EXPECT_EQ(driver.finish().status, 0);
}

}  // namespace
}  // namespace ombri::test
