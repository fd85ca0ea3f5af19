#include "cert/deploy.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include "cert/file_formats.hpp"
#include "common/time_format.hpp"
#include "support/long_names.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

SystemTime at(const char* rfc3339)
{
    auto t = parse_rfc3339(rfc3339);
    EXPECT_TRUE(t.has_value()) << rfc3339;
    return t.value_or(SystemTime{});
}

std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// The time zone of the process for the life of the object (POSIX form, no tz database needed).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz)
    {
        if (const char* old = std::getenv("TZ"))
            m_saved = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_saved)
            ::setenv("TZ", m_saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> m_saved;
};

const std::string k_guide_linux =
    "证书文件（shop.example.com）：\n"
    "  证书链: /data/certs/shop.example.com/fullchain.pem\n"
    "  私钥: /data/certs/shop.example.com/privkey.pem\n"
    "\n"
    "▎Nginx 配置示例\n"
    "\n"
    "server {\n"
    "    listen 443 ssl;\n"
    "    server_name shop.example.com;\n"
    "\n"
    "    ssl_certificate     \"/data/certs/shop.example.com/fullchain.pem\";\n"
    "    ssl_certificate_key \"/data/certs/shop.example.com/privkey.pem\";\n"
    "\n"
    "    location / {\n"
    "        proxy_pass http://127.0.0.1:8080;\n"
    "    }\n"
    "}\n"
    "\n"
    "▎Apache 配置示例\n"
    "\n"
    "<VirtualHost *:443>\n"
    "    ServerName shop.example.com\n"
    "    SSLEngine on\n"
    "    SSLCertificateFile \"/data/certs/shop.example.com/fullchain.pem\"\n"
    "    SSLCertificateKeyFile \"/data/certs/shop.example.com/privkey.pem\"\n"
    "</VirtualHost>\n"
    "\n"
    "▎其他本地服务\n"
    "\n"
    "· Node.js (https): 将 `cert` 指向 /data/certs/shop.example.com/fullchain.pem，`key` 指向 "
    "/data/certs/shop.example.com/privkey.pem\n"
    "· Python (http.server): python3 -c \"import http.server, ssl; s = http.server.HTTPServer(('', 443), "
    "http.server.SimpleHTTPRequestHandler); c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); "
    "c.load_cert_chain(r'/data/certs/shop.example.com/fullchain.pem', r'/data/certs/shop.example.com/privkey.pem'); "
    "s.socket = c.wrap_socket(s.socket, server_side=True); s.serve_forever()\"\n"
    "· IIS: 在 IIS 管理器 → 服务器证书 → 导入 cert.pfx（密码 804791），\n"
    "证书目录下有「证书说明.txt」可查看详细步骤\n"
    "· 任何需要 PEM 的服务：直接引用上述两个文件路径即可\n"
    "\n"
    "注意：证书到期前自动续期，程序会直接更新上述文件，服务重启后生效。\n";

TEST(UsageGuide, NamesTheGivenPathsLineByLine)
{
    EXPECT_EQ(build_usage_guide("shop.example.com", "/data/certs/shop.example.com/fullchain.pem",
                                "/data/certs/shop.example.com/privkey.pem", "linux", "804791"),
              k_guide_linux);
}

TEST(UsageGuide, OnWindowsEndsWithTheReloadHint)
{
    const std::string guide = build_usage_guide("shop.example.com", "/data/certs/shop.example.com/fullchain.pem",
                                                "/data/certs/shop.example.com/privkey.pem", "windows", "804791");
    // Windows names its interpreter python; Debian and most other systems name it python3.
    std::string windows_guide = k_guide_linux;
    const std::size_t python = windows_guide.find("python3 -c ");
    ASSERT_NE(python, std::string::npos);
    windows_guide.replace(python, 7, "python");
    EXPECT_EQ(guide, windows_guide + "\n提示：若 nginx/apache 以服务方式运行，更新证书后请执行 `nginx -s reload` 或重启服务。\n");
    for (const char* platform : {"Windows", "windows ", "macos", ""}) {
        SCOPED_TRACE(platform);
        EXPECT_EQ(build_usage_guide("shop.example.com", "/data/certs/shop.example.com/fullchain.pem",
                                    "/data/certs/shop.example.com/privkey.pem", platform, "804791"),
                  k_guide_linux);
    }
}

