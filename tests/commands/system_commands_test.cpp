/*
 * Exercises the system commands: probing and clamping ports, forwarding page log lines into the
 * app log, opening links and paths or writing the clipboard through recording fakes, and building
 * the app and platform info records. Some tests call the commands with plain values, and the
 * SystemCommandsOnState fixture opens an AppState in a fresh temporary directory for the rest. Two
 * pieces of process-wide state are read back after calls: the logger, through get_logs and
 * clear_logs, and the clipboard set by install_clipboard. Log assertions look only at the newest
 * entries, so each case checks what it just wrote.
 */
#include "commands/system.hpp"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/startup_recovery.hpp"
#include "logs/logger.hpp"
#include "platform/linux/secret_service_protection.hpp"
#include "secret/keyring.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"
#include "support/unprivileged.hpp"
#include "support/fake_data_protection.hpp"
#include "support/tcp_listener.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

// The listener is destroyed when this returns, so the caller gets only the number of a port the
// system handed out a moment ago.
std::uint16_t free_port()
{
    test::TcpListener listener("0.0.0.0");
    return listener.port();
}

TEST(ProbePort, FreePortCanBeBound)
{
    const std::uint16_t port = free_port();
    // A free port has code "free" and no detail, and the JSON keys come in the order free, code,
    // detail, port.
    auto probe = probe_port(port);
    EXPECT_TRUE(probe.free);
    EXPECT_EQ(probe.code, "free");
    EXPECT_FALSE(probe.detail);
    EXPECT_EQ(probe.port, port);
    EXPECT_EQ(json::dump(to_json(probe)),
              R"({"free":true,"code":"free","detail":null,"port":)" + std::to_string(port) + "}");
}

TEST(ProbePort, PortWithAListenerIsBusy)
{
    // A listener on the wildcard address and one on loopback must both make the probe report busy.
    for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        test::TcpListener listener(address);
        auto probe = probe_port(listener.port());
        EXPECT_FALSE(probe.free);
        EXPECT_EQ(probe.code, "busy");
        ASSERT_TRUE(probe.detail);
        // The detail is the OS error text followed by " (os error N)", where N is the errno value.
        EXPECT_EQ(*probe.detail, std::string(std::strerror(EADDRINUSE)) + " (os error " + std::to_string(EADDRINUSE) + ")");
    }
}

// Port 80 as a user without the right to bind it: as root the check runs in a child that gives up
// root first, so the test process keeps its own rights.
TEST(ProbePort, PrivilegedPortWithoutTheRightIsPrivilege)
{
    // When the kernel's unprivileged range starts at or below 80, port 80 needs no right, so the
    // privilege case cannot occur.
    if (test::unprivileged_port_start() <= 80)
        GTEST_SKIP() << "this kernel lets every user bind port 80 (ip_unprivileged_port_start "
                     << test::unprivileged_port_start() << ")";
    auto result = test::run_unprivileged([] {
        auto probe = probe_port(80);
        // The child hands back only a string, so the fields are packed as "free|code|detail", with
        // an absent detail written as "null".
        return std::string(probe.free ? "1" : "0") + "|" + probe.code + "|" + probe.detail.value_or("null");
    });
    ASSERT_TRUE(result) << "the child could not give up root";
    EXPECT_EQ(*result, "0|privilege|无权限监听该端口");
}

