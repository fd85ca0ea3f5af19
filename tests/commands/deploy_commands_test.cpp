#include "commands/deploy.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "common/time_format.hpp"
#include "logs/logger.hpp"
#include "support/fake_desktop_shell.hpp"
#include "commands/deploy_fixture.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::read_file;

SystemTime fixed_time()
{
    return *parse_rfc3339("2026-12-15T08:00:00Z");
}

struct DeployCommandTest : test::DeployTest {
    test::FakeDesktopShell shell;
    fs::path downloads = dir / "Downloads";

    void SetUp() override { shell.downloads = downloads; }

    Result<std::string> export_package(std::int64_t id)
    {
        return export_deploy_package(*state, shell, id, fixed_time);
    }
};

// The guide names the row's stored paths as they are; its server lines only where files are at
// both of them, since a server pointed at a path without one does not start.
TEST_F(DeployCommandTest, GuideGivesServerLinesOnlyForStoredPathsThatHoldFiles)
{
    struct Case {
        const char* name;
        bool chain_there;
        bool key_there;
        GuideFiles expected;
    };
    const Case cases[] = {
        {"both files there", true, true, GuideFiles::present},
        {"no chain", false, true, GuideFiles::missing},
        {"no key", true, false, GuideFiles::missing},
        {"neither", false, false, GuideFiles::missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path elsewhere = dir / "elsewhere" / c.name;
        const std::string domain = "shop" + std::to_string(&c - cases) + ".example.com";
        auto stored = store(domain, "production", PfxWritten::yes, elsewhere);
        fs::create_directories(elsewhere);
        if (c.chain_there)
            fs::copy_file(stored.dir / "fullchain.pem", elsewhere / "fullchain.pem");
        if (c.key_there)
            fs::copy_file(stored.dir / "privkey.pem", elsewhere / "privkey.pem");
        fs::remove_all(stored.dir);

        auto guide = get_usage_guide(*state, stored.id);
        ASSERT_TRUE(guide.has_value());
        // The certificate's own lifetime: 2026-12-01 to 2027-03-01.
        EXPECT_EQ(*guide, build_usage_guide(domain, (elsewhere / "fullchain.pem").string(),
                                            (elsewhere / "privkey.pem").string(), "linux", "804791", "90 天", c.expected));
        EXPECT_EQ(guide->find("ssl_certificate") != std::string::npos, c.expected == GuideFiles::present);
    }
}

// A Chinese name is read in its own form in the guide's heading; the servers' lines match
// requests by the ASCII form and keep it.
TEST_F(DeployCommandTest, GuideNamesAChineseNameAsTypedAndServersByItsAsciiForm)
{
    auto stored = store("xn--czrs0t.walk.test");
    auto guide = get_usage_guide(*state, stored.id);
    ASSERT_TRUE(guide.has_value());
    EXPECT_TRUE(guide->starts_with("证书文件（商店.walk.test）：\n")) << *guide;
    EXPECT_NE(guide->find("    server_name xn--czrs0t.walk.test;"), std::string::npos) << *guide;
    EXPECT_NE(guide->find("    ServerName xn--czrs0t.walk.test"), std::string::npos) << *guide;
}

// A password row an earlier release stored changes nothing: every text names the password the
// package's cert.pfx opens with.
TEST_F(DeployCommandTest, GuideAndPackageNameThePasswordTheirPfxOpensWith)
{
    store_pfx_password_row("Changed-Pass");
    auto stored = store("shop.example.com");
    auto guide = get_usage_guide(*state, stored.id);
    ASSERT_TRUE(guide.has_value());
    EXPECT_NE(guide->find("导入 cert.pfx（密码 804791），"), std::string::npos);
    EXPECT_EQ(guide->find("Changed-Pass"), std::string::npos);

    auto exported = export_package(stored.id);
    ASSERT_TRUE(exported.has_value()) << exported.error().to_text();
    const fs::path package(*exported);
    for (const char* name : {"部署说明.txt", "IIS-部署步骤.txt"}) {
        SCOPED_TRACE(name);
        const std::string text = read_file(package / fs::u8path(name));
        EXPECT_NE(text.find("（密码：804791）"), std::string::npos);
        EXPECT_EQ(text.find("Changed-Pass"), std::string::npos);
    }
    EXPECT_TRUE(read_pfx_thumbprint(package / "cert.pfx", "804791").has_value());
}

TEST_F(DeployCommandTest, GuideOnWindowsEndsWithTheReloadHint)
{
    state.reset();
    state = make_state("windows");
    auto stored = store("shop.example.com");
    auto guide = get_usage_guide(*state, stored.id);
    ASSERT_TRUE(guide.has_value());
    EXPECT_TRUE(guide->ends_with("更新证书后请执行 `nginx -s reload` 或重启服务。\n"));
}

TEST_F(DeployCommandTest, UnknownIdIsRefusedByBoth)
{
    for (std::int64_t id : {0, 42, -1}) {
        SCOPED_TRACE(id);
        auto guide = get_usage_guide(*state, id);
        ASSERT_FALSE(guide.has_value());
        EXPECT_EQ(guide.error().to_json(), (json::Json{{"code", "ERR_DB"}, {"message", "证书不存在"}}));
        auto exported = export_package(id);
        ASSERT_FALSE(exported.has_value());
        EXPECT_EQ(exported.error().to_json(), (json::Json{{"code", "ERR_DB"}, {"message", "证书不存在"}}));
    }
    EXPECT_FALSE(fs::exists(downloads));
}

TEST_F(DeployCommandTest, PackageIsMadeFromTheRowsOwnDirectory)
{
    // The stored paths point at files of another certificate; the package must not take them.
    auto other = store("other.example.com");
    auto stored = store("shop.example.com", "production", PfxWritten::yes, other.dir);

    auto exported = export_package(stored.id);
    ASSERT_TRUE(exported.has_value()) << exported.error().to_text();
    const fs::path package = downloads / "shop.example.com-deploy-20261215";
    EXPECT_EQ(*exported, package.string());
    EXPECT_EQ(read_file(package / "fullchain.pem") + "\n", stored.chain.chain_pem);
    EXPECT_EQ(read_file(package / "privkey.pem") + "\n", stored.chain.leaf_key_pem);
    EXPECT_EQ(read_file(package / "cert.pfx"), read_file(stored.dir / "cert.pfx"));

    const auto logs = get_logs(1);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front().msg, "deploy package exported: domain=shop.example.com dir=" + package.string());
}