// The texts name the certificate's own lifetime, which is what its authority made it: ninety
// days, six, or twelve hours.
TEST(UsageGuide, NamesTheCertificatesOwnLifetime)
{
    for (const char* lifetime : {"90 天", "6 天", "12 小时"}) {
        SCOPED_TRACE(lifetime);
        const std::string guide = build_usage_guide("a.example.com", "c", "k", "linux", "804791", lifetime);
        EXPECT_NE(guide.find(fmt::format("注意：本证书有效期 {}，到期前自动续期，", lifetime)), std::string::npos);
        EXPECT_EQ(guide.find("每 90 天"), std::string::npos);
        const std::string readme = deploy_readme_text("a.example.com", "804791", at("2026-03-04T17:05:59Z"), lifetime);
        EXPECT_NE(readme.find(fmt::format("注意：本证书有效期 {}。", lifetime)), std::string::npos);
    }
}

TEST(UsageGuide, PrintsThePasswordItIsGiven)
{
    const std::string guide = build_usage_guide("a.example.com", "c", "k", "linux", "Other-Pass");
    EXPECT_NE(guide.find("· IIS: 在 IIS 管理器 → 服务器证书 → 导入 cert.pfx（密码 Other-Pass），\n"), std::string::npos);
    EXPECT_EQ(guide.find("804791"), std::string::npos);
}

TEST(DeployTexts, NginxAndApacheExamplesKeepTheWildcard)
{
    EXPECT_EQ(nginx_example_text("*.example.com"),
              "# nginx 配置示例（*.example.com）\n"
              "# 将证书目录拷贝到服务器后，按实际路径修改 ssl_certificate / ssl_certificate_key\n"
              "server {\n"
              "    listen 443 ssl;\n"
              "    server_name *.example.com;\n"
              "\n"
              "    ssl_certificate     /etc/nginx/ssl/*.example.com/fullchain.pem;\n"
              "    ssl_certificate_key /etc/nginx/ssl/*.example.com/privkey.pem;\n"
              "}\n");
    EXPECT_EQ(apache_example_text("*.example.com"),
              "# Apache 配置示例（*.example.com）\n"
              "# 需要启用 mod_ssl；路径按实际部署位置修改\n"
              "<VirtualHost *:443>\n"
              "    ServerName *.example.com\n"
              "    SSLEngine on\n"
              "    SSLCertificateFile    /etc/ssl/*.example.com/fullchain.pem\n"
              "    SSLCertificateKeyFile /etc/ssl/*.example.com/privkey.pem\n"
              "</VirtualHost>\n");
}

TEST(DeployTexts, IisSteps)
{
    EXPECT_EQ(iis_steps_text("shop.example.com", "804791"),
              "IIS 部署步骤（shop.example.com）\n"
              "══════════════════════════\n"
              "\n"
              "方式一：Ombri 一键部署（推荐）\n"
              "  1. 右键以管理员身份运行 Ombri；\n"
              "  2. 在证书详情页点击「IIS 一键部署」，选择目标站点并确认；\n"
              "  3. 应用会自动导入证书并绑定 https（443 端口）。\n"
              "\n"
              "方式二：手动部署\n"
              "  1. 打开 IIS 管理器 → 服务器证书 → 导入 cert.pfx（密码：804791）；\n"
              "  2. 选择目标站点 → 绑定 → 添加 https 类型绑定，端口 443，主机名 shop.example.com；\n"
              "  3. 在「SSL 证书」下拉中选择刚导入的证书 → 确定；\n"
              "  4. 浏览器访问 https://shop.example.com 验证。\n"
              "\n"
              "说明：cert.pfx 仅用于 IIS；nginx / Apache 使用 fullchain.pem + privkey.pem。\n");
}

