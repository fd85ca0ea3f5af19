#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "common/sha256.hpp"
#include "support/fake_desktop_shell.hpp"
#include "update_fixture.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"

namespace ombri::test {
namespace {

namespace fs = std::filesystem;

std::string digest_of(std::string_view bytes)
{
    Sha256 sha;
    sha.update(bytes);
    return to_hex(*sha.finish());
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string body_of(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + i % 23);
    return body;
}

// Records the progress events and can act on each, as the page's cancel button would.
class RecordingSink : public platform::EventSink {
public:
    std::function<void(const DownloadProgress&)> on_progress;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

    void emit(std::string_view name, const json::Json& payload) override
    {
        EXPECT_EQ(name, "update://progress");
        DownloadProgress p{payload["received"].get<std::uint64_t>(), payload["total"].get<std::uint64_t>()};
        progress.emplace_back(p.received, p.total);
        if (on_progress)
            on_progress(p);
    }
};

class RecordingOpener : public platform::Opener {
public:
    std::vector<std::string> opened;
    Expected<void, std::string> result;
    Expected<void, std::string> open(std::string_view target) override
    {
        opened.emplace_back(target);
        return result;
    }
};

class UpdateDownloadTest : public UpdateFixture {
protected:
    RecordingSink sink;
    FakeDesktopShell shell;
    RecordingOpener opener;
    const std::string asset_path = "/dl/ombri_0.2.0_amd64.deb";

    fs::path download_dir() const { return config.temp_dir / "Kelvra-update"; }

    // A cached offer whose installer the stand-in serves.
    void offer(std::optional<std::string> sha256, std::uint64_t size = 0, std::string name = "ombri_0.2.0_amd64.deb")
    {
        UpdateInfo info{true, "0.1.11", "0.2.0", std::nullopt, std::nullopt, std::nullopt,
                        UpdateAsset{std::move(name), server.url(asset_path), size, std::move(sha256)}, "p",
                        "domestic"};
        save_update_info(*state, info);
    }

    void serve(std::string body)
    {
        StandinAnswer a;
        a.body = std::move(body);
        answer(asset_path, std::move(a));
    }

