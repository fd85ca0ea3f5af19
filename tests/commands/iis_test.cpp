/*
 * Exercises the IIS commands against a fake process runner that holds an ordered list of expected
 * programs, arguments, environment and canned results, and checks the exact calls made. Parsing
 * tests pin down how the site listing, hosts, command output and the rights check are read. Status
 * tests cover the supported, missing and unsupported cases. Deployment tests run iis_deploy_cert
 * over rows stored by the DeployTest fixture and trace its fixed order: rights check, site
 * listing, row and cert.pfx checks, thumbprint read, certutil import, optional binding add, SNI
 * flag, then the PowerShell attach. Every refusal happens before the import.
 */
#include "commands/iis.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "commands/deploy_fixture.hpp"
#include "common/hex.hpp"
#include "logs/logger.hpp"
#include "support/fake_process_runner.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::exits;
using test::FakeProcessRunner;
using test::succeeds;

// The fake runner treats this path as installed only when a test puts it in existing_programs, and
// that is what decides the "installed" answer and whether the site listing runs.
const std::string k_appcmd = "C:\\Windows\\System32\\inetsrv\\appcmd.exe";
const std::string k_admin_check =
    "([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole("
    "[Security.Principal.WindowsBuiltInRole]::Administrator)";
// Arguments of the rights check. Every expectation of it must match this list exactly, or the fake
// runner will not pair the call with its canned result.
const std::vector<std::string> k_admin_args = {"-NoProfile", "-NonInteractive", "-Command", k_admin_check};

// Three sites chosen for the binding tests: one with only an HTTP binding and an empty host, one
// with HTTPS for old.example.com only, and a stopped one whose HTTPS host is upper case. CRLF line
// ends match the tool's own output.
const std::string k_listing =
    "SITE \"Default Web Site\" (id:1,bindings:http/*:80:,state:Started)\r\n"
    "SITE \"Bob's Site\" (id:2,bindings:http/*:80:bob.example.com,https/*:443:old.example.com,state:Started)\r\n"
    "SITE \"Shop\" (id:3,bindings:https/*:443:SHOP.example.com,state:Stopped)\r\n";

// Builds the certificate thumbprint the deployment is expected to use: a SHA-1 digest of the
// leaf's DER in upper-case hex, so 20 digest bytes give 40 characters. EXPECT_EQ records a failed
// digest without stopping the test.
std::string sha1_hex(const std::string& der)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr), 1);
    return to_hex(std::span<const std::uint8_t>(digest, length), HexDigits::Upper);
}

// Exact PowerShell text of the attach step. Only the thumbprint is placed inside the script, in
// single quotes; the site and host are read from the OMBRI_IIS_SITE and OMBRI_IIS_HOST environment
// variables, which the expectations set alongside it.
std::string attach_script(const std::string& thumbprint)
{
    return "Import-Module WebAdministration; $b = Get-WebBinding -Name $env:OMBRI_IIS_SITE -Protocol 'https' "
           "-HostHeader $env:OMBRI_IIS_HOST; if ($b) { $b.AddSslCertificate('" +
           thumbprint + "', 'MY') } else { throw 'HTTPS binding not found' }";
}

// Reduces parsed sites to their names, in order, so a whole case can be compared with one
// EXPECT_EQ.
std::vector<std::string> sites_of(const std::vector<IisSite>& sites)
{
    std::vector<std::string> names;
    for (const auto& site : sites)
        names.push_back(site.name);
    return names;
}