TEST(ProbePort, ConfiguredPortIsClamped)
{
    struct Case {
        std::int64_t configured;
        std::uint16_t probed;
    };
    // Values below 1 become 1 and values above 65535 become 65535, the int64 extremes included, so
    // narrowing to uint16 never wraps.
    const Case cases[] = {
        {0, 1},         {-80, 1},         {std::numeric_limits<std::int64_t>::min(), 1},
        {1, 1},         {80, 80},         {8080, 8080},
        {65535, 65535}, {65536, 65535},   {std::numeric_limits<std::int64_t>::max(), 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(clamp_probe_port(c.configured), c.probed);
    }
}

TEST(FrontendLog, LevelTextChoosesTheLevel)
{
    struct Case {
        const char* level;
        const char* logged;
    };
    // Only the exact lowercase texts "warn" and "error" pick their levels. Any other text,
    // including other casing, a trailing space, an empty string or "debug", is logged as INFO.
    const Case cases[] = {
        {"warn", "WARN"}, {"error", "ERROR"}, {"info", "INFO"},  {"Error", "INFO"},
        {"WARN", "INFO"}, {"", "INFO"},       {"debug", "INFO"}, {"error ", "INFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        auto result = frontend_log(c.level, "page says hi");
        ASSERT_TRUE(result);
        // get_logs(1) returns just the newest entry, which is the one this case wrote.
        auto newest = get_logs(1);
        ASSERT_EQ(newest.size(), 1u);
        EXPECT_EQ(newest[0].level, c.logged);
        EXPECT_EQ(newest[0].msg, "[frontend] page says hi");
    }
}

TEST(FrontendLog, LineBreaksCannotForgeLogLines)
{
    struct Case {
        std::string msg;
        std::string logged;
    };
    // CR and LF become the two-character escapes \r and \n, NUL and ESC become \xNN, tabs stay,
    // and existing backslashes are not doubled. For example, "a\n[12:00:00][ERROR] forged" stays
    // one line, so it cannot pose as a separate ERROR entry.
    const std::vector<Case> cases = {
        {"plain 中文 text", "[frontend] plain 中文 text"},
        {"a\n[12:00:00][ERROR] forged", "[frontend] a\\n[12:00:00][ERROR] forged"},
        {"a\r\nb", "[frontend] a\\r\\nb"},
        {"tab\tstays", "[frontend] tab\tstays"},
        {std::string("nul\0esc\x1b[2J", 11), "[frontend] nul\\x00esc\\x1b[2J"},
        {"back\\slash \\n", "[frontend] back\\slash \\n"},
        {"", "[frontend] "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // The pure formatter and the entry that actually reaches the log must agree.
        EXPECT_EQ(frontend_log_message(c.msg), c.logged);
        ASSERT_TRUE(frontend_log("info", c.msg));
        EXPECT_EQ(get_logs(1).at(0).msg, c.logged);
    }
}

// Records every text it receives, even when the call fails. An empty failure means success;
// otherwise the failure text is returned as the error.
class RecordingOpener final : public platform::Opener {
public:
    Expected<void, std::string> open(std::string_view text) override
    {
        opened.emplace_back(text);
        if (failure.empty())
            return {};
        return unexpected(failure);
    }
    std::vector<std::string> opened;
    std::string failure;
};

// Follows the same contract as RecordingOpener, for clipboard writes.
class RecordingClipboard final : public platform::Clipboard {
public:
    Expected<void, std::string> set_text(std::string_view text) override
    {
        written.emplace_back(text);
        if (failure.empty())
            return {};
        return unexpected(failure);
    }
    std::vector<std::string> written;
    std::string failure;
};

TEST(OpenCommands, HandTheTextOnUnchanged)
{
    RecordingOpener opener;
    // Query strings, spaces and non-ASCII path bytes must reach the opener byte for byte, with no
    // escaping or normalising.
    ASSERT_TRUE(open_url(opener, "https://letsencrypt.org/docs/?a=1&b=2"));
    ASSERT_TRUE(open_path(opener, "/home/u/证书 目录/example.com"));
    ASSERT_TRUE(open_url(opener, "mailto:someone@example.com"));
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://letsencrypt.org/docs/?a=1&b=2",
                                                       "/home/u/证书 目录/example.com", "mailto:someone@example.com"}));
}