TEST(DeployTexts, ReadmeCarriesTheUtcTimeToTheMinute)
{
    ScopedTimeZone zone("CST-8");
    EXPECT_EQ(deploy_readme_text("shop.example.com", "804791", at("2026-03-04T17:05:59Z")),
              "shop.example.com 证书部署包\n"
              "════════════════════════════════════════\n"
              "生成时间：2026-03-04 17:05\n"
              "\n"
              "文件清单\n"
              "  fullchain.pem       完整证书链（nginx / Apache 等所有服务使用）\n"
              "  privkey.pem         私钥（请妥善保管，勿公开；Linux 建议权限 600）\n"
              "  cert.pem            仅叶子证书（个别服务需要）\n"
              "  cert.pfx            IIS 导入用证书包（密码：804791）\n"
              "  nginx.conf.example  nginx 配置示例\n"
              "  apache.conf.example Apache 配置示例\n"
              "  IIS-部署步骤.txt     IIS 部署步骤\n"
              "\n"
              "部署方法\n"
              "  1. 将本目录拷贝到目标服务器（私钥建议通过 scp / 加密通道传输）；\n"
              "  2. 按服务器类型使用对应配置示例，把证书路径改为实际路径；\n"
              "  3. nginx 执行 nginx -s reload；Apache 执行 systemctl reload apache2；\n"
              "  4. Windows 服务器 + IIS：见「IIS-部署步骤.txt」，或在 Ombri 中一键部署。\n"
              "\n"
              "注意：证书到期前须替换。续期后可重新导出部署包替换服务器上的文件；\n"
              "建议在服务器上同时配置到期监控，避免证书过期导致 HTTPS 中断。\n");
}

// A Chinese name is told as typed wherever a person reads it, and kept in its ASCII form in
// what a server is configured with.
TEST(DeployTexts, AChineseNameIsToldAsTypedAndConfiguredInItsAsciiForm)
{
    const std::string ascii = "xn--czrs0t.walk.test";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> shown;
        std::vector<std::string> configured;
    };
    const Case cases[] = {
        {"IIS steps", iis_steps_text(ascii, "804791"),
         {"IIS 部署步骤（商店.walk.test）", "浏览器访问 https://商店.walk.test 验证。"},
         {"主机名 xn--czrs0t.walk.test；"}},
        {"readme", deploy_readme_text(ascii, "804791", at("2026-05-01T08:09:10+00:00")), {"商店.walk.test 证书部署包"}, {}},
        {"nginx", nginx_example_text(ascii), {}, {"server_name xn--czrs0t.walk.test;"}},
        {"certificate readme", cert_readme_text(ascii, "804791", PfxWritten::yes), {"域名: 商店.walk.test"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& line : c.shown)
            EXPECT_NE(c.text.find(line), std::string::npos) << line << "\n" << c.text;
        for (const auto& line : c.configured)
            EXPECT_NE(c.text.find(line), std::string::npos) << line << "\n" << c.text;
        const std::size_t ascii_uses = c.configured.size();
        std::size_t found = 0;
        for (std::size_t pos = c.text.find(ascii); pos != std::string::npos; pos = c.text.find(ascii, pos + 1))
            ++found;
        // nginx names it in its paths too; elsewhere only the configured lines carry it.
        if (std::string(c.name) != "nginx") {
            EXPECT_EQ(found, ascii_uses) << c.text;
        }
    }
}