// Going by the cases: a name starts after the exact text SITE, one blank and a quote, in upper
// case, and ends at the next quote. Only the first marker in a line counts. A line with no closing
// quote adds nothing, and an empty name is still a site.
TEST(IisSiteList, TakesTheNameBetweenTheMarkerAndTheNextQuote)
{
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> sites;
    };
    // The single-CR case shows that only one trailing CR is removed from a line: "a\r" is left
    // without its closing quote, so no site is read.
    const Case cases[] = {
        {"the tool's listing", k_listing, {"Default Web Site", "Bob's Site", "Shop"}},
        {"LF lines, no end", "SITE \"a\" (id:1)\nSITE \"b\" (id:2)", {"a", "b"}},
        {"marker inside a line", "xx SITE \"inner\" (id:4)\r\n", {"inner"}},
        {"no closing quote adds nothing", "SITE \"broken (id:5)\r\nSITE \"ok\"\r\n", {"ok"}},
        {"an empty name is kept", "SITE \"\" (id:6)\r\n", {""}},
        {"lines without the marker", "site \"lower\"\r\nSITE  \"two blanks\"\r\nAPP \"x\"\r\n", {}},
        {"only the first marker of a line", "SITE \"one\" SITE \"two\"\r\n", {"one"}},
        {"one CR only is dropped", "SITE \"a\r\r\n", {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sites_of(parse_site_list(c.output)), c.sites);
    }
}

// The bindings are the comma-separated items after "bindings:" inside the parentheses. The id and
// state items are not part of the list, and the host keeps the case the tool printed.
TEST(IisSiteList, ReadsTheBindingsOfEachSite)
{
    const auto sites = parse_site_list(k_listing);
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[0].bindings, (std::vector<std::string>{"http/*:80:"}));
    EXPECT_EQ(sites[1].bindings, (std::vector<std::string>{"http/*:80:bob.example.com", "https/*:443:old.example.com"}));
    EXPECT_EQ(sites[2].bindings, (std::vector<std::string>{"https/*:443:SHOP.example.com"}));
}

// From the cases: a wildcard is accepted only as a leading "*." followed by a label. Ports,
// slashes, quotes, brackets, semicolons, blanks and non-ASCII names are refused, while upper-case
// letters are allowed.
TEST(IisHost, OnlyNamesIisCanBind)
{
    for (const char* host : {"shop.example.com", "*.example.com", "localhost", "a-b.c1", "X.Example.COM"})
        EXPECT_TRUE(is_bindable_host(host)) << host;
    for (const char* host : {"", "*", "*.", "a b", "a'b", "a]b", "a[b", "a\"b", "*example.com", "a.*.com",
                             "shop.example.com:443", "中文.com", "a/b", "a;b"})
        EXPECT_FALSE(is_bindable_host(host)) << host;
}