// Links can come from outside (an update answer's release page); only web, mail and phone links
// reach the desktop, and only absolute paths.
TEST(OpenCommands, RefuseOtherSchemesAndRelativePaths)
{
    struct Case {
        const char* text;
        bool is_url;
        bool opens;
    };
    // The scheme check ignores case ("HTTPS"). A bare host or an absolute path given as a URL is
    // refused. A path must begin with "/", and "~" is not expanded.
    const Case cases[] = {
        {"HTTPS://example.com/", true, true},
        {"http://127.0.0.1:8080/x", true, true},
        {"tel:+8610123456", true, true},
        {"file:///etc/passwd", true, false},
        {"javascript:alert(1)", true, false},
        {"ms-settings:privacy", true, false},
        {"/etc/../home", true, false},
        {"example.com", true, false},
        {"", true, false},
        {"/home/u/x", false, true},
        {"relative/dir", false, false},
        {"~/x", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RecordingOpener opener;
        auto result = c.is_url ? open_url(opener, c.text) : open_path(opener, c.text);
        EXPECT_EQ(static_cast<bool>(result), c.opens);
        // A refused text must never reach the opener; only accepted ones are recorded.
        EXPECT_EQ(opener.opened.size(), c.opens ? 1u : 0u);
        if (!result) {
            EXPECT_EQ(result.error().code(), ErrorCode::Internal);
        }
    }
}

// A desktop without a file manager or browser answers in its own words, often English: the user
// reads a Chinese text and the desktop's reason as its detail; the log has both once.
TEST(OpenCommands, FailuresSayWhatCouldNotBeOpenedWithTheDesktopsReason)
{
    RecordingOpener opener;
    opener.failure = "Failed to find default application for content type ‘inode/directory’";
    RecordingClipboard clipboard;
    clipboard.failure = "the display is gone";

    struct Case {
        const char* name;
        std::function<Result<void>()> run;
        std::string message;
        std::string detail;
        std::string logged;
    };
    // The message is fixed per command, and the detail carries either the desktop's own reason or
    // the refusal reason. Open commands log "open: <message>: <detail>", while the clipboard
    // command logs "Internal error: <detail>".
    const std::vector<Case> cases = {
        {"open_path", [&] { return open_path(opener, "/nowhere"); }, "无法打开该文件夹或文件", opener.failure,
         "open: 无法打开该文件夹或文件: " + opener.failure},
        {"relative path", [&] { return open_path(opener, "nowhere"); }, "无法打开该文件夹或文件",
         "not an absolute path: nowhere", "open: 无法打开该文件夹或文件: not an absolute path: nowhere"},
        {"open_url", [&] { return open_url(opener, "https://example.com"); }, "无法打开该链接", opener.failure,
         "open: 无法打开该链接: " + opener.failure},
        {"other scheme", [&] { return open_url(opener, "file:///etc"); }, "无法打开该链接",
         "only http, https, mailto and tel links are opened: file:///etc",
         "open: 无法打开该链接: only http, https, mailto and tel links are opened: file:///etc"},
        {"copy_to_clipboard", [&] { return copy_to_clipboard(clipboard, "x"); }, "内部错误", clipboard.failure,
         "Internal error: " + clipboard.failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared before each case so that the single ERROR line counted below belongs
        // to this call.
        clear_logs();
        auto result = c.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), ErrorCode::Internal);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().detail(), c.detail);
        auto logs = get_logs(10);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, "ERROR");
        EXPECT_EQ(logs[0].msg, c.logged);
    }
}

TEST(ClipboardCommand, WritesThroughTheInstalledClipboard)
{
    // The shared pointer is kept here so that written can still be read after the clipboard is
    // installed.
    auto recording = std::make_shared<RecordingClipboard>();
    platform::install_clipboard(recording);
    ASSERT_TRUE(copy_to_clipboard(*platform::installed_clipboard(), "-----BEGIN CERTIFICATE-----\n"));
    EXPECT_EQ(recording->written, (std::vector<std::string>{"-----BEGIN CERTIFICATE-----\n"}));

    // Without a toolkit there is no clipboard, and saying so is an error, not a silent success.
    platform::install_clipboard(nullptr);
    // Even after nullptr is installed, installed_clipboard() yields an object to dereference; its
    // write fails with the detail checked below.
    auto result = copy_to_clipboard(*platform::installed_clipboard(), "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), "no clipboard is available");
}

TEST(AppInfoRecord, CarriesTheBuildAndTheAutostartFlag)
{
    for (bool autostart : {false, true}) {
        SCOPED_TRACE(autostart);
        // Keys come in the order version, platform, arch, name, launchedByAutostart, with arch
        // taken from build_arch_name().
        auto info = to_json(make_app_info(autostart));
        EXPECT_EQ(json::dump(info),
                  std::string(R"({"version":"0.1.11","platform":"linux","arch":")") + std::string(build_arch_name()) +
                      R"(","name":"Ombri 免费SSL证书管理工具","launchedByAutostart":)" + (autostart ? "true" : "false") +
                      "}");
    }
}