TEST(DeployTexts, LeafIsTheFirstCertificateOfTheChain)
{
    const test::TestChain chain = test::make_test_chain(3, test::TestKeyType::ec_p384);
    const std::size_t first_end = chain.chain_pem.find("-----END CERTIFICATE-----") + 25;
    const std::string first = chain.chain_pem.substr(0, first_end);

    struct Case {
        const char* name;
        std::string chain;
        std::string leaf;
    };
    const Case cases[] = {
        {"three certificates", chain.chain_pem, first},
        {"text before the first block", "junk\n" + chain.chain_pem, first},
        {"no begin marker", "abc\n-----END CERTIFICATE-----\nrest", "abc\n-----END CERTIFICATE-----"},
        {"no end marker", "  -----BEGIN CERTIFICATE-----\nMIIB\n", "-----BEGIN CERTIFICATE-----\nMIIB"},
        {"no marker at all", "\n just text \n", "just text"},
        {"end marker only before the begin marker",
         "-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nA\n",
         "-----BEGIN CERTIFICATE-----\nA"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(leaf_certificate_text(c.chain), c.leaf);
    }
}

struct PackageTest : ::testing::Test {
    TempDir dir;
    fs::path downloads = dir / "Downloads";
    fs::path cert_dir = dir / "certs" / "_.example.com";
    CertFilePaths files{cert_dir / "fullchain.pem", cert_dir / "privkey.pem"};
    test::TestChain chain = test::make_test_chain(3, test::TestKeyType::rsa2048, "*.example.com");
    int clock_readings = 0;
    std::vector<SystemTime> times = {at("2026-12-15T16:30:00Z"), at("2026-12-15T16:31:07Z")};

    void SetUp() override
    {
        fs::create_directories(cert_dir);
        write_file(files.chain, "\n" + chain.chain_pem + "\n\n");
        write_file(files.key, chain.leaf_key_pem);
    }

    WallClock clock()
    {
        return [this] { return times.at(static_cast<std::size_t>(clock_readings++)); };
    }

    Expected<fs::path, std::string> build(std::string_view domain = "*.example.com",
                                          AcmeDirectory directory = AcmeDirectory::production)
    {
        auto read = read_deploy_files(cert_dir);
        if (!read)
            return unexpected(std::move(read).error());
        return build_deploy_package(downloads, domain, *read, "804791", clock(), directory);
    }
};

TEST_F(PackageTest, WritesEveryFileByteForByte)
{
    ScopedTimeZone zone("CST-8");  // local time is already the next day
    auto pfx = build_cert_pfx(chain.chain_pem, chain.leaf_key_pem, "804791");
    ASSERT_TRUE(pfx.has_value());
    write_file(cert_dir / "cert.pfx", *pfx);
    fs::permissions(cert_dir / "cert.pfx", fs::perms::owner_read | fs::perms::owner_write);

    auto built = build();
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(*built, downloads / "_.example.com-deploy-20261215");
    EXPECT_EQ(clock_readings, 2);

    EXPECT_EQ(names_in(*built),
              (std::set<std::string>{"fullchain.pem", "privkey.pem", "cert.pem", "cert.pfx", "nginx.conf.example",
                                     "apache.conf.example", "IIS-部署步骤.txt", "部署说明.txt"}));
    const std::string trimmed_chain = chain.chain_pem.substr(0, chain.chain_pem.size() - 1);
    EXPECT_EQ(read_file(*built / "fullchain.pem"), trimmed_chain);
    EXPECT_EQ(read_file(*built / "privkey.pem"), chain.leaf_key_pem.substr(0, chain.leaf_key_pem.size() - 1));
    EXPECT_EQ(read_file(*built / "cert.pem"), leaf_certificate_text(chain.chain_pem));
    EXPECT_EQ(read_file(*built / "cert.pem").find("-----BEGIN CERTIFICATE-----", 1), std::string::npos);
    EXPECT_EQ(read_file(*built / "cert.pfx"), read_file(cert_dir / "cert.pfx"));
    EXPECT_EQ(read_file(*built / "nginx.conf.example"), nginx_example_text("*.example.com"));
    EXPECT_EQ(read_file(*built / "apache.conf.example"), apache_example_text("*.example.com"));
    EXPECT_EQ(read_file(*built / fs::u8path("IIS-部署步骤.txt")), iis_steps_text("*.example.com", "804791"));
    EXPECT_EQ(read_file(*built / fs::u8path("部署说明.txt")),
              deploy_readme_text("*.example.com", "804791", times[1]));
    EXPECT_EQ(mode_of(*built / "privkey.pem"), 0600u);
    EXPECT_EQ(mode_of(*built / "cert.pfx"), 0600u);
}

TEST_F(PackageTest, TheDirectoryIsNamedAfterTheUtcDate)
{
    ScopedTimeZone zone("EST+5");  // local time is still the day before
    times = {at("2027-01-01T02:00:00Z"), at("2027-01-01T02:00:01Z")};
    auto built = build("shop.example.com");
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->filename(), "shop.example.com-deploy-20270101");
}