// run_command returns trimmed stdout on exit 0 and ignores stderr. On failure it uses trimmed
// stderr, or stdout when stderr is only blanks. A start failure or a timeout becomes a message
// that names the program.
TEST(IisRunCommand, DecodesOutputAndChoosesTheErrorText)
{
    struct Case {
        const char* name;
        test::ProcessResult result;
        Expected<std::string, std::string> want;
    };
    // The explicit length of 10 is needed because the bytes contain NULs, which would cut a plain
    // C string short.
    const std::string utf16 = std::string("\xFF\xFE\x2D\x4E\x87\x65\x0D\x00\x0A\x00", 10);
    const Case cases[] = {
        {"success gives stdout", succeeds(" ok\r\n"), std::string("ok")},
        {"success ignores stderr", exits(0, "out", "warning"), std::string("out")},
        {"UTF-16 with its mark", succeeds(utf16), std::string("中文")},
        {"GBK error text", exits(1, "", "\xBE\xDC\xBE\xF8\xB7\xC3\xCE\xCA"), unexpected(std::string("拒绝访问"))},
        {"stdout when stderr is empty", exits(1, "only stdout\r\n", " \r\n"), unexpected(std::string("only stdout"))},
        {"not started", test::not_started("No such file or directory (os error 2)"),
         unexpected(std::string("无法执行 certutil：No such file or directory (os error 2)"))},
        {"timed out", test::timed_out(), unexpected(std::string("certutil 在 120 秒内未结束，已终止"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessRunner runner;
        // Each case uses a new runner, so an expectation left over from one case cannot answer a
        // call in the next.
        runner.expect("certutil", {"-x"}, c.result);
        auto got = run_command(runner, {"certutil", {"-x"}});
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got)
            EXPECT_EQ(*got, *c.want);
        else
            EXPECT_EQ(got.error(), c.want.error());
    }
}

// Elevated only when the check exits 0 and its trimmed output is the single word True in any case.
// Extra words, a non-zero exit, a start failure, a timeout or empty output all count as not
// elevated.
TEST(IisElevation, OnlyTrueInAnyCaseMeansElevated)
{
    struct Case {
        test::ProcessResult result;
        bool elevated;
    };
    const Case cases[] = {
        {succeeds("True\r\n"), true},  {succeeds("TRUE"), true},          {succeeds("False\r\n"), false},
        {exits(1, "True"), false},     {succeeds("True True"), false},    {test::not_started("missing"), false},
        {test::timed_out(), false},    {succeeds(""), false},
    };
    for (const auto& c : cases) {
        FakeProcessRunner runner;
        runner.expect("powershell", k_admin_args, c.result);
        EXPECT_EQ(is_elevated(runner), c.elevated);
        // No pending expectation means the rights check was run exactly once for each case.
        EXPECT_EQ(runner.pending(), 0u);
    }
}

// On Windows without appcmd, only the rights check runs. The status still reports whether the user
// is elevated, while the site list stays empty and "installed" is false.
TEST(IisStatus, WithoutIisReportsNoSitesAndStillAsksForRights)
{
    for (bool elevated : {false, true}) {
        FakeProcessRunner runner;
        runner.expect("powershell", k_admin_args, succeeds(elevated ? "True" : "False"));
        EXPECT_EQ(to_json(iis_status(runner, IisPlatform::Windows)), (json::Json{{"supported", true},
                                                           {"installed", false},
                                                           {"elevated", elevated},
                                                           {"sites", json::Json::array()}}));
        EXPECT_EQ(runner.calls().size(), 1u);
    }
}

// Linux can have no IIS: the page is told so (not that IIS is missing) and no tool is started.
TEST(IisStatus, OnThisPlatformIisIsNotSupported)
{
    // These tests run on a build whose fixed platform has no IIS; the other tests pass
    // IisPlatform::Windows explicitly to reach the Windows paths.
    ASSERT_EQ(k_iis_platform, IisPlatform::WithoutIis);
    FakeProcessRunner runner;
    // Even with appcmd marked present, the default platform argument makes iis_status return
    // before any lookup or call.
    runner.existing_programs.insert(k_appcmd);
    EXPECT_EQ(to_json(iis_status(runner)), (json::Json{{"supported", false},
                                                       {"installed", false},
                                                       {"elevated", false},
                                                       {"sites", json::Json::array()}}));
    EXPECT_TRUE(runner.calls().empty());

    // The real process runner gives the same answer, so the unsupported status does not depend on
    // the fake runner.
    const IisStatusResult status = iis_status(*platform::default_process_runner());
    EXPECT_FALSE(status.supported);
    EXPECT_FALSE(status.installed);
    EXPECT_FALSE(status.elevated);
    EXPECT_TRUE(status.sites.empty());
}

TEST(IisStatus, ListsTheSitesInOrderAfterTheRightsCheck)
{
    FakeProcessRunner runner;
    runner.existing_programs.insert(k_appcmd);
    runner.expect("powershell", k_admin_args, succeeds("True"));
    runner.expect(k_appcmd, {"list", "sites"}, succeeds(k_listing));
    // Only the site names reach the JSON, in listing order; the bindings stay internal.
    EXPECT_EQ(to_json(iis_status(runner, IisPlatform::Windows)),
              (json::Json{{"supported", true},
                          {"installed", true},
                          {"elevated", true},
                          {"sites", json::Json::array({{{"name", "Default Web Site"}},
                                                       {{"name", "Bob's Site"}},
                                                       {{"name", "Shop"}}})}}));
    EXPECT_EQ(runner.pending(), 0u);
}

TEST(IisStatus, AFailedListingGivesNoSites)
{
    FakeProcessRunner runner;
    runner.existing_programs.insert(k_appcmd);
    runner.expect("powershell", k_admin_args, succeeds("False"));
    // A failed listing yields no sites even though its stdout contains a SITE line. "installed"
    // stays true because appcmd exists.
    runner.expect(k_appcmd, {"list", "sites"}, exits(5, "SITE \"x\"", "ERROR ( message:denied )"));
    const IisStatusResult status = iis_status(runner, IisPlatform::Windows);
    EXPECT_TRUE(status.installed);
    EXPECT_TRUE(status.sites.empty());
}

// Every deployment test starts with appcmd marked present, so the site listing is always expected
// after the rights check.
struct IisDeployTest : test::DeployTest {
    FakeProcessRunner runner;

    void SetUp() override { runner.existing_programs.insert(k_appcmd); }

    void expect_rights_and_listing()
    {
        runner.expect("powershell", k_admin_args, succeeds("True\r\n"));
        runner.expect(k_appcmd, {"list", "sites"}, succeeds(k_listing));
    }

    // The default is the exact password the fake runner must see in the certutil arguments. The
    // staging test shows that a stored pfx_password setting row does not change it.
    void expect_import(const fs::path& pfx, const std::string& password = "804791")
    {
        runner.expect("certutil", {"-f", "-p", password, "-importpfx", "My", pfx.string()},
                      succeeds("CertUtil: -importPFX command completed successfully."));
    }

    static std::vector<std::string> appcmd_set(const std::string& site, const std::string& change)
    {
        return {"set", "site", site, change};
    }

    // The appcmd binding selector for HTTPS on port 443 with the given host; it is used both to
    // add the binding and to address it later.
    static std::string binding(const std::string& host)
    {
        return "[protocol='https',bindingInformation='*:443:" + host + "']";
    }

    // The three changing steps for a site with no HTTPS binding for the host: add it, set sslFlags
    // to 1 on it, then attach the certificate through PowerShell, with the site and host passed in
    // the environment.
    void expect_binding_steps(const std::string& site, const std::string& host, const std::string& thumbprint)
    {
        runner.expect(k_appcmd, appcmd_set(site, "/+bindings." + binding(host)), succeeds("SITE object changed"));
        runner.expect(k_appcmd, appcmd_set(site, "/bindings." + binding(host) + ".sslFlags:1"),
                      succeeds("SITE object changed"));
        runner.expect("powershell", {"-NoProfile", "-NonInteractive", "-Command", attach_script(thumbprint)},
                      succeeds(""), {{"OMBRI_IIS_SITE", site}, {"OMBRI_IIS_HOST", host}});
    }

    // Passes IisPlatform::Windows, because the build's default platform would refuse before any
    // call.
    Result<std::string> deploy(std::int64_t id, const std::string& site, const std::string& host)
    {
        return iis_deploy_cert(*state, runner, id, site, host, IisPlatform::Windows);
    }
};

TEST_F(IisDeployTest, ImportsBindsAndAttachesWithTheExactCommands)
{
    auto stored = store("shop.example.com");
    const std::string thumbprint = sha1_hex(stored.chain.certs_der[0]);
    expect_rights_and_listing();
    expect_import(stored.dir / "cert.pfx");
    expect_binding_steps("Default Web Site", "shop.example.com", thumbprint);

    // An empty host makes the deployment bind the certificate's own domain. The result text and
    // the last log line both report it, together with the site and the thumbprint.
    auto done = deploy(stored.id, "Default Web Site", "");
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
    EXPECT_EQ(*done, "部署完成：已为 IIS 站点「Default Web Site」添加 https 绑定（443 端口，主机名 shop.example.com），"
                     "并关联证书（指纹 " + thumbprint + "）。\n请访问 https://shop.example.com 验证。");
    EXPECT_EQ(runner.pending(), 0u);
    EXPECT_EQ(get_logs(1).back().msg, "iis deploy ok: cert=" + std::to_string(stored.id) +
                                          " domain=shop.example.com site=Default Web Site host=shop.example.com thumb=" +
                                          thumbprint);
}

// Checks that neither the site name, with its apostrophe, nor the wildcard host is ever written
// into a PowerShell command line; they only travel as environment values.
TEST_F(IisDeployTest, SiteAndHostReachPowerShellAsDataOnly)
{
    auto stored = store("*.example.com");
    const std::string thumbprint = sha1_hex(stored.chain.certs_der[0]);
    ASSERT_EQ(thumbprint.size(), 40u);
    expect_rights_and_listing();
    expect_import(stored.dir / "cert.pfx");
    // Bob's Site has no binding for the wildcard yet: it is added for it.
    expect_binding_steps("Bob's Site", "*.example.com", thumbprint);

    // A host of blanks counts as empty, so the row's domain *.example.com is used.
    auto done = deploy(stored.id, "Bob's Site", "  ");
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
    for (const auto& call : runner.calls()) {
        if (call.program != "powershell")
            continue;
        EXPECT_EQ(call.args.back().find("Bob"), std::string::npos) << call.args.back();
        EXPECT_EQ(call.args.back().find("example.com"), std::string::npos) << call.args.back();
    }
}

// The host is trimmed of blanks, tabs and newlines. Because Bob's Site already has an HTTPS
// binding for old.example.com, only the SNI flag and the attach steps run.
TEST_F(IisDeployTest, TheHostIsTrimmedAndAnExistingBindingIsKept)
{
    auto stored = store("shop.example.com");
    const std::string thumbprint = sha1_hex(stored.chain.certs_der[0]);
    expect_rights_and_listing();
    expect_import(stored.dir / "cert.pfx");
    // Bob's Site already serves old.example.com over HTTPS: no removal, no second add.
    runner.expect(k_appcmd, appcmd_set("Bob's Site", "/bindings." + binding("old.example.com") + ".sslFlags:1"),
                  succeeds(""));
    runner.expect("powershell", {"-NoProfile", "-NonInteractive", "-Command", attach_script(thumbprint)},
                  succeeds(""), {{"OMBRI_IIS_SITE", "Bob's Site"}, {"OMBRI_IIS_HOST", "old.example.com"}});

    auto done = deploy(stored.id, "Bob's Site", " \told.example.com \n");
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
    EXPECT_EQ(runner.pending(), 0u);
}

// Shop lists its binding as SHOP.example.com. The match ignores case, and the following commands
// use the lower-case host taken from the certificate.
TEST_F(IisDeployTest, AnExistingBindingIsFoundWhateverTheCaseOfItsHost)
{
    auto stored = store("shop.example.com");
    const std::string thumbprint = sha1_hex(stored.chain.certs_der[0]);
    expect_rights_and_listing();
    expect_import(stored.dir / "cert.pfx");
    runner.expect(k_appcmd, appcmd_set("Shop", "/bindings." + binding("shop.example.com") + ".sslFlags:1"), succeeds(""));
    runner.expect("powershell", {"-NoProfile", "-NonInteractive", "-Command", attach_script(thumbprint)},
                  succeeds(""), {{"OMBRI_IIS_SITE", "Shop"}, {"OMBRI_IIS_HOST", "shop.example.com"}});
    ASSERT_TRUE(deploy(stored.id, "Shop", "").has_value());
    EXPECT_EQ(runner.pending(), 0u);
}

// With a production and a staging row for the same domain, the staging one is read from its own
// "@staging" directory. The import still uses the fixed password rather than the stored setting
// row.
TEST_F(IisDeployTest, StagingCertificateComesFromItsOwnDirectoryWithTheOnePassword)
{
    store_pfx_password_row("Pfx-Setting");
    store("shop.example.com", "production");
    auto staging = store("shop.example.com", "staging");
    ASSERT_EQ(staging.dir.filename(), "shop.example.com@staging");
    const std::string thumbprint = sha1_hex(staging.chain.certs_der[0]);
    expect_rights_and_listing();
    expect_import(staging.dir / "cert.pfx", "804791");
    expect_binding_steps("Default Web Site", "shop.example.com", thumbprint);
    auto done = deploy(staging.id, "Default Web Site", "");
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
}

// A failed SNI step ends the deployment with the tool's text in the detail. Five calls ran
// (rights, listing, import, add, SNI flag), and the attach never started.
TEST_F(IisDeployTest, AFailedSniFlagStopsTheDeployment)
{
    auto stored = store("shop.example.com");
    expect_rights_and_listing();
    expect_import(stored.dir / "cert.pfx");
    runner.expect(k_appcmd, appcmd_set("Default Web Site", "/+bindings." + binding("shop.example.com")), succeeds(""));
    runner.expect(k_appcmd, appcmd_set("Default Web Site", "/bindings." + binding("shop.example.com") + ".sslFlags:1"),
                  exits(4312, "ERROR ( message:Unknown attribute \"sslFlags\". )"));

    auto done = deploy(stored.id, "Default Web Site", "");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_json(),
              (json::Json{{"code", "ERR_DEPLOY"},
                          {"message", "为 https 绑定启用 SNI 失败"},
                          {"detail", "站点「Default Web Site」启用 SNI 失败：ERROR ( message:Unknown attribute \"sslFlags\". )"}}));
    EXPECT_EQ(runner.pending(), 0u);
    EXPECT_EQ(runner.calls().size(), 5u);
}

TEST_F(IisDeployTest, FailuresOfTheChangingStepsAreReportedWithTheToolsText)
{
    struct Case {
        const char* name;
        // Calls after the failing one are not expected. With 5, the SNI step is expected to
        // succeed and the attach gets the failed result.
        int failing_call;  // 2 import, 3 add, 5 attach
        json::Json error;
    };
    const Case cases[] = {
        {"import", 2,
         {{"code", "ERR_DEPLOY"}, {"message", "导入证书到本机证书库失败"}, {"detail", "tool says no"}}},
        {"add binding", 3,
         {{"code", "ERR_DEPLOY"},
          {"message", "添加 https 绑定失败"},
          {"detail", "站点「Default Web Site」添加 443 绑定失败：tool says no"}}},
        {"attach", 5,
         {{"code", "ERR_DEPLOY"},
          {"message", "为站点绑定证书失败"},
          {"detail", "站点「Default Web Site」绑定证书失败：tool says no"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessRunner fresh;
        fresh.existing_programs.insert(k_appcmd);
        // Each case stores its own domain and host, since all cases share the fixture's state, and
        // each gets a fresh runner.
        auto stored = store("c" + std::to_string(c.failing_call) + ".example.com");
        const std::string host = "c" + std::to_string(c.failing_call) + ".example.com";
        const std::string thumbprint = sha1_hex(stored.chain.certs_der[0]);
        // The trailing CRLF on stderr is trimmed before it appears in the error detail.
        const test::ProcessResult failed = exits(1, "", "tool says no\r\n");
        fresh.expect("powershell", k_admin_args, succeeds("True"));
        fresh.expect(k_appcmd, {"list", "sites"}, succeeds(k_listing));
        fresh.expect("certutil", {"-f", "-p", "804791", "-importpfx", "My", (stored.dir / "cert.pfx").string()},
                     c.failing_call == 2 ? failed : succeeds(""));
        if (c.failing_call > 2)
            fresh.expect(k_appcmd, appcmd_set("Default Web Site", "/+bindings." + binding(host)),
                         c.failing_call == 3 ? failed : succeeds(""));
        if (c.failing_call > 3) {
            fresh.expect(k_appcmd, appcmd_set("Default Web Site", "/bindings." + binding(host) + ".sslFlags:1"),
                         succeeds(""));
            fresh.expect("powershell", {"-NoProfile", "-NonInteractive", "-Command", attach_script(thumbprint)}, failed,
                         {{"OMBRI_IIS_SITE", "Default Web Site"}, {"OMBRI_IIS_HOST", host}});
        }
        auto done = iis_deploy_cert(*state, fresh, stored.id, "Default Web Site", "", IisPlatform::Windows);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().to_json(), c.error);
        EXPECT_EQ(fresh.pending(), 0u);
    }
}

// Each refusal comes before anything on the machine is changed: only the rights check and the
// site listing may have run.
TEST_F(IisDeployTest, RefusalsComeBeforeAnyChange)
{
    auto stored = store("shop.example.com");
    auto without_pfx = store("nopfx.example.com", "production", PfxWritten::no);
    auto wildcard_only = store("*", "production", PfxWritten::yes);

    struct Case {
        const char* name;
        bool elevated;
        std::int64_t id;
        std::string site;
        std::string host;
        json::Json error;
        std::size_t calls;
    };
    const json::Json rights = {{"code", "ERR_DEPLOY"},
                               {"message", "IIS 部署需要管理员权限"},
                               {"detail", "请右键以管理员身份运行 Ombri 后重试"}};
    const json::Json no_site = {{"code", "ERR_DEPLOY"}, {"message", "未选择站点"}, {"detail", "请选择要部署的 IIS 站点"}};
    const json::Json no_host = {{"code", "ERR_DEPLOY"},
                                {"message", "无法确定绑定主机名"},
                                {"detail", "请填写要绑定的域名（留空将使用证书域名）"}};
    // The call counts show the order of checks. Missing rights stop after the rights check alone,
    // and so does a site made only of blanks. An unlisted or untrimmed name, a missing row, a
    // missing cert.pfx and an unusable host all stop after the listing.
    const Case cases[] = {
        {"no rights, before the site is looked at", false, stored.id, "", "", rights, 1},
        {"blank site", true, stored.id, " \t", "", no_site, 1},
        {"unlisted site", true, stored.id, "Other", "", no_site, 2},
        {"listed name with blanks around it", true, stored.id, " Shop", "", no_site, 2},
        {"no row", true, 999, "Shop", "", {{"code", "ERR_DB"}, {"message", "证书不存在"}}, 2},
        {"no cert.pfx", true, without_pfx.id, "Shop", "",
         {{"code", "ERR_DEPLOY"}, {"message", "证书目录中缺少 cert.pfx"}, {"detail", "请先重新申请证书后再部署"}}, 2},
        {"host *", true, stored.id, "Shop", "*", no_host, 2},
        {"domain * and no host", true, wildcard_only.id, "Shop", "", no_host, 2},
        {"host with a quote", true, stored.id, "Shop", "a'b.example.com", no_host, 2},
        {"host with a bracket", true, stored.id, "Shop", "a].example.com", no_host, 2},
        {"host with a blank inside", true, stored.id, "Shop", "a b.example.com", no_host, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessRunner fresh;
        fresh.existing_programs.insert(k_appcmd);
        fresh.expect("powershell", k_admin_args, succeeds(c.elevated ? "True" : "False"));
        // The listing is expected only when a case says two calls run; a case with one call must
        // fail before the listing.
        if (c.calls > 1)
            fresh.expect(k_appcmd, {"list", "sites"}, succeeds(k_listing));
        auto done = iis_deploy_cert(*state, fresh, c.id, c.site, c.host, IisPlatform::Windows);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().to_json(), c.error);
        EXPECT_EQ(fresh.calls().size(), c.calls);
        EXPECT_EQ(fresh.pending(), 0u);
    }
}

// With appcmd absent no listing runs, so any site name is refused as not chosen, after the rights
// check alone.
TEST_F(IisDeployTest, WithoutIisNoSiteCanBeChosen)
{
    auto stored = store("shop.example.com");
    FakeProcessRunner no_iis;
    no_iis.expect("powershell", k_admin_args, succeeds("True"));
    auto done = iis_deploy_cert(*state, no_iis, stored.id, "Default Web Site", "", IisPlatform::Windows);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "未选择站点");
    EXPECT_EQ(no_iis.calls().size(), 1u);
}

// As iis_status tells the page: on Linux no IIS tool and no PowerShell is looked for or started,
// even with every program there and the rights they would report.
TEST_F(IisDeployTest, OnThisPlatformNothingIsStarted)
{
    // With the platform left at its default, the deployment is refused before even checking which
    // programs exist, although powershell, certutil and appcmd are all marked present.
    ASSERT_EQ(k_iis_platform, IisPlatform::WithoutIis);
    auto stored = store("shop.example.com");
    runner.existing_programs.insert("powershell");
    runner.existing_programs.insert("certutil");
    auto done = iis_deploy_cert(*state, runner, stored.id, "Default Web Site", "");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_json(), (json::Json{{"code", "ERR_DEPLOY"}, {"message", "IIS 部署仅支持 Windows 系统"}}));
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_TRUE(runner.lookups().empty());
}

// The fixed password cannot open this cert.pfx, so reading the thumbprint fails. Only the rights
// check and the listing ran, which shows the read comes before certutil.
TEST_F(IisDeployTest, AThumbprintThatCannotBeReadStopsBeforeTheImport)
{
    auto stored = store("shop.example.com");
    // A cert.pfx of the user's own, under another password.
    auto other = build_cert_pfx(stored.chain.chain_pem, stored.chain.leaf_key_pem, "another-password");
    ASSERT_TRUE(other.has_value());
    test::write_file(stored.dir / "cert.pfx", *other);
    expect_rights_and_listing();
    auto done = deploy(stored.id, "Default Web Site", "");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "读取证书指纹失败");
    ASSERT_TRUE(done.error().detail().has_value());
    EXPECT_EQ(done.error().detail()->rfind("cert.pfx 密码错误或文件已损坏：", 0), 0u) << *done.error().detail();
    EXPECT_EQ(runner.pending(), 0u);
    EXPECT_EQ(runner.calls().size(), 2u);
}