TEST(PlatformInfoRecord, NoteFollowsThePlatformName)
{
    const std::string linux_note = "提示：Linux 下普通用户无法监听 80 端口，请执行一次授权（应用安装路径需替换为实际路径）：\n"
                                   "sudo setcap cap_net_bind_service=+ep <应用可执行文件路径>\n"
                                   "或在设置中将 HTTP 验证端口改为高位端口（如 8080）并配合反向代理。";
    struct Case {
        const char* platform;
        std::optional<std::string> note_start;
    };
    // Platform names match exactly, so "Linux" and "" get no note. The Windows note is checked
    // only by its opening text.
    const Case cases[] = {
        {"linux", linux_note},
        {"windows", std::string("提示：Windows 下 80 端口若被系统服务保留")},
        {"macos", std::nullopt},
        {"Linux", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        auto info = make_platform_info(c.platform, "/data/certs");
        auto out = to_json(info);
        // The record has five keys with platform first, and without a state there is no known key
        // place, so secretKeyPlace is null.
        ASSERT_EQ(out.size(), 5u);
        EXPECT_EQ(out.begin().key(), "platform");
        EXPECT_TRUE(out["secretKeyPlace"].is_null());
        EXPECT_EQ(out["platform"], c.platform);
        EXPECT_EQ(out["arch"], std::string(build_arch_name()));
        EXPECT_EQ(out["certsDirTemplate"], "/data/certs");
        if (!c.note_start) {
            EXPECT_TRUE(out["http01PrivilegeNote"].is_null());
        } else {
            ASSERT_TRUE(out["http01PrivilegeNote"].is_string());
            // rfind with position 0 equal to 0 is a starts-with test.
            EXPECT_EQ(out["http01PrivilegeNote"].get<std::string>().rfind(*c.note_start, 0), 0u);
        }
    }
    EXPECT_EQ(*http01_privilege_note("linux"), linux_note);
    // Beyond its opening, the Windows note is checked only for containing one phrase.
    EXPECT_NE(http01_privilege_note("windows")->find("万维网发布服务"), std::string::npos);
}

TEST(PlatformInfoRecord, UnrepresentableDirectoryBytesBecomeReplacementCharacters)
{
    // The lone byte \xe9 is not valid UTF-8. It is stored as the three bytes of U+FFFD, so dumping
    // the record to JSON cannot throw.
    auto info = make_platform_info("linux", std::filesystem::path("/data/caf\xe9/certs"));
    EXPECT_EQ(info.certs_dir_template, "/data/caf\xef\xbf\xbd/certs");
    EXPECT_NO_THROW((void)json::dump(to_json(info)));
}

class SystemCommandsOnState : public ::testing::Test {
protected:
    // Opens a state in the shared temporary directory with fake data protection. On failure it
    // records a non-fatal failure and returns nullptr, so callers assert on the pointer.
    std::shared_ptr<AppState> make(bool autostart, const char* platform = "linux")
    {
        auto created = open_app_state(m_dir.path(), platform, autostart, std::make_shared<test::FakeDataProtection>());
        EXPECT_TRUE(created.has_value());
        return created ? *created : nullptr;
    }
    // Every state a test opens lives in this one directory.
    test::TempDir m_dir;
};

TEST_F(SystemCommandsOnState, AppInfoReportsAutostart)
{
    for (bool autostart : {false, true}) {
        SCOPED_TRACE(autostart);
        // Each pass opens a new state over the same directory; only the autostart flag differs.
        auto state = make(autostart);
        ASSERT_TRUE(state);
        auto info = get_app_info(*state);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->launched_by_autostart, autostart);
        EXPECT_EQ(info->version, "0.1.11");
    }
}