// A staging and a production certificate of one domain, exported on one day, each get the
// folder named as their certificate folder is, so their files never mix.
TEST_F(PackageTest, StagingAndProductionPackagesOfOneDomainDoNotShareAFolder)
{
    times = {at("2027-01-01T02:00:00Z"), at("2027-01-01T02:00:01Z"), at("2027-01-01T02:00:02Z"),
             at("2027-01-01T02:00:03Z")};
    auto production = build("shop.example.com", AcmeDirectory::production);
    auto staging = build("shop.example.com", AcmeDirectory::staging);
    ASSERT_TRUE(production.has_value()) << production.error();
    ASSERT_TRUE(staging.has_value()) << staging.error();
    EXPECT_EQ(production->filename(), "shop.example.com-deploy-20270101");
    EXPECT_EQ(staging->filename(), "shop.example.com@staging-deploy-20270101");
}

// A name whose folder name leaves no room for "-deploy-" and the date (16 bytes) after it gets a
// package folder named after a shortened folder name, within the 255 bytes of a file name; one
// that leaves room keeps the name it always had. No two of them share a package.
TEST_F(PackageTest, APackageOfANameTooLongForTheDateAfterItsFolderNameGetsAShortenedOne)
{
    struct Case {
        std::size_t domain_bytes;
        AcmeDirectory directory;
        bool shortened;
    };
    const Case cases[] = {
        {239, AcmeDirectory::production, false}, {240, AcmeDirectory::production, true},
        {253, AcmeDirectory::production, true},  {231, AcmeDirectory::staging, false},
        {232, AcmeDirectory::staging, true},     {253, AcmeDirectory::staging, true},
    };
    times.clear();
    for (int i = 0; i < 2 * static_cast<int>(std::size(cases)); ++i)
        times.push_back(at("2027-01-01T02:00:00Z"));
    std::set<std::string> packages;
    for (const Case& c : cases) {
        const std::string domain = test::name_of_length(c.domain_bytes);
        const bool staging = c.directory == AcmeDirectory::staging;
        SCOPED_TRACE(std::to_string(c.domain_bytes) + (staging ? "-byte staging name" : "-byte production name"));
        auto built = build(domain, c.directory);
        ASSERT_TRUE(built.has_value()) << built.error();
        const std::string name = built->filename().string();
        EXPECT_EQ(built->parent_path(), downloads);
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(name.ends_with("-deploy-20270101")) << name;
        if (c.shortened) {
            EXPECT_EQ(name.size(), 255u);
            EXPECT_EQ(name.ends_with("@staging-deploy-20270101"), staging) << name;
        } else {
            EXPECT_EQ(name, domain + (staging ? "@staging" : "") + "-deploy-20270101");
        }
        EXPECT_EQ(read_file(*built / "privkey.pem"), chain.leaf_key_pem.substr(0, chain.leaf_key_pem.size() - 1));
        EXPECT_TRUE(packages.insert(name).second) << name;
    }
}

TEST_F(PackageTest, WithoutCertPfxThePackageHasNoneButTheReadmeListsIt)
{
    auto built = build();
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_FALSE(fs::exists(*built / "cert.pfx"));
    EXPECT_NE(read_file(*built / fs::u8path("部署说明.txt")).find("  cert.pfx            IIS 导入用证书包"),
              std::string::npos);
}

