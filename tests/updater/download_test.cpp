/*
 * Tests downloading, verifying and launching the installer that the update check offers. Most
 * tests store an offer with save_update_info, script the answer at the asset path, and call
 * download_update with a recording event sink. They then check the returned path or error JSON,
 * the progress events, the request counts and what is left in the download directory. A successful
 * download leaves the verified file, which install_update opens through the opener before asking
 * the shell to quit. Every failed or canceled download case here ends with an empty directory.
 * cancel_update_download is called either from the sink's callback or from a second thread while
 * the test server holds an answer back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/hex.hpp"
#include "common/openssl_owner.hpp"
#include "common/sha256.hpp"
#include "support/fake_desktop_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/test_pki.hpp"
#include "support/unprivileged.hpp"
#include "update_fixture.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"

namespace ombri::test {
namespace {

namespace fs = std::filesystem;

// Hex SHA-256 of the bytes, the form an offer's digest takes.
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

// A repeatable body of the given size that cycles through the 23 letters a to w.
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
    // Runs after each event is recorded; tests use it to cancel from inside the download's
    // progress report.
    std::function<void(const DownloadProgress&)> on_progress;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

    // Every event must be a progress event. Received and total are recorded in order so a test can
    // compare the whole sequence.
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
    // Returned by every open. Left default it lets installs succeed, and tests set an error to
    // make the launch fail.
    Expected<void, std::string> result;
    Expected<void, std::string> open(std::string_view target) override
    {
        // The target is recorded before the result is returned, so a failed open still counts as
        // an attempt.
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

    // Where the download goes when the shared temporary directory's name is free; tests that take
    // the name expect it elsewhere.
    fs::path download_dir() const { return config.temp_dir / "Kelvra-update"; }

    // A cached offer whose installer the stand-in serves.
    void offer(std::optional<std::string> sha256, std::uint64_t size = 0, std::string name = "ombri_0.2.0_amd64.deb")
    {
        // A size of 0 declares no size; the progress total then comes from the response length.
        UpdateInfo info{true, "0.1.11", "0.2.0", std::nullopt, std::nullopt, std::nullopt,
                        UpdateAsset{std::move(name), server.url(asset_path), size, std::move(sha256)}, "p",
                        "domestic"};
        save_update_info(*state, info);
    }

    void serve(std::string body)
    {
        // Answers the asset path with this body, replacing any earlier answer there.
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

    // The download while the user presses cancel as soon as the stand-in holds an answer back.
    Result<std::string> download_canceled_at_the_pause()
    {
        // Waits until the server holds its answer back, cancels, and only then releases it, so the
        // cancel is in place before any further bytes arrive.
        std::thread user([this] {
            server.wait_paused();
            cancel_update_download(*state);
            server.release();
        });
        auto path = download_update(*state, sink, config);
        user.join();
        return path;
    }

    std::string error_json(const Result<std::string>& result) const
    {
        // Renders the error as JSON, or "ok", so a failing comparison shows the whole error.
        return result ? "ok" : json::dump(result.error().to_json());
    }
};

TEST_F(UpdateDownloadTest, DigestMatchKeepsTheInstallerAndReportsEachPiece)
{
    // 65,537 bytes arrive as a 65,536-byte piece and then one byte, so there are two progress
    // events. Both carry the declared total of 70,000, not the real length.
    const std::string body = body_of(65'537);
    serve(body);
    // The digest in capitals still matches.
    offer(upper(digest_of(body)), 70'000);
    auto path = download_update(*state, sink, config);
    ASSERT_TRUE(path.has_value()) << error_json(path);
    EXPECT_EQ(*path, (download_dir() / "ombri_0.2.0_amd64.deb").string());
    EXPECT_EQ(read_file(*path), body);
    EXPECT_EQ(sink.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{65'536, 70'000}, {65'537, 70'000}}));
    EXPECT_EQ(files_in_download_dir(), std::vector<std::string>{"ombri_0.2.0_amd64.deb"});
    struct stat info {};
    ASSERT_EQ(::stat(download_dir().c_str(), &info), 0);
    // The download directory is readable and writable by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto requests = server.requests();
    ASSERT_TRUE(requests.back().header("User-Agent"));
    EXPECT_EQ(*requests.back().header("User-Agent"), "Kelvra");
    EXPECT_EQ(log_lines().back(), "INFO updater: downloaded ombri_0.2.0_amd64.deb (65537 bytes) -> " + *path);

    // install_update opens the verified file through the opener and then asks the shell to quit
    // with status 0.
    ASSERT_TRUE(install_update(*path, shell, opener, std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(opener.opened, std::vector<std::string>{*path});
    EXPECT_EQ(shell.quit_status, 0);
    EXPECT_EQ(log_lines().back(), "INFO updater: installer launched, exiting app");
}

TEST_F(UpdateDownloadTest, TotalFallsBackToContentLengthAndEmptyBodyReportsNothing)
{
    serve("xyz");
    // No declared size, so the single 3-byte piece reports a total of 3, taken from the response
    // length.
    offer(digest_of("xyz"), 0);
    ASSERT_TRUE(download_update(*state, sink, config).has_value());
    EXPECT_EQ(sink.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 3}}));

    sink.progress.clear();
    // An empty body reports no progress, yet it verifies against the digest of nothing and leaves
    // an empty file.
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
    // The digest names other bytes, so verification fails once the body has arrived. The file is
    // removed, and install_update then finds nothing to open.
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
    // An empty digest, one padded on either side, one of the right length with a non-hex last
    // character, and an absent one are each refused with the no-installer message.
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
    // No case reached the server.
    EXPECT_EQ(requests_to(asset_path), 0u);
}

TEST_F(UpdateDownloadTest, CancelInTheMiddleStopsAndRemovesThePartialFile)
{
    // Five pieces of 65,536 bytes. The sink cancels on the first progress event, so exactly one
    // event is seen before the transfer stops.
    const std::string body = body_of(5 * 65'536);
    serve(body);
    offer(digest_of(body));
    sink.on_progress = [this](const DownloadProgress&) { cancel_update_download(*state); };
    auto path = download_update(*state, sink, config);
    EXPECT_EQ(error_json(path), R"({"code":"ERR_CANCELED","message":"已取消下载"})");
    EXPECT_EQ(sink.progress.size(), 1u);
    // The partial file is deleted.
    EXPECT_TRUE(files_in_download_dir().empty());
}

TEST_F(UpdateDownloadTest, CancelWhileTheBodyWaitsTakesEffectWhenItMoves)
{
    const std::string body = body_of(200'000);
    StandinAnswer a;
    a.body = body;
    // The server pauses after 100,000 bytes. The helper cancels during the pause and then
    // releases, and the next bytes to move end the download.
    a.pause_after = 100'000;
    answer(asset_path, a);
    offer(digest_of(body));
    auto path = download_canceled_at_the_pause();
    EXPECT_EQ(error_json(path), R"({"code":"ERR_CANCELED","message":"已取消下载"})");
    EXPECT_TRUE(files_in_download_dir().empty());
}

TEST_F(UpdateDownloadTest, CancelBeforeTheStartIsCleared)
{
    serve("abc");
    offer(digest_of("abc"));
    // A cancel made while no download runs is cleared when the next download starts, so that
    // download succeeds.
    cancel_update_download(*state);
    EXPECT_TRUE(download_update(*state, sink, config).has_value());
}

// Without a cached offer the download first asks the update server: a cancel while that
// answer is on its way ends the download, and no installer is asked for.
TEST_F(UpdateDownloadTest, CancelDuringTheCheckEndsTheDownload)
{
    const std::string body = "package";
    serve(body);
    // No offer is stored, so the download first checks the manifest. That answer pauses after 10
    // bytes, and the helper cancels there.
    StandinAnswer check{200, R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" + server.url(asset_path) +
                                 R"(","size":0,"sha256":")" + digest_of(body) + R"("}}})"};
    check.pause_after = 10;
    answer(k_manifest_path, check);
    auto path = download_canceled_at_the_pause();
    EXPECT_EQ(error_json(path), R"({"code":"ERR_CANCELED","message":"已取消下载"})");
    // The installer the manifest names is never requested.
    EXPECT_EQ(requests_to(asset_path), 0u);
    EXPECT_TRUE(files_in_download_dir().empty());
}

TEST_F(UpdateDownloadTest, StalledBodyIsGivenUp)
{
    StandinAnswer a;
    a.body = body_of(100'000);
    // The answer pauses before its first byte and is not released while the download runs, so only
    // the stall limit can end it.
    a.pause_after = 0;
    answer(asset_path, a);
    offer(digest_of(a.body));
    auto path = download_update(*state, sink, config);
    // Released once the download has returned, so the server's handler can finish.
    server.release();
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), "下载中断");
    EXPECT_TRUE(path.error().detail()->starts_with("operation timed out")) << *path.error().detail();
    EXPECT_TRUE(files_in_download_dir().empty());
}

TEST_F(UpdateDownloadTest, OversizedBodyIsCutOff)
{
    config.max_installer_bytes = 100'000;
    // Without a length that gives it away in advance, so that the limit holds while it arrives.
    StandinAnswer a;
    // One byte over the 100,000-byte limit, which must be noticed while the body streams in.
    a.body = body_of(100'001);
    a.content_length = false;
    answer(asset_path, a);
    offer(digest_of(body_of(100'001)));
    auto path = download_update(*state, sink, config);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), "安装包过大");
    EXPECT_EQ(path.error().detail(), "body larger than 100000 bytes");
    EXPECT_TRUE(files_in_download_dir().empty());
}

// A server that sends the head and a few bytes and then nothing: the cancel ends the request
// itself, long before the stall limit would.
TEST_F(UpdateDownloadTest, CancelEndsAStalledRequest)
{
    // A 60-second stall limit, so ending within 30 seconds of the cancel can only be the cancel's
    // doing.
    config.stall_timeout = std::chrono::seconds(60);
    const std::string body = body_of(200'000);
    StandinAnswer a;
    a.body = body;
    // The server stops after 1000 bytes. The user waits half a second into the pause before
    // canceling, so the request is already stalled when the cancel comes.
    a.pause_after = 1000;
    answer(asset_path, a);
    offer(digest_of(body), body.size());
    std::chrono::steady_clock::time_point canceled_at;
    std::thread user([&] {
        server.wait_paused();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        canceled_at = std::chrono::steady_clock::now();
        cancel_update_download(*state);
    });
    auto path = download_update(*state, sink, config);
    const auto ended_at = std::chrono::steady_clock::now();
    user.join();
    // Released only after the download ended, so no further bytes could have helped it end.
    server.release();
    EXPECT_EQ(error_json(path), R"({"code":"ERR_CANCELED","message":"已取消下载"})");
    // Far below the stall limit, with room for a loaded machine.
    EXPECT_LT(ended_at - canceled_at, std::chrono::seconds(30));
    EXPECT_TRUE(files_in_download_dir().empty());
}

// The opener picks the handler by the file's type, so only the platform's package type is
// fetched; anything else goes to the release page, before any request.
TEST_F(UpdateDownloadTest, OnlyThePlatformsPackageTypeIsDownloaded)
{
    // Only names ending in .deb, in either case, with something before the dot, are fetched. A
    // .deb followed by another extension, a bare .deb, no extension or another type is refused. An
    // empty name is fetched, and installer_file_name then gives the default update_amd64.deb.
    struct Case {
        const char* name;
        bool downloaded;
    } cases[] = {{"run.desktop", false},     {"ombri.sh", false},       {"ombri.deb.desktop", false},
                 {"setup.exe", false},       {"ombri.rpm", false},      {".deb", false},
                 {"ombri_0.2.0_amd64", false}, {"ombri_0.2.0_amd64.deb", true}, {"OMBRI.DEB", true},
                 {"", true}};
    serve("package");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = requests_to(asset_path);
        offer(digest_of("package"), 0, c.name);
        auto path = download_update(*state, sink, config);
        if (c.downloaded) {
            ASSERT_TRUE(path.has_value()) << error_json(path);
            EXPECT_TRUE(path->ends_with(".deb") || path->ends_with(".DEB")) << *path;
        } else {
            EXPECT_EQ(error_json(path), R"({"code":"ERR_UPDATE_DOWNLOAD","message":"该平台暂无自动更新安装包",)"
                                        R"("detail":"请前往 GitHub Release 页面手动下载"})");
            // Refused names never reach the server.
            EXPECT_EQ(requests_to(asset_path), before);
        }
    }
}

// As the maker's manifest offers it: the name comes from the URL.
TEST_F(UpdateDownloadTest, ManifestOfferOfALauncherIsRefused)
{
    // The manifest's URL ends in run.desktop, so the offer is refused although its size and digest
    // are right, and the directory is never created.
    answer("/dl/run.desktop", StandinAnswer{200, "[Desktop Entry]\nExec=sh"});
    answer(k_manifest_path,
           StandinAnswer{200, R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" + server.url("/dl/run.desktop") +
                                  R"(","size":23,"sha256":")" + digest_of("[Desktop Entry]\nExec=sh") + R"("}}})"});
    auto path = download_update(*state, sink, config);
    EXPECT_EQ(path.error().message(), "该平台暂无自动更新安装包");
    EXPECT_EQ(requests_to("/dl/run.desktop"), 0u);
    EXPECT_FALSE(fs::exists(download_dir()));
}

// The size the source declares bounds the body, and a declared size above the limit is refused
// before anything is fetched.
TEST_F(UpdateDownloadTest, DeclaredSizesBoundTheBody)
{
    // declared is the offer's size (0 for none), body the served length, limit
    // max_installer_bytes, and requested whether the asset path must be asked.
    struct Case {
        const char* name;
        std::uint64_t declared;
        std::size_t body;
        std::uint64_t limit;
        const char* message;
        const char* detail;
        bool requested;
    } cases[] = {
        {"body beyond its declared size", 10, 100'000, 1024ull * 1024 * 1024, "安装包大小与更新信息不符",
         "body larger than its declared 10 bytes", true},
        {"one byte beyond", 65'536, 65'537, 1024ull * 1024 * 1024, "安装包大小与更新信息不符",
         "body larger than its declared 65536 bytes", true},
        {"declared above the limit", 2048ull * 1024 * 1024, 10, 1024ull * 1024 * 1024, "安装包过大",
         "declared size of 2147483648 bytes is above the limit of 1073741824 bytes", false},
        {"content length above the limit", 0, 200'000, 100'000, "安装包过大",
         "declared size of 200000 bytes is above the limit of 100000 bytes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.progress.clear();
        config.max_installer_bytes = c.limit;
        const std::size_t before = requests_to(asset_path);
        const std::string body = body_of(c.body);
        serve(body);
        offer(digest_of(body), c.declared);
        auto path = download_update(*state, sink, config);
        ASSERT_FALSE(path.has_value());
        EXPECT_EQ(error_json(path), json::dump(json::Json{{"code", "ERR_UPDATE_DOWNLOAD"}, {"message", c.message},
                                                          {"detail", c.detail}}));
        EXPECT_EQ(requests_to(asset_path) - before, c.requested ? 1u : 0u);
        // received never exceeds the declared size. With none declared (0), no event may come at
        // all, because the response length was refused before the body was read.
        for (const auto& [received, total] : sink.progress)
            EXPECT_LE(received, c.declared);
        EXPECT_TRUE(files_in_download_dir().empty());
    }
}

// A URL that the HTTP client would cut at a NUL, or that names a local file, is never fetched.
TEST_F(UpdateDownloadTest, UnfitUrlsAreRefusedBeforeAnyRequest)
{
    using namespace std::string_literals;
    const fs::path local = dir.path() / "local.deb";
    write_file(local, "local");
    // A NUL inside the URL, a CR LF that would start a new header line, and a file URL to a real
    // local file whose digest matches: each is refused as an invalid URL before any request.
    const std::string urls[] = {server.url("/dl/nul/a") + "\0b.deb"s, server.url("/dl/a\r\nX: y"),
                                "file://" + local.string()};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        UpdateInfo info{true, "0.1.11", "0.2.0", std::nullopt, std::nullopt, std::nullopt,
                        UpdateAsset{"a.deb", url, 0, digest_of("local")}, "p", "domestic"};
        save_update_info(*state, info);
        auto path = download_update(*state, sink, config);
        ASSERT_FALSE(path.has_value());
        EXPECT_EQ(path.error().message(), "连接下载服务器失败");
        EXPECT_TRUE(path.error().detail()->starts_with("invalid url")) << *path.error().detail();
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(files_in_download_dir().empty());
}

TEST_F(UpdateDownloadTest, BadStatusNamesIt)
{
    // With no answer set for the asset path, the download gets a 404, reported with its reason
    // phrase.
    offer(digest_of("x"));
    auto path = download_update(*state, sink, config);
    EXPECT_EQ(error_json(path),
              R"({"code":"ERR_UPDATE_DOWNLOAD","message":"下载服务器响应异常","detail":"HTTP 404 Not Found"})");
    EXPECT_TRUE(files_in_download_dir().empty());
    // A status with no known reason phrase is shown with <unknown status code>.
    answer(asset_path, StandinAnswer{599, "x"});
    path = download_update(*state, sink, config);
    EXPECT_EQ(path.error().detail(), "HTTP 599 <unknown status code>");
}

TEST_F(UpdateDownloadTest, RedirectIsFollowedToTheInstaller)
{
    serve("moved body");
    // A 302 from /moved to the asset path is followed to the installer's body.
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

// The update sources and the installer are fetched over https; a redirect from there to plain
// http, where anyone on the way could answer, fails the check and the download. The stand-in's
// root is trusted as a system root, through OpenSSL's directory override (read once per process:
// no other test of this program makes an https request).
TEST_F(UpdateDownloadTest, RedirectFromHttpsToPlainHttpIsRefused)
{
    // A two-certificate chain for localhost; the last PEM block in chain_pem is taken as the root.
    const TestChain chain = make_test_chain(2, TestKeyType::ec_p384, "localhost");
    const std::string root_pem = chain.chain_pem.substr(chain.chain_pem.rfind("-----BEGIN CERTIFICATE-----"));
    OpenSslOwner<BIO, BIO_free> bio(BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size())));
    OpenSslOwner<X509, X509_free> root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(root);
    // OpenSSL looks up roots in a directory by the subject-name hash, written as eight hex digits
    // with the suffix .0, so the root is stored under that name.
    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(root.get()));
    const fs::path roots = dir.path() / "roots";
    fs::create_directories(roots);
    write_file(roots / hashed, root_pem);
    // Points OpenSSL's default certificate directory at that folder for the scope of the test.
    ScopedEnv cert_dir(X509_get_default_cert_dir_env(), roots.string());

    // Every path of the https stand-in moves to the same path of the plain one.
    HttpStandin secure(
        [this](const StandinRequest& request) {
            // Every request to the https server is redirected to the same target on the plain http
            // server.
            StandinAnswer moved{302, ""};
            moved.headers.emplace_back("Location", server.url(request.target));
            return moved;
        },
        StandinTls{chain.chain_pem, chain.leaf_key_pem, "localhost"});
    serve("plain body");
    UpdateInfo info{true, "0.1.11", "0.2.0", std::nullopt, std::nullopt, std::nullopt,
                    UpdateAsset{"a.deb", secure.url(asset_path), 0, digest_of("plain body")}, "p", "domestic"};
    save_update_info(*state, info);
    // The download would follow https to plain http, so it is refused as an invalid URL and the
    // plain server gets no request.
    auto path = download_update(*state, sink, config);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().code(), ErrorCode::UpdateDownload);
    EXPECT_EQ(path.error().message(), "连接下载服务器失败");
    EXPECT_TRUE(path.error().detail()->starts_with("invalid url")) << *path.error().detail();

    config.manifest_url = secure.url(k_manifest_path);
    config.release_query_url = secure.url(k_release_path);
    auto checked = check_for_update(*state, true, config);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), ErrorCode::UpdateCheck);
    // Three requests reached the https server: the installer, then the manifest and the release
    // query of the check. None was followed to plain http.
    EXPECT_EQ(secure.requests().size(), 3u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(files_in_download_dir().empty());
}

TEST_F(UpdateDownloadTest, NoNewerVersionAfterAForcedCheck)
{
    // With no stored offer the download runs a forced check. 0.1.11 is no newer, so it stops with
    // that message after one manifest request.
    answer(k_manifest_path, StandinAnswer{200, R"({"version":"0.1.11"})"});
    auto path = download_update(*state, sink, config);
    EXPECT_EQ(error_json(path), R"({"code":"ERR_UPDATE_DOWNLOAD","message":"当前已是最新版本"})");
    EXPECT_EQ(requests_to(k_manifest_path), 1u);
}

// A manifest may hand out a URL with a download token: the file keeps the name its path gives.
TEST_F(UpdateDownloadTest, ManifestUrlWithAQueryIsDownloadedUnderItsFileName)
{
    const std::string body = "package";
    serve(body);
    // The query holds another path ending in .sh, but the file name comes from the URL's path
    // alone, while the server receives the full target, query included.
    answer(k_manifest_path, StandinAnswer{200, R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" +
                                                   server.url(asset_path) + R"(?token=1&next=/x.sh","size":0,)" +
                                                   R"("sha256":")" + digest_of(body) + R"("}}})"});
    auto path = download_update(*state, sink, config);
    ASSERT_TRUE(path.has_value()) << error_json(path);
    EXPECT_EQ(*path, (download_dir() / "ombri_0.2.0_amd64.deb").string());
    EXPECT_EQ(read_file(*path), body);
    ASSERT_EQ(requests_to(asset_path), 1u);
    EXPECT_EQ(server.requests().back().target, asset_path + "?token=1&next=/x.sh");
}

TEST_F(UpdateDownloadTest, ReleaseQueryAnswerIsNeverDownloaded)
{
    // The manifest fails, so the check falls back to the release query, whose asset carries no
    // digest; such an offer is never downloaded.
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
    // The download directory's name is a link to another folder. The download refuses it as a
    // place for its directory, and the folder stays empty.
    fs::create_directory_symlink(dir.path() / "elsewhere", download_dir());
    serve("x");
    offer(digest_of("x"));
    auto path = download_update(*state, sink, config);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), "创建临时目录失败");
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

// The download directory's name in the shared temporary directory may already be taken by
// another account (or be a link or a file): the download then goes to the first of the user's
// private places that gives a directory of the user's own, and what is there stays untouched.
TEST_F(UpdateDownloadTest, TakenSharedFolderSendsTheDownloadToAPrivatePlace)
{
    // Like /tmp: every account may create in the shared directory, and reach it.
    fs::permissions(dir.path(), fs::perms(0711));
    struct Case {
        const char* name;
        // Takes the name "Kelvra-update" in the given directory; false when it cannot.
        std::function<bool(const fs::path&)> take;
        // Also puts a link at the name in the first private place, so the download must use the
        // second one.
        bool runtime_taken_too;
    };
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    // Switching to another account needs root, so without root this returns false and the case is
    // reported as failed.
    auto by_another_account = [](const fs::path& in) {
        if (::geteuid() != 0)
            return false;
        // Makes the directory as an unprivileged account, so the test's account does not own it.
        auto made = run_unprivileged([&] {
            return ::mkdir((in / "Kelvra-update").c_str(), 0755) == 0 ? std::string("made") : std::string("failed");
        });
        return made == "made";
    };
    auto link = [&](const fs::path& in) {
        fs::create_directory_symlink(elsewhere, in / "Kelvra-update");
        return true;
    };
    auto file = [](const fs::path& in) {
        write_file(in / "Kelvra-update", "a file");
        return true;
    };
    const Case cases[] = {{"made by another account", by_another_account, false},
                          {"a link to another folder", link, false},
                          {"a file", file, false},
                          {"another account's, and a link in the runtime directory", by_another_account, true}};
    serve("package");
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, so names taken in one case cannot affect the next.
        const fs::path root = dir.path() / ("case" + std::to_string(index++));
        config.temp_dir = root / "tmp";
        config.private_temp_dirs = {root / "runtime", root / "cache"};
        fs::create_directories(config.temp_dir);
        // The reachable root and the sticky, world-writable tmp mimic a shared temporary
        // directory.
        fs::permissions(root, fs::perms(0711));
        fs::permissions(config.temp_dir, fs::perms(01777));
        if (!c.take(config.temp_dir)) {
            ADD_FAILURE() << "another account is needed: the test runs without root";
            continue;
        }
        fs::create_directories(root / "runtime");
        if (c.runtime_taken_too)
            link(root / "runtime");
        // Owner and mode are recorded to show later that the download left the taken name as it
        // was.
        struct stat taken_before {};
        ASSERT_EQ(::lstat(download_dir().c_str(), &taken_before), 0);

        offer(digest_of("package"));
        auto path = download_update(*state, sink, config);
        ASSERT_TRUE(path.has_value()) << error_json(path);
        // The first private place is used unless it is taken too; then the second one is.
        const fs::path expected_dir = (c.runtime_taken_too ? root / "cache" : root / "runtime") / "Kelvra-update";
        EXPECT_EQ(*path, (expected_dir / "ombri_0.2.0_amd64.deb").string());
        EXPECT_EQ(read_file(*path), "package");
        struct stat own {};
        ASSERT_EQ(::lstat(expected_dir.c_str(), &own), 0);
        // The directory used belongs to the running account and is private to it.
        EXPECT_EQ(own.st_uid, ::geteuid());
        EXPECT_EQ(own.st_mode & 0777, 0700u);

        // What held the name is as it was.
        struct stat taken_after {};
        ASSERT_EQ(::lstat(download_dir().c_str(), &taken_after), 0);
        EXPECT_EQ(taken_after.st_uid, taken_before.st_uid);
        EXPECT_EQ(taken_after.st_mode, taken_before.st_mode);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // A directory that held the name stays empty.
        if (S_ISDIR(taken_after.st_mode)) {
            EXPECT_TRUE(fs::is_empty(download_dir()));
        }

        // A file in a private place installs like any verified download.
        ASSERT_TRUE(install_update(*path, shell, opener, std::chrono::milliseconds(0)).has_value());
        EXPECT_EQ(opener.opened.back(), *path);
    }
}

TEST_F(UpdateDownloadTest, NoPlaceOfTheUsersOwnFailsTheDownload)
{
    fs::create_directories(config.temp_dir);
    fs::create_directories(dir.path() / "runtime");
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", download_dir());
    // Every candidate is taken: the shared name is a link, and the only private place holds a file
    // at the name. The download fails, naming that path, before any request.
    write_file(dir.path() / "runtime" / "Kelvra-update", "a file");
    config.private_temp_dirs = {dir.path() / "runtime"};
    serve("x");
    offer(digest_of("x"));
    auto path = download_update(*state, sink, config);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), "创建临时目录失败");
    EXPECT_NE(path.error().detail()->find((dir.path() / "runtime" / "Kelvra-update").string()), std::string::npos)
        << *path.error().detail();
    EXPECT_EQ(requests_to(asset_path), 0u);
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
    // The second download replaces the first as the verified one.
    auto second = download_update(*state, sink, config);
    ASSERT_TRUE(second.has_value());

    // The earlier download is no longer the verified one.
    auto refused = install_update(*first, shell, opener, std::chrono::milliseconds(0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(json::dump(refused.error().to_json()), R"({"code":"ERR_UPDATE_DOWNLOAD","message":"安装包不存在"})");

    // Changed after its verification.
    write_file(*second, "tampered");
    // Other bytes in the verified file make install refuse it; writing the original bytes back
    // lets install reach the opener again.
    EXPECT_FALSE(install_update(*second, shell, opener, std::chrono::milliseconds(0)).has_value());
    write_file(*second, "second");
    // The opener fails. The error carries the opener's text, and the shell is not asked to quit.
    opener.result = unexpected(std::string("no handler for this file"));
    auto failed = install_update(*second, shell, opener, std::chrono::milliseconds(0));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(json::dump(failed.error().to_json()),
              R"({"code":"ERR_INTERNAL","message":"启动安装程序失败","detail":"no handler for this file"})");
    EXPECT_FALSE(shell.quit_status.has_value());

    fs::remove(*second);
    EXPECT_FALSE(install_update(*second, shell, opener, std::chrono::milliseconds(0)).has_value());
    // Of all the install attempts here, only the one with the failing opener reached the opener.
    EXPECT_TRUE(opener.opened.size() == 1);
}

TEST_F(UpdateDownloadTest, ReleasePageOpensThroughTheOpener)
{
    ASSERT_TRUE(open_release_page(opener, config).has_value());
    // The release page URL goes to the opener, and a failure there becomes an internal error with
    // the opener's text as detail.
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.invalid/releases"});
    opener.result = unexpected(std::string("no browser"));
    auto failed = open_release_page(opener, config);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(json::dump(failed.error().to_json()),
              R"({"code":"ERR_INTERNAL","message":"内部错误","detail":"no browser"})");
}

TEST(InstallerFileName, KeepsOnlyTheLastPart)
{
    // Only the part after the last slash, backslash or drive colon is kept. An empty result, . or
    // .. gives the kind's default name.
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
    // The Windows kind has its own default name.
    EXPECT_EQ(installer_file_name("", k_windows_installer), "update-setup.exe");
    // A NUL, a newline or a DEL byte anywhere in the name also yields the default name.
    for (std::string_view controlled : {std::string_view("evil.deb\0.txt", 13), std::string_view("a\nb.deb"),
                                        std::string_view("a\x7f.deb")}) {
        SCOPED_TRACE(controlled);
        EXPECT_EQ(installer_file_name(controlled, k_debian_installer), "update_amd64.deb");
    }
}

}  // namespace
}  // namespace ombri::test