TEST_F(DeployCommandTest, StagingPackageComesFromTheStagingDirectory)
{
    auto production = store("shop.example.com", "production");
    auto staging = store("shop.example.com", "staging");
    ASSERT_EQ(staging.dir.filename(), "shop.example.com@staging");

    auto exported = export_package(staging.id);
    ASSERT_TRUE(exported.has_value()) << exported.error().to_text();
    EXPECT_EQ(read_file(fs::path(*exported) / "fullchain.pem") + "\n", staging.chain.chain_pem);
    EXPECT_NE(staging.chain.chain_pem, production.chain.chain_pem);
}

TEST_F(DeployCommandTest, AMissingDownloadsFolderIsADeployError)
{
    auto stored = store("shop.example.com");
    shell.downloads = unexpected(std::string("no XDG_DOWNLOAD_DIR"));
    auto exported = export_package(stored.id);
    ASSERT_FALSE(exported.has_value());
    EXPECT_EQ(exported.error().to_json(), (json::Json{{"code", "ERR_DEPLOY"},
                                                      {"message", "无法定位系统下载目录"},
                                                      {"detail", "no XDG_DOWNLOAD_DIR"}}));
}

TEST_F(DeployCommandTest, AMissingChainFileIsADeployErrorWithoutDetail)
{
    auto stored = store("shop.example.com");
    fs::remove(stored.dir / "fullchain.pem");
    auto exported = export_package(stored.id);
    ASSERT_FALSE(exported.has_value());
    EXPECT_EQ(exported.error().to_json(),
              (json::Json{{"code", "ERR_DEPLOY"}, {"message", "读取证书链文件失败：No such file or directory"}}));
}

// A change of the folder that could not be undone (the disk failed while the earlier files went
// back) is tried again before the files are read, and until it succeeds the package is refused
// rather than built from half of one set and half of another.
TEST_F(DeployCommandTest, PackageWaitsUntilAnUnfinishedChangeOfTheFolderIsUndone)
{
    auto stored = store("shop.example.com");
    const fs::path blocker = leave_unsettled_change(stored);

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = export_package(stored.id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(refused.error().message(), "证书文件的上次更新尚未完成");
        EXPECT_TRUE(refused.error().detail());
    }

    fs::remove_all(blocker);
    auto exported = export_package(stored.id);
    ASSERT_TRUE(exported) << exported.error().to_text();
    EXPECT_EQ(read_file(stored.dir / "fullchain.pem"), stored.chain.chain_pem);
    EXPECT_EQ(read_file(stored.dir / "privkey.pem"), stored.chain.leaf_key_pem);
}

// A renewal that puts its set in place while the package reads the files waits until the
// package has them all: the package holds one certificate's chain, key and cert.pfx, never the
// earlier chain beside the new key.
TEST_F(DeployCommandTest, ARenewalDuringTheReadsWaitsUntilThePackageHasItsFiles)
{
    auto stored = store("shop.example.com");
    const std::string earlier_pfx = read_file(stored.dir / "cert.pfx");
    const auto next = test::make_test_chain(2, test::TestKeyType::ec_p384, "shop.example.com");
    auto staged = stage_cert_files(state->certs_dir(), "shop.example.com", AcmeDirectory::production, next.chain_pem,
                                   next.leaf_key_pem, "2027-06-01T00:00:00+00:00");
    ASSERT_TRUE(staged);
    auto pfx = build_cert_pfx(next.chain_pem, next.leaf_key_pem, pfx_password());
    ASSERT_TRUE(pfx);
    ASSERT_TRUE(stage_cert_pfx(*staged, *pfx));

    // Between the package's reads the renewal puts its set in place, as a job does, under the
    // database lock, and is given a moment to finish before the reads go on. Should it finish,
    // the reads after it would see the new files.
    std::future<bool> renewal;
    auto saved = set_deploy_read_hook([&](DeployReadStep) {
        renewal = std::async(std::launch::async, [&] {
            auto db = state->db()->lock();
            const bool placed = put_staged_cert_files_in_place(*staged).has_value();
            if (placed)
                finish_cert_files(*staged);
            return placed;
        });
        renewal.wait_for(std::chrono::seconds(1));
    });
    auto exported = export_package(stored.id);
    set_deploy_read_hook(std::move(saved));
    ASSERT_TRUE(renewal.valid());
    EXPECT_TRUE(renewal.get());

    ASSERT_TRUE(exported.has_value()) << exported.error().to_text();
    const fs::path package = *exported;
    EXPECT_EQ(read_file(package / "fullchain.pem") + "\n", stored.chain.chain_pem);
    EXPECT_EQ(read_file(package / "privkey.pem") + "\n", stored.chain.leaf_key_pem);
    EXPECT_EQ(read_file(package / "cert.pfx"), earlier_pfx);
    // The renewal went through after the reads.
    EXPECT_EQ(read_file(stored.dir / "privkey.pem"), next.leaf_key_pem);
}

}  // namespace
}  // namespace ombri