TEST_F(PackageTest, ExportingAgainTheSameDayReplacesTheFiles)
{
    auto first = build();
    ASSERT_TRUE(first.has_value());
    write_file(*first / "fullchain.pem", "stale");
    write_file(*first / "extra.txt", "left alone");
    clock_readings = 0;
    auto second = build();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(read_file(*second / "fullchain.pem"), chain.chain_pem.substr(0, chain.chain_pem.size() - 1));
    EXPECT_EQ(read_file(*second / "extra.txt"), "left alone");
}

// A cert.pfx that an earlier export of the day left would sit beside PEM files of another
// certificate.
TEST_F(PackageTest, ExportingAgainWithoutCertPfxRemovesTheEarlierOne)
{
    auto pfx = build_cert_pfx(chain.chain_pem, chain.leaf_key_pem, "804791");
    ASSERT_TRUE(pfx.has_value());
    write_file(cert_dir / "cert.pfx", *pfx);
    auto first = build();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(fs::exists(*first / "cert.pfx"));

    fs::remove(cert_dir / "cert.pfx");
    const test::TestChain renewed = test::make_test_chain(2, test::TestKeyType::rsa2048, "*.example.com");
    write_file(files.chain, renewed.chain_pem);
    write_file(files.key, renewed.leaf_key_pem);
    clock_readings = 0;
    auto second = build();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(read_file(*second / "fullchain.pem"), renewed.chain_pem.substr(0, renewed.chain_pem.size() - 1));
    EXPECT_FALSE(fs::exists(fs::symlink_status(*second / "cert.pfx")));
}

// The package folder is the program's own name: a link there is refused, and the folder it
// points at keeps its files.
TEST_F(PackageTest, ALinkAtThePackageFolderIsRefused)
{
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "fullchain.pem", "mine");
    fs::create_directories(downloads);
    const fs::path package = downloads / "_.example.com-deploy-20261215";
    fs::create_directory_symlink(elsewhere, package);
    auto built = build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "创建部署包目录失败：" + package.string() + " 是符号链接，不是文件夹");
    EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"fullchain.pem"});
    EXPECT_EQ(read_file(elsewhere / "fullchain.pem"), "mine");
}

// The Downloads folder itself may be a link: the user put it there.
TEST_F(PackageTest, ADownloadsFolderThatIsALinkIsUsed)
{
    const fs::path real = dir / "real-downloads";
    fs::create_directories(real);
    fs::create_directory_symlink(real, downloads);
    auto built = build();
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_TRUE(fs::is_regular_file(real / "_.example.com-deploy-20261215" / "fullchain.pem"));
}

TEST_F(PackageTest, AnEmptyChainGivesEmptyFilesAndSucceeds)
{
    write_file(files.chain, "");
    auto built = build();
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(read_file(*built / "fullchain.pem"), "");
    EXPECT_EQ(read_file(*built / "cert.pem"), "");
}

TEST_F(PackageTest, AMissingChainFailsBeforeAnyDirectoryIsMade)
{
    fs::remove(files.chain);
    auto built = build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "读取证书链文件失败：No such file or directory");
    EXPECT_FALSE(fs::exists(downloads));
}

TEST_F(PackageTest, AKeyThatIsNotUtf8Fails)
{
    write_file(files.key, "-----BEGIN PRIVATE KEY-----\n\xFF\xFE\n");
    auto built = build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "读取私钥文件失败：stream did not contain valid UTF-8");
    EXPECT_FALSE(fs::exists(downloads));
}

TEST_F(PackageTest, ADirectoryThatCannotBeMadeFails)
{
    write_file(downloads, "a file where the folder should be");
    auto built = build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().rfind("创建部署包目录失败：", 0), 0u) << built.error();
}

TEST_F(PackageTest, AFileThatCannotBeWrittenNamesIt)
{
    const fs::path package = downloads / "_.example.com-deploy-20261215";
    fs::create_directories(package / "cert.pem");  // a folder in the way of the file
    auto built = build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "写入 cert.pem 失败：Is a directory");
    // What was written before the failure stays.
    EXPECT_TRUE(fs::exists(package / "privkey.pem"));
    EXPECT_FALSE(fs::exists(package / "nginx.conf.example"));
}

}  // namespace
}  // namespace ombri