TEST_F(SystemCommandsOnState, PlatformInfoUsesTheStatesPlatformAndCertsDirectory)
{
    auto state = make(false);
    ASSERT_TRUE(state);
    auto info = get_platform_info(*state);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->platform, "linux");
    // The certs directory is reported as <dir>/certs, but asking for it does not create it.
    EXPECT_EQ(info->certs_dir_template, (m_dir.path() / "certs").string());
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "certs"));
    // The state's platform is "linux", so the privilege note is present.
    EXPECT_TRUE(info->http01_privilege_note);
}

// The DNS page tells where the providers' key is from what the vault records, as the page sees
// it: nothing before a secret is stored, the key file with its path once one is stored under a
// key in that file, the keyring for a vault whose key the keyring holds, and nothing (the command
// still answering) for a vault that cannot be read.
TEST_F(SystemCommandsOnState, PlatformInfoSaysWhereTheSecretsKeyIsKept)
{
    const auto key_file = m_dir.path() / "config" / "master.key";
    const auto vault = m_dir.path() / "secrets.bin";
    struct Case {
        const char* name;
        std::function<void(AppState&)> prepare;
        json::Json place;
    };
    // For the "keyring" case the protection is key-file-only, so that answer can come only from
    // what the vault file records.
    const std::vector<Case> cases = {
        {"nothing stored yet", [](AppState&) {}, nullptr},
        {"a secret under the key file",
         [](AppState& state) { ASSERT_TRUE(state.secrets()->set_secret("dns_provider:one", "token")); },
         json::Json{{"kind", "key-file"}, {"path", key_file.string()}}},
        {"a vault whose key the keyring holds",
         [&](AppState&) {
             // The vault's master-key entry names the secret-service store, which the command must
             // report as the keyring with no path.
             std::ofstream(vault) << R"({"@master_key": {"check": "00112233445566778899aabbccddeeff", "store": "secret-service"}})";
         },
         json::Json{{"kind", "keyring"}, {"path", nullptr}}},
        {"a vault that cannot be read", [&](AppState&) { std::filesystem::create_directories(vault); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed before each case so that no case sees the vault or key left by
        // the previous one.
        std::filesystem::remove_all(vault);
        std::filesystem::remove_all(key_file);
        // A key-file-only protection with a known key path lets the key-file case compare the
        // exact path.
        auto created = open_app_state(m_dir.path(), "linux", false,
                                      std::make_shared<platform::SecretServiceProtection>(
                                          platform::MasterKeyStore::KeyFileOnly, key_file));
        ASSERT_TRUE(created.has_value());
        // prepare's ASSERT returns only from the lambda, so this wrapper is what stops the case
        // when the assertion fails.
        ASSERT_NO_FATAL_FAILURE(c.prepare(**created));
        auto info = get_platform_info(**created);
        ASSERT_TRUE(info);
        EXPECT_EQ(to_json(*info)["secretKeyPlace"], c.place);
    }
}

// The setting decides the probed port: one the test holds busy shows that it was the one probed.
TEST_F(SystemCommandsOnState, Port80ProbeFollowsTheSetting)
{
    auto state = make(false);
    ASSERT_TRUE(state);
    // The listener stays open across the probe, so a "busy" result proves the configured port was
    // the one probed.
    test::TcpListener busy("0.0.0.0");
    {
        // The database lock is held only inside the braces and is released before the probe reads
        // the setting.
        auto db = state->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, "http01_port", std::to_string(busy.port())));
    }
    auto held = probe_port80(*state);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->code, "busy");
    EXPECT_EQ(held->port, busy.port());

    std::uint16_t open = free_port();
    {
        auto db = state->db()->lock();
        // The "+" prefix shows that the stored setting is parsed as a number and accepts a leading
        // plus sign.
        ASSERT_TRUE(put_setting_value(*db, "http01_port", "+" + std::to_string(open)));
    }
    auto freed = probe_port80(*state);
    ASSERT_TRUE(freed);
    EXPECT_EQ(freed->code, "free");
    EXPECT_FALSE(freed->detail);
    EXPECT_EQ(freed->port, open);
}

}  // namespace
}  // namespace ombri