    std::vector<std::string> files_in_download_dir() const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(download_dir(), error))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string error_json(const Result<std::string>& result) const
    {
        return result ? "ok" : json::dump(result.error().to_json());
    }
};

TEST_F(UpdateDownloadTest, DigestMatchKeepsTheInstallerAndReportsEachPiece)
{
    const std::string body = body_of(65'537);
    serve(body);
    offer(upper(digest_of(body)), 70'000);
    auto path = download_update(*state, sink, config);
    ASSERT_TRUE(path.has_value()) << error_json(path);
    EXPECT_EQ(*path, (download_dir() / "ombri_0.2.0_amd64.deb").string());
    EXPECT_EQ(read_file(*path), body);
    EXPECT_EQ(sink.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{65'536, 70'000}, {65'537, 70'000}}));
    EXPECT_EQ(files_in_download_dir(), std::vector<std::string>{"ombri_0.2.0_amd64.deb"});
    struct stat info {};
    ASSERT_EQ(::stat(download_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto requests = server.requests();
    ASSERT_TRUE(requests.back().header("User-Agent"));
    EXPECT_EQ(*requests.back().header("User-Agent"), "Kelvra");
    EXPECT_EQ(log_lines().back(), "INFO updater: downloaded ombri_0.2.0_amd64.deb (65537 bytes) -> " + *path);

    ASSERT_TRUE(install_update(*path, shell, opener, std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(opener.opened, std::vector<std::string>{*path});
    EXPECT_EQ(shell.quit_status, 0);
    EXPECT_EQ(log_lines().back(), "INFO updater: installer launched, exiting app");
}

TEST_F(UpdateDownloadTest, TotalFallsBackToContentLengthAndEmptyBodyReportsNothing)
{
    serve("xyz");
    offer(digest_of("xyz"), 0);
    ASSERT_TRUE(download_update(*state, sink, config).has_value());
    EXPECT_EQ(sink.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 3}}));

    sink.progress.clear();
    serve("");
    offer(digest_of(""), 0);
    auto path = download_update(*state, sink, config);
    ASSERT_TRUE(path.has_value()) << error_json(path);
    EXPECT_TRUE(sink.progress.empty());
    EXPECT_EQ(read_file(*path), "");
}

TEST_F(UpdateDownloadTest, DigestMismatchRemovesEverything)
{
    serve(body_of(1000));
    offer(digest_of("something else"));
    auto path = download_update(*state, sink, config);
    EXPECT_EQ(error_json(path), R"({"code":"ERR_UPDATE_DOWNLOAD","message":"安装包校验失败（sha256 不匹配）",)"
                                R"("detail":"已放弃本次更新，请稍后重试"})");
    EXPECT_TRUE(files_in_download_dir().empty());
    EXPECT_EQ(log_lines().back(), "ERROR updater: 下载更新失败: 安装包校验失败（sha256 不匹配）（已放弃本次更新，请稍后重试）");
    const std::string installer = (download_dir() / "ombri_0.2.0_amd64.deb").string();
    auto refused = install_update(installer, shell, opener, std::chrono::milliseconds(0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "安装包不存在");
    EXPECT_TRUE(opener.opened.empty());
}

// A digest that could never verify is refused before anything is fetched.
TEST_F(UpdateDownloadTest, MalformedDigestIsRefusedBeforeDownloading)
{
    serve("x");
    const std::string good = digest_of("x");
    for (std::optional<std::string> digest : {std::optional<std::string>(""), std::optional<std::string>(" " + good),
                                              std::optional<std::string>(good + " "),
                                              std::optional<std::string>(good.substr(1) + "g"),
                                              std::optional<std::string>(std::nullopt)}) {
        SCOPED_TRACE(digest.value_or("absent"));
        offer(digest);
        auto path = download_update(*state, sink, config);
        EXPECT_EQ(error_json(path), R"({"code":"ERR_UPDATE_DOWNLOAD","message":"该平台暂无自动更新安装包",)"
                                    R"("detail":"请前往 GitHub Release 页面手动下载"})");
    }
    EXPECT_EQ(requests_to(asset_path), 0u);
}

TEST_F(UpdateDownloadTest, CancelInTheMiddleStopsAndRemovesThePartialFile)
{
    const std::string body = body_of(5 * 65'536);
    serve(body);
    offer(digest_of(body));
    sink.on_progress = [this](const DownloadProgress&) { cancel_update_download(*state); };
    auto path = download_update(*state, sink, config);
    EXPECT_EQ(error_json(path), R"({"code":"ERR_CANCELED","message":"已取消下载"})");
    EXPECT_EQ(sink.progress.size(), 1u);
    EXPECT_TRUE(files_in_download_dir().empty());
}

TEST_F(UpdateDownloadTest, CancelWhileTheBodyWaitsTakesEffectWhenItMoves)
{
    const std::string body = body_of(200'000);
    StandinAnswer a;
    a.body = body;
    a.pause_after = 100'000;
    answer(asset_path, a);
    offer(digest_of(body));
    std::thread user([this] {
        server.wait_paused();
        cancel_update_download(*state);
        server.release();
    });
    auto path = download_update(*state, sink, config);
    user.join();
    EXPECT_EQ(error_json(path), R"({"code":"ERR_CANCELED","message":"已取消下载"})");
    EXPECT_TRUE(files_in_download_dir().empty());
}

TEST_F(UpdateDownloadTest, CancelBeforeTheStartIsCleared)
{
    serve("abc");
    offer(digest_of("abc"));
    cancel_update_download(*state);
    EXPECT_TRUE(download_update(*state, sink, config).has_value());
}

TEST_F(UpdateDownloadTest, StalledBodyIsGivenUp)
{
    StandinAnswer a;
    a.body = body_of(100'000);
    a.pause_after = 0;
    answer(asset_path, a);
    offer(digest_of(a.body));
    auto path = download_update(*state, sink, config);
    server.release();
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), "下载中断");
    EXPECT_TRUE(path.error().detail()->starts_with("operation timed out")) << *path.error().detail();
    EXPECT_TRUE(files_in_download_dir().empty());
}

TEST_F(UpdateDownloadTest, OversizedBodyIsCutOff)
{
    config.max_installer_bytes = 100'000;
    serve(body_of(100'001));
    offer(digest_of(body_of(100'001)));
    auto path = download_update(*state, sink, config);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), "下载中断");
    EXPECT_EQ(path.error().detail(), "body larger than 100000 bytes");
    EXPECT_TRUE(files_in_download_dir().empty());
}

TEST_F(UpdateDownloadTest, BadStatusNamesIt)
{
    offer(digest_of("x"));
    auto path = download_update(*state, sink, config);
    EXPECT_EQ(error_json(path),
              R"({"code":"ERR_UPDATE_DOWNLOAD","message":"下载服务器响应异常","detail":"HTTP 404 Not Found"})");
    EXPECT_TRUE(files_in_download_dir().empty());
    answer(asset_path, StandinAnswer{599, "x"});
    path = download_update(*state, sink, config);
    EXPECT_EQ(path.error().detail(), "HTTP 599 <unknown status code>");
}

TEST_F(UpdateDownloadTest, RedirectIsFollowedToTheInstaller)
{
    serve("moved body");
    StandinAnswer moved{302, ""};
    moved.headers.emplace_back("Location", server.url(asset_path));
    answer("/moved", moved);
    UpdateInfo info{true, "0.1.11", "0.2.0", std::nullopt, std::nullopt, std::nullopt,
                    UpdateAsset{"m.deb", server.url("/moved"), 0, digest_of("moved body")}, "p", "domestic"};
    save_update_info(*state, info);
    auto path = download_update(*state, sink, config);
    ASSERT_TRUE(path.has_value()) << error_json(path);
    EXPECT_EQ(read_file(*path), "moved body");
}

TEST_F(UpdateDownloadTest, NoNewerVersionAfterAForcedCheck)
{
    answer(k_manifest_path, StandinAnswer{200, R"({"version":"0.1.11"})"});
    auto path = download_update(*state, sink, config);
    EXPECT_EQ(error_json(path), R"({"code":"ERR_UPDATE_DOWNLOAD","message":"当前已是最新版本"})");
    EXPECT_EQ(requests_to(k_manifest_path), 1u);
}

TEST_F(UpdateDownloadTest, ReleaseQueryAnswerIsNeverDownloaded)
{
    answer(k_manifest_path, StandinAnswer{500, ""});
    answer(k_release_path,
           StandinAnswer{200, R"({"tag_name":"v0.2.0","assets":[{"name":"a_amd64.deb","browser_download_url":")" +
                                  server.url(asset_path) + R"(","size":1}]})"});
    auto path = download_update(*state, sink, config);
    EXPECT_EQ(path.error().message(), "该平台暂无自动更新安装包");
    EXPECT_EQ(requests_to(asset_path), 0u);
}

TEST_F(UpdateDownloadTest, DownloadDirectoryMustBeThisUsersOwn)
{
    fs::create_directories(config.temp_dir);
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", download_dir());
    serve("x");
    offer(digest_of("x"));
    auto path = download_update(*state, sink, config);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), "创建临时目录失败");
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST_F(UpdateDownloadTest, InstallOpensOnlyTheUnchangedVerifiedFile)
{
    serve("first");
    offer(digest_of("first"), 0, "one.deb");
    auto first = download_update(*state, sink, config);
    ASSERT_TRUE(first.has_value());
    serve("second");
    offer(digest_of("second"), 0, "two.deb");
    auto second = download_update(*state, sink, config);
    ASSERT_TRUE(second.has_value());

    // The earlier download is no longer the verified one.
    auto refused = install_update(*first, shell, opener, std::chrono::milliseconds(0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(json::dump(refused.error().to_json()), R"({"code":"ERR_UPDATE_DOWNLOAD","message":"安装包不存在"})");

    // Changed after its verification.
    write_file(*second, "tampered");
    EXPECT_FALSE(install_update(*second, shell, opener, std::chrono::milliseconds(0)).has_value());
    write_file(*second, "second");
    opener.result = unexpected(std::string("no handler for this file"));
    auto failed = install_update(*second, shell, opener, std::chrono::milliseconds(0));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(json::dump(failed.error().to_json()),
              R"({"code":"ERR_INTERNAL","message":"启动安装程序失败","detail":"no handler for this file"})");
    EXPECT_FALSE(shell.quit_status.has_value());

    fs::remove(*second);
    EXPECT_FALSE(install_update(*second, shell, opener, std::chrono::milliseconds(0)).has_value());
    EXPECT_TRUE(opener.opened.size() == 1);
}

TEST_F(UpdateDownloadTest, ReleasePageOpensThroughTheOpener)
{
    ASSERT_TRUE(open_release_page(opener, config).has_value());
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.invalid/releases"});
    opener.result = unexpected(std::string("no browser"));
    auto failed = open_release_page(opener, config);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(json::dump(failed.error().to_json()),
              R"({"code":"ERR_INTERNAL","message":"内部错误","detail":"no browser"})");
}

TEST(InstallerFileName, KeepsOnlyTheLastPart)
{
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {{"ombri_0.2.0_amd64.deb", "ombri_0.2.0_amd64.deb"},
                 {"a/b/c.deb", "c.deb"},
                 {"a\\b\\c.deb", "c.deb"},
                 {"C:evil.deb", "evil.deb"},
                 {"", "update_amd64.deb"},
                 {"dir/", "update_amd64.deb"},
                 {"..", "update_amd64.deb"},
                 {"a/.", "update_amd64.deb"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installer_file_name(c.name, k_debian_installer), c.file);
    }
    EXPECT_EQ(installer_file_name("", k_windows_installer), "update-setup.exe");
    for (std::string_view controlled : {std::string_view("evil.deb\0.txt", 13), std::string_view("a\nb.deb"),
                                        std::string_view("a\x7f.deb")}) {
        SCOPED_TRACE(controlled);
        EXPECT_EQ(installer_file_name(controlled, k_debian_installer), "update_amd64.deb");
    }
}

}  // namespace
}  // namespace ombri::test