// An unsettled change to the certificate folder is reported as a CertWrite error, and only the
// rights check and the listing have run by then.
TEST_F(IisDeployTest, AnUnsettledChangeOfTheFolderStopsBeforeTheImport)
{
    auto stored = store("shop.example.com");
    leave_unsettled_change(stored);
    expect_rights_and_listing();
    auto done = deploy(stored.id, "Default Web Site", "");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code(), ErrorCode::CertWrite);
    EXPECT_EQ(done.error().message(), "证书文件的上次更新尚未完成");
    EXPECT_EQ(runner.calls().size(), 2u);
}

// read_pfx_thumbprint gives a distinct message for each failure: a missing file, content that is
// not DER, and a wrong password. A readable file gives the same upper-case SHA-1 value that
// sha1_hex computes.
TEST(PfxThumbprint, ReportsEachKindOfFailure)
{
    test::TempDir dir;
    const auto chain = test::make_test_chain(2, test::TestKeyType::rsa2048);
    auto pfx = build_cert_pfx(chain.chain_pem, chain.leaf_key_pem, "pw");
    ASSERT_TRUE(pfx.has_value());
    test::write_file(dir / "cert.pfx", *pfx);
    auto good = read_pfx_thumbprint(dir / "cert.pfx", "pw");
    ASSERT_TRUE(good.has_value()) << good.error();
    EXPECT_EQ(*good, sha1_hex(chain.certs_der[0]));

    auto missing = read_pfx_thumbprint(dir / "none.pfx", "pw");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "无法读取 cert.pfx：No such file or directory");

    test::write_file(dir / "junk.pfx", "not DER at all");
    auto junk = read_pfx_thumbprint(dir / "junk.pfx", "pw");
    ASSERT_FALSE(junk.has_value());
    EXPECT_EQ(junk.error().rfind("cert.pfx 解析失败：", 0), 0u) << junk.error();

    auto wrong = read_pfx_thumbprint(dir / "cert.pfx", "other");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().rfind("cert.pfx 密码错误或文件已损坏：", 0), 0u) << wrong.error();
}

}  // namespace
}  // namespace ombri
