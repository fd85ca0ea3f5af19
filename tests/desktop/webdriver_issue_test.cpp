// The real program started with --automation by WebKitGTK's WebKitWebDriver on the display and
// D-Bus session that webdriver_issue.sh provides: the HTTP-01 port is set on the settings page,
// a certificate is requested through the wizard against Pebble, the wizard shows it and the
// certificates page has its card. Screenshots of each stage go to <build>/desktop_webdriver/.
// Without --automation the program gives the driver no session. The tray's quit while a job
// runs ends the program at once and cleanly. Without a login keyring a provider's secret is still
// saved, under a master key in the key file, which the DNS page names. Code shows in a fixed width
// under a Chinese locale. The dialogs, the log list and the focus by keys that
// xdotool sends as a keyboard sends them. Under a Chinese locale without an input method the
// window repaints around a focused field, and an input method the user names still types.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "support/pebble.hpp"
#include "support/scoped_locale.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

namespace ombri {
namespace {

using namespace std::chrono_literals;

std::filesystem::path binary_dir()
{
    const char* dir = std::getenv("OMBRI_BINARY_DIR");
    return dir ? dir : std::filesystem::current_path();
}

// What a shell command writes to its standard output.
std::string command_output(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

void private_folders(const test::TempDir& root)
{
    for (const char* dir : {"home", "data", "config", "cache"})
        std::filesystem::create_directories(root.path() / dir);
    // The driver passes its environment on to the program it starts.
    ::setenv("HOME", (root.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root.path() / "cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
}

std::filesystem::path ombri_program()
{
    return binary_dir() / "src" / "ombri";
}

// Where the screenshots of each stage stay for a person to look at.
std::filesystem::path shots_dir()
{
    auto dir = binary_dir() / "desktop_webdriver";
    std::filesystem::create_directories(dir);
    return dir;
}

// The program asks `pebble` for certificates and its DNS server for the records.
void use_authority(const test::Pebble& pebble)
{
    ::setenv("OMBRI_ACME_DIRECTORY_URL", pebble.directory_url().c_str(), 1);
    ::setenv("OMBRI_ACME_CA_FILE", pebble.https_root_file().c_str(), 1);
    ::setenv("OMBRI_DNS_RESOLVERS", pebble.dns_address().c_str(), 1);
}

// Each case: the program in private folders, a WebKitWebDriver ready to start it, and for the
// cases that issue, Pebble as its authority.
class WebDriverIssue : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(m_program)) << m_program;
        private_folders(m_root);
    }

    void start_authority()
    {
        m_pebble.emplace(test::PebbleOptions{});
        use_authority(*m_pebble);
    }

    // The driver on a free port, its output in `log_name` beside the screenshots.
    void start_driver(const std::string& log_name)
    {
        m_driver_log = m_shots / log_name;
        const std::uint16_t port = test::pick_free_port();
        m_driver.emplace(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)}, m_driver_log);
        ASSERT_TRUE(m_driver->started());
        m_web.emplace(port);
        ASSERT_TRUE(m_web->ready(30s)) << "see " << m_driver_log;
    }

    const std::string m_program = ombri_program().string();
    const std::filesystem::path m_shots = shots_dir();
    test::TempDir m_root;
    std::optional<test::Pebble> m_pebble;
    std::filesystem::path m_driver_log;
    std::optional<test::WebDriverProcess> m_driver;
    std::optional<test::WebDriver> m_web;
};

TEST_F(WebDriverIssue, IssuesThroughTheWizardAgainstPebble)
{
    ASSERT_NO_FATAL_FAILURE(start_authority());
    ASSERT_NO_FATAL_FAILURE(start_driver("webdriver.log"));
    test::Pebble& pebble = *m_pebble;
    test::WebDriver& web = *m_web;
    const std::filesystem::path& shots = m_shots;
    ASSERT_TRUE(web.start_session(m_program, {"--automation"}, 120s)) << "no WebDriver session; see " << m_driver_log;

    ASSERT_TRUE(web.wait_for("document.querySelector('aside nav a')", 60s));
    EXPECT_TRUE(web.wait_for("document.title === '我的证书 - Ombri 免费SSL证书管理工具'", 30s))
        << web.script("return document.title;").dump();
    test::screenshot(shots / "1-home.png");

    // Pebble validates HTTP-01 on its own port: the responder must listen there.
    ASSERT_TRUE(web.click("aside a[href='#/settings']"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"settings-port\"]')", 30s));
    ASSERT_TRUE(web.type("[data-testid='settings-port']", std::to_string(pebble.http_port())));
    ASSERT_TRUE(web.click("[data-testid='save-settings']"));
    ASSERT_TRUE(web.wait_for("[...document.querySelectorAll('[data-toast-type=\"success\"]')].some(t => t.innerText.includes('设置已保存'))", 30s));
    test::screenshot(shots / "2-settings.png");

    const std::string domain = "shop.ombri.test";
    ASSERT_TRUE(web.click("aside a[href='#/wizard']"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"domain-input\"]')", 30s));
    ASSERT_TRUE(web.type("[data-testid='domain-input']", domain));
    ASSERT_TRUE(web.click_button("下一步"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"card-http01\"]')", 30s));
    ASSERT_TRUE(web.click("[data-testid='card-http01']"));
    ASSERT_TRUE(web.click_button("下一步"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"email-input\"]')", 30s));
    ASSERT_TRUE(web.type("[data-testid='email-input']", "ops@example.org"));
    test::screenshot(shots / "3-confirm.png");
    ASSERT_TRUE(web.click_button("开始申请"));

    // The progress page, then the result once the job has ended.
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"progress-card\"]') || document.querySelector('[data-testid=\"wizard\"]').dataset.step === '4'", 30s));
    test::screenshot(shots / "4-progress.png");
    const bool ended = web.wait_for("document.querySelector('[data-testid=\"wizard\"]').dataset.step === '4' || document.querySelector('[data-testid=\"failure-box\"]')", 180s);
    test::screenshot(shots / "5-result.png");
    ASSERT_TRUE(ended) << pebble.logs();
    ASSERT_EQ(web.script("return document.querySelector('[data-testid=\"wizard\"]').dataset.step;"), json::Json("4"))
        << web.script("return document.querySelector('[data-testid=\"failure-box\"]').innerText;").dump() << "\n"
        << pebble.logs();

    // The certificate files are on disk, issued by Pebble.
    const auto chain = m_root.path() / "data" / "com.zuvel.brevanto" / "certs" / (domain + "@staging") / "fullchain.pem";
    EXPECT_TRUE(std::filesystem::exists(chain)) << chain;
    EXPECT_NE(test::read_file(chain).find("-----BEGIN CERTIFICATE-----"), std::string::npos);

    // The result page shows the issued certificate, not the box for a record that is gone.
    EXPECT_EQ(web.script("return document.querySelector('[data-testid=\"result-missing\"]') === null;"), json::Json(true));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"step-result\"]')", 10s));
    const auto line = web.script("return document.querySelector('[data-testid=\"result-line\"]').innerText;");
    ASSERT_TRUE(line.is_string()) << line.dump();
    EXPECT_NE(line.get<std::string>().find(domain), std::string::npos) << line.dump();

    // Back on the certificates page the new certificate has its card: a fresh staging certificate
    // from Pebble is valid for far more than 30 days.
    ASSERT_TRUE(web.click_button("返回证书列表"));
    const std::string card_script =
        "const card = [...document.querySelectorAll('[data-testid=\"cert-card\"]')]"
        ".find(c => c.querySelector('[data-testid=\"cert-domain\"]').innerText.trim() === arguments[0]);";
    const bool card_shown = web.wait_for("(() => { " + card_script + " return card; })()", 30s, json::Json::array({domain}));
    test::screenshot(shots / "6-certificates.png");
    ASSERT_TRUE(card_shown) << web.script("return document.querySelector('main, body').innerText;").dump();
    const auto badge = web.script(card_script +
                                      " const b = card.querySelector('[data-testid=\"cert-badge\"]');"
                                      " return [b.innerText.trim(), b.dataset.colour, card.innerText.includes('测试证书')];",
                                  json::Json::array({domain}));
    EXPECT_EQ(badge, json::Json::array({"有效", "brand", true}));
    EXPECT_EQ(web.script("return [location.hash, document.querySelector('aside a.nav-active')?.getAttribute('href')];"),
              json::Json::array({"#/", "#/"}));

    // "打开" of the certificate's folder. Without an application for folders in this session
    // (the program asks GIO, as `gio mime` does) the open is refused: a Chinese text, never the
    // desktop's reason (in English) alone, which stands beneath it as the detail; with one, the
    // folder opens and no refusal shows.
    const std::string folder_handler = command_output("LC_ALL=C gio mime inode/directory 2>&1");
    const bool file_manager = folder_handler.rfind("Default application for", 0) == 0;
    if (file_manager)
        std::cout << "[   NOTE   ] this machine opens folders (" << folder_handler.substr(0, folder_handler.find('\n'))
                  << "): the case checks that no refusal shows\n";
    ASSERT_TRUE(web.script(card_script + " card.click(); return true;", json::Json::array({domain})).is_boolean());
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"detail-guide\"]')", 30s));
    ASSERT_TRUE(web.script("const b = [...document.querySelectorAll('[data-testid=\"cert-detail\"] button')]"
                           ".find(x => x.innerText.trim() === '打开'); b.click(); return true;")
                    .is_boolean());
    const bool refused = web.wait_for("document.querySelector('[data-toast-type=\"error\"]')", file_manager ? 5s : 30s);
    test::screenshot(shots / "7-open-folder.png");
    if (file_manager) {
        EXPECT_FALSE(refused) << web.script("return document.querySelector('[data-toast-type=\"error\"]').innerText;").dump();
    } else {
        ASSERT_TRUE(refused) << "the open of a folder without a file manager was not refused";
        const auto refusal = web.script("const t = document.querySelector('[data-toast-type=\"error\"]');"
                                        " return [t.querySelector('.toast-message').innerText,"
                                        " t.querySelector('[data-testid=\"toast-detail\"]')?.innerText ?? ''];");
        ASSERT_TRUE(refusal.is_array()) << refusal.dump();
        EXPECT_EQ(refusal[0].get<std::string>(), "无法打开该文件夹或文件") << refusal.dump();
        EXPECT_FALSE(refusal[1].get<std::string>().empty()) << refusal.dump();
    }

    // The deployment package: one message for the export and the opening of its folder, which
    // names the folder, and without a file manager says that it could not be opened.
    const std::string newest_toast = "return Math.max(0, ...[...document.querySelectorAll('[data-toast-id]')]"
                                     ".map(e => Number(e.dataset.toastId)));";
    const auto before_export = web.script(newest_toast);
    ASSERT_TRUE(before_export.is_number()) << before_export.dump();
    ASSERT_TRUE(web.script("const b = [...document.querySelectorAll('[data-testid=\"cert-detail\"] button')]"
                           ".find(x => x.innerText.trim() === '导出部署包'); b.click(); return true;")
                    .is_boolean());
    const std::string exported_toasts = "return [...document.querySelectorAll('[data-toast-id]')]"
                                        ".filter(e => Number(e.dataset.toastId) > arguments[0])"
                                        ".map(e => [e.dataset.toastType, e.querySelector('.toast-message').innerText]);";
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-toast-id]') && [...document.querySelectorAll('[data-toast-id]')]"
                             ".some(e => Number(e.dataset.toastId) > " +
                                 std::to_string(before_export.get<std::int64_t>()) + ")",
                             30s));
    // A second message would follow at once.
    std::this_thread::sleep_for(1s);
    const auto exported = web.script(exported_toasts, json::Json::array({before_export}));
    test::screenshot(shots / "7-export-package.png");
    ASSERT_TRUE(exported.is_array() && exported.size() == 1) << exported.dump();
    const std::string said = exported[0][1].get<std::string>();
    EXPECT_EQ(said.rfind("部署包已生成于 " + (m_root.path() / "home" / "Downloads").string() + "/", 0), 0u) << said;
    EXPECT_EQ(exported[0][0].get<std::string>(), file_manager ? "success" : "warn") << said;
    EXPECT_NE(said.find(file_manager ? "，已打开文件夹" : "，但无法打开文件夹"), std::string::npos) << said;
    ASSERT_TRUE(web.click("[data-testid='detail-close']"));

    // On the about page "检查更新" keeps its text on one line in the window's own fonts.
    ASSERT_TRUE(web.click("aside a[href='#/about']"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"check-update\"]')", 30s));
    test::screenshot(shots / "8-about.png");
    EXPECT_EQ(web.script("const r = document.createRange();"
                         " r.selectNodeContents(document.querySelector('[data-testid=\"check-update\"]'));"
                         " return new Set([...r.getClientRects()].map(x => Math.round(x.top))).size;"),
              json::Json(1));
    EXPECT_TRUE(m_driver->stop()) << "a program the driver started is still running";
}

// Keys pressed as an X keyboard presses them: through the X server's test extension and its
// keymap, so that Shift+Tab arrives as the key symbol ISO_Left_Tab, into the program's window,
// which gets the input focus first. Clicks the same way, as a mouse makes them.
class XKeyboard {
public:
    bool find_window()
    {
        m_window = command_output("xdotool search --onlyvisible --name 'Ombri' 2>/dev/null | head -n1");
        while (!m_window.empty() && (m_window.back() == '\n' || m_window.back() == ' '))
            m_window.pop_back();
        return !m_window.empty() && std::system(("xdotool windowfocus --sync " + m_window).c_str()) == 0;
    }
    bool press(const std::string& keys) const
    {
        return std::system(("xdotool key --delay 80 " + keys).c_str()) == 0;
    }
    // Letters and digits only: the text goes to the shell as it is.
    bool type(const std::string& text) const
    {
        return std::system(("xdotool type --delay 80 " + text).c_str()) == 0;
    }
    // A click of the primary button at a point of the window, as a mouse makes it.
    bool click(int x, int y) const
    {
        return std::system(("xdotool mousemove --window " + m_window + " " + std::to_string(x) + " " +
                            std::to_string(y) + " click 1")
                               .c_str()) == 0;
    }
    bool resize(int width, int height) const
    {
        return std::system(("xdotool windowsize --sync " + m_window + " " + std::to_string(width) + " " +
                            std::to_string(height))
                               .c_str()) == 0;
    }

private:
    std::string m_window;
};

// Records, in the page, every key the engine hands it and every focus that lands outside the
// dialog `arguments[0]` names, from now on.
const char* const watch_dialog_script = R"JS(
    window.__keyTest = window.__keyTest || { keys: [] };
    if (!window.__keyTest.listening) {
        window.__keyTest.listening = true;
        window.addEventListener('keydown', e => window.__keyTest.keys.push([e.key, e.code, e.keyCode, e.shiftKey]), true);
        document.addEventListener('focusin', e => {
            const d = document.querySelector(window.__keyTest.dialog);
            if (d && !d.contains(e.target)) window.__keyTest.left.push(e.target.outerHTML.slice(0, 120));
        }, true);
    }
    window.__keyTest.dialog = arguments[0];
    window.__keyTest.left = [];
    window.__keyTest.keys = [];
    return document.querySelector(arguments[0]) !== null && document.querySelector(arguments[0]).contains(document.activeElement);)JS";

// The real program's dialogs by keyboard, with keys sent by xdotool as a keyboard sends them:
// Shift+Tab, round and round, keeps the focus inside the certificate detail, the delete
// confirmation, the production confirmation and the provider delete confirmation. The log list
// is reached by Tab and scrolled by Down, Page Down and End. At 860×600 a card's issuer keeps to
// one line. A certificate deleted by keyboard leaves the focus in the list.
TEST_F(WebDriverIssue, KeepsTheKeyboardInsideDialogsAsAnXKeyboardSendsIt)
{
    ASSERT_NO_FATAL_FAILURE(start_authority());
    ASSERT_NO_FATAL_FAILURE(start_driver("webdriver-keys.log"));
    test::Pebble& pebble = *m_pebble;
    test::WebDriver& web = *m_web;
    ASSERT_TRUE(web.start_session(m_program, {"--automation"}, 120s)) << "no WebDriver session; see " << m_driver_log;
    ASSERT_TRUE(web.wait_for("window.__OMBRI__ && document.querySelector('aside nav a')", 60s));
    XKeyboard keyboard;
    ASSERT_TRUE(keyboard.find_window());

    // A certificate and a provider to show. Pebble validates HTTP-01 on its own port.
    web.script(R"JS(
        window.__keysSetUp = {};
        const ombri = window.__OMBRI__;
        ombri.listen('acme://job-finished', p => { window.__keysSetUp.finished = p; });
        ombri.invoke('get_settings')
          .then(s => ombri.invoke('set_settings', { settings: Object.assign(s, { http01_port: arguments[0] }) }))
          .then(() => ombri.invoke('start_issue', { req: {
            domain: 'keys.ombri.test', alt_names: [], challenge_type: 'http01', provider_id: null,
            dns_manual: false, directory: 'staging', contact_email: '' } }))
          .then(id => { window.__keysSetUp.job = id; }, e => { window.__keysSetUp.refused = e; });
        ombri.invoke('save_provider', { cfg: { kind: 'cloudflare', label: '键盘测试', config: { api_token: 'cf-keys' } } })
          .then(() => { window.__keysSetUp.provider = true; }, e => { window.__keysSetUp.refusedProvider = e; });
        return true;)JS",
               json::Json::array({pebble.http_port()}));
    const bool issued = web.wait_for("window.__keysSetUp.finished || window.__keysSetUp.refused", 180s);
    ASSERT_TRUE(issued) << pebble.logs();
    ASSERT_EQ(web.script("return [window.__keysSetUp.finished?.ok, window.__keysSetUp.provider];"),
              json::Json::array({true, true}))
        << web.script("return window.__keysSetUp;").dump() << "\n"
        << pebble.logs();

    // Shift+Tab, more times than the dialog has controls, keeps the focus inside it; Escape
    // closes it.
    const auto shift_tab_stays_inside = [&](const std::string& dialog, const std::string& shot) {
        ASSERT_TRUE(web.wait_for("document.querySelector(arguments[0])", 30s, json::Json::array({dialog}))) << dialog;
        ASSERT_TRUE(web.wait_for("document.querySelector(arguments[0]).contains(document.activeElement)", 10s,
                                 json::Json::array({dialog})))
            << dialog;
        ASSERT_EQ(web.script(watch_dialog_script, json::Json::array({dialog})), json::Json(true)) << dialog;
        const auto controls = web.script(
            "return [...document.querySelector(arguments[0]).querySelectorAll('button:not([disabled]), input, a[href]')]"
            ".filter(e => e.getClientRects().length > 0).length;",
            json::Json::array({dialog}));
        ASSERT_TRUE(controls.is_number()) << controls.dump();
        const int presses = controls.get<int>() + 2;
        std::string keys;
        for (int i = 0; i < presses; ++i)
            keys += " shift+Tab";
        ASSERT_TRUE(keyboard.press(keys));
        ASSERT_TRUE(web.wait_for("window.__keyTest.keys.length >= arguments[0]", 30s, json::Json::array({presses})))
            << web.script("return window.__keyTest.keys;").dump();
        std::this_thread::sleep_for(300ms);
        test::screenshot(m_shots / shot);
        EXPECT_EQ(web.script("return window.__keyTest.left;"), json::Json::array()) << dialog;
        EXPECT_EQ(web.script("return document.querySelector(arguments[0]).contains(document.activeElement);",
                             json::Json::array({dialog})),
                  json::Json(true))
            << dialog;
        // What the engine handed the page, for the record: on X11 WebKitGTK names ISO_Left_Tab
        // "Unidentified", with the Tab key's code.
        std::cout << "[   NOTE   ] " << dialog << ": Shift+Tab arrived as "
                  << web.script("return window.__keyTest.keys.find(k => k[1] === 'Tab');").dump() << "\n";
        ASSERT_TRUE(keyboard.press("Escape"));
        EXPECT_TRUE(web.wait_for("document.querySelector(arguments[0]) === null", 10s, json::Json::array({dialog})))
            << dialog;
    };

    const std::string card = "[data-testid='cert-card']";
    ASSERT_TRUE(web.click("aside a[href='#/']"));
    ASSERT_TRUE(web.wait_for("document.querySelector(\"[data-testid='cert-card']\")", 30s));
    ASSERT_TRUE(web.click(card));
    ASSERT_NO_FATAL_FAILURE(shift_tab_stays_inside("[data-testid='cert-detail']", "keys-1-detail.png"));
    web.script("document.querySelector(\"[data-testid='cert-delete']\").focus(); return true;");
    ASSERT_TRUE(keyboard.press("Return"));
    ASSERT_NO_FATAL_FAILURE(shift_tab_stays_inside("[data-testid='confirm-dialog']", "keys-2-delete.png"));

    ASSERT_TRUE(web.click("aside a[href='#/wizard']"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"domain-input\"]')", 30s));
    ASSERT_TRUE(web.type("[data-testid='domain-input']", "other.ombri.test"));
    ASSERT_TRUE(web.click_button("下一步"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"card-http01\"]')", 30s));
    ASSERT_TRUE(web.click("[data-testid='card-http01']"));
    ASSERT_TRUE(web.click_button("下一步"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"environment-card\"]')", 30s));
    ASSERT_TRUE(web.click("[data-testid='environment-card']"));
    ASSERT_NO_FATAL_FAILURE(shift_tab_stays_inside("[data-testid='production-confirm']", "keys-3-production.png"));

    ASSERT_TRUE(web.click("aside a[href='#/dns']"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"provider-item\"]')", 30s));
    ASSERT_TRUE(web.script("[...document.querySelectorAll('[data-testid=\"provider-item\"] button')]"
                           ".find(b => b.innerText.trim() === '删除').click(); return true;")
                    .is_boolean());
    ASSERT_NO_FATAL_FAILURE(shift_tab_stays_inside("[data-testid='confirm-dialog']", "keys-4-provider-delete.png"));

    // The log list: more lines than it shows, each line the page sends writes one.
    web.script("for (let i = 0; i < 120; i++) window.__OMBRI__.invoke('frontend_log', {level: 'info', msg: 'line ' + i});"
               " return true;");
    ASSERT_TRUE(web.click("aside a[href='#/logs']"));
    const char* const log_list = "document.querySelector('[data-testid=\"log-list\"]')";
    ASSERT_TRUE(web.wait_for(std::string("(l => l && l.scrollHeight > l.clientHeight * 2)(") + log_list + ")", 30s));
    web.script("[...document.querySelectorAll('[data-level]')].at(-1).focus(); return true;");
    ASSERT_TRUE(keyboard.press("Tab"));
    EXPECT_TRUE(web.wait_for(std::string("document.activeElement === ") + log_list, 10s));
    ASSERT_TRUE(keyboard.press("Down"));
    EXPECT_TRUE(web.wait_for(std::string(log_list) + ".scrollTop > 0", 10s));
    const auto after_down = web.script(std::string("return ") + log_list + ".scrollTop;");
    ASSERT_TRUE(keyboard.press("Next"));
    EXPECT_TRUE(web.wait_for(std::string(log_list) + ".scrollTop > arguments[0]", 10s, json::Json::array({after_down})));
    ASSERT_TRUE(keyboard.press("End"));
    EXPECT_TRUE(web.wait_for(std::string("(l => l.scrollTop + l.clientHeight >= l.scrollHeight - 1)(") + log_list + ")", 10s));
    test::screenshot(m_shots / "keys-5-log-end.png");

    // At 860×600 the card's issuer chip keeps to one line in the window's own fonts, whole on hover.
    ASSERT_TRUE(keyboard.resize(860, 600));
    ASSERT_TRUE(web.click("aside a[href='#/']"));
    ASSERT_TRUE(web.wait_for("document.querySelector(\"[data-testid='cert-issuer']\") && window.innerWidth <= 860", 30s))
        << web.script("return window.innerWidth;").dump();
    test::screenshot(m_shots / "keys-6-cards-860.png");
    EXPECT_EQ(web.script("const c = document.querySelector(\"[data-testid='cert-issuer']\"); const r = document.createRange();"
                         " r.selectNodeContents(c);"
                         " return [new Set([...r.getClientRects()].map(x => Math.round(x.top))).size, c.title === c.textContent.trim()];"),
              json::Json::array({1, true}));

    // Deleted by keyboard: the focus stays in the list (here its empty state's button).
    web.script("document.querySelector(\"[data-testid='cert-delete']\").focus(); return true;");
    ASSERT_TRUE(keyboard.press("Return"));
    ASSERT_TRUE(web.wait_for("document.querySelector(\"[data-testid='confirm-dialog']\")", 10s));
    ASSERT_TRUE(keyboard.press("Tab Return"));
    ASSERT_TRUE(web.wait_for("document.querySelector(\"[data-testid='cert-empty']\")", 30s));
    EXPECT_TRUE(web.wait_for("document.querySelector(\"[data-testid='cert-list']\").contains(document.activeElement)", 10s))
        << web.script("return document.activeElement.outerHTML.slice(0, 120);").dump();
    test::screenshot(m_shots / "keys-7-deleted.png");
    EXPECT_TRUE(m_driver->stop()) << "a program the driver started is still running";
}

// Started without --automation the program comes up with its page live, but never answers the
// driver's request for a session, which the driver then waits for until the client gives up.
TEST_F(WebDriverIssue, RefusesASessionWithoutTheAutomationSwitch)
{
    ASSERT_NO_FATAL_FAILURE(start_driver("webdriver-refused.log"));
    EXPECT_FALSE(m_web->start_session(m_program, {}, 45s));

    // The page had asked the back end for the settings, whose first read writes their defaults:
    // the program was up, not failed to start.
    const auto data = m_root.path() / "data" / "com.zuvel.brevanto";
    auto db = Database::open(data / "ssl_cert.db", OpenMode::ReadOnly);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    auto key_type = get_setting_value(*db, "cert_key_type");
    ASSERT_TRUE(key_type.has_value()) << key_type.error().text();
    EXPECT_EQ(key_type->value_or("(none)"), "rsa");
    const auto log = data / "app.log";
    const std::string text = std::filesystem::exists(log) ? test::read_file(log) : std::string();
    EXPECT_EQ(text.find("automation session started"), std::string::npos) << text;
    EXPECT_TRUE(m_driver->stop()) << "the program the driver started is still running";
}

// A manual DNS job looks for its records; the tray's quit, chosen over the tray icon's menu on
// the session bus as a tray host would, ends the program at once with status 0, and in a
// sanitizer build without a report: no job thread reaches what the ending program has let go,
// though the records appear right after the quit.
// The driver starts the program through a script that keeps its exit status and its errors.
TEST_F(WebDriverIssue, QuitFromTheTrayWhileAJobRuns)
{
    ASSERT_NO_FATAL_FAILURE(start_authority());
    test::Pebble& pebble = *m_pebble;
    const std::string& program = m_program;
    const test::TempDir& root = m_root;
    const std::filesystem::path& shots = m_shots;

    const auto status_file = root.path() / "exit-status";
    const auto errors_file = root.path() / "errors.log";
    const auto wrapper = root.path() / "ombri-noting-exit";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\n'" << program << "' \"$@\" 2>'" << errors_file.string() << "'\n"
               << "echo $? >'" << status_file.string() << ".part' && mv '" << status_file.string() << ".part' '"
               << status_file.string() << "'\n";
    }
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

    ASSERT_NO_FATAL_FAILURE(start_driver("webdriver-quit.log"));
    test::WebDriver& web = *m_web;
    ASSERT_TRUE(web.start_session(wrapper.string(), {"--automation"}, 120s)) << "no WebDriver session; see " << m_driver_log;
    ASSERT_TRUE(web.wait_for("window.__OMBRI__ && document.querySelector('aside nav a')", 60s));

    web.script(R"JS(
        window.__quitTest = {};
        window.__OMBRI__.listen('acme://txt-needed', p => { window.__quitTest.needed = p; });
        window.__OMBRI__.listen('acme://job-progress', p => {
            if (p.stage === 'ValidationInProgress') window.__quitTest.looking = true; });
        window.__OMBRI__.invoke('start_issue', { req: {
            domain: 'quit.ombri.test', alt_names: [], challenge_type: 'dns01', provider_id: null,
            dns_manual: true, directory: 'staging', contact_email: 'ops@example.org' } })
          .then(id => { window.__quitTest.job = id; }, e => { window.__quitTest.refused = e; });
        return true;)JS");
    const bool waiting = web.wait_for("window.__quitTest.needed || window.__quitTest.refused", 120s);
    ASSERT_TRUE(waiting) << pebble.logs();
    ASSERT_EQ(web.script("return window.__quitTest.refused === undefined;"), json::Json(true))
        << web.script("return window.__quitTest.refused;").dump();
    // Confirmed before the records are there: the job looks for them again and again.
    web.script("window.__OMBRI__.invoke('confirm_txt', { jobId: window.__quitTest.needed.jobId }); return true;");
    ASSERT_TRUE(web.wait_for("window.__quitTest.looking", 60s));
    test::screenshot(shots / "quit-1-job-waiting.png");

    // The tray icon's bus name, org.kde.StatusNotifierItem-<pid>-1, among the session's names.
    const std::string names = command_output(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.ListNames");
    const auto at = names.find("'org.kde.StatusNotifierItem-");
    ASSERT_NE(at, std::string::npos) << names;
    const std::string tray = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
    const std::string layout = command_output("gdbus call --session --dest " + tray +
                                              " --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout "
                                              "-- 0 -1 '@as []'");
    ASSERT_NE(layout.find("(4, {'label': <'退出'>}"), std::string::npos) << layout;
    ASSERT_EQ(std::system(("gdbus call --session --dest " + tray +
                           " --object-path /MenuBar --method com.canonical.dbusmenu.Event 4 clicked '<0>' 0 "
                           ">/dev/null")
                              .c_str()),
              0);
    // Now the job finds them and goes on to the authority, to the database and to the window
    // with its news, unless the program has ended.
    const auto needed = web.script("return window.__quitTest.needed;");
    if (needed.is_object() && needed.contains("records")) {
        for (const auto& record : needed["records"])
            pebble.set_txt(record["recordName"].get<std::string>(), record["value"].get<std::string>());
    }

    // At once, whatever the job is doing.
    for (int i = 0; i < 120 && !std::filesystem::exists(status_file); ++i)
        std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(std::filesystem::exists(status_file)) << "the program did not end after the tray's quit";
    EXPECT_EQ(test::read_file(status_file), "0\n");
    const std::string errors = test::read_file(errors_file);
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    EXPECT_TRUE(m_driver->stop()) << "a program the driver started is still running";
}

// Widths of ten-character runs in the page's code styles, measured in the real window: the
// code block (TXT records, paths, the server examples) and the inline monospace text.
const std::string k_measure_runs = R"(
const runs = ['iiiiiiiiii', 'MMMMMMMMMM', 'llllllllll', 'IIIIIIIIII', '0000000000', 'OOOOOOOOOO', '’’’’’’’’’’'];
const measure = (tag, cls) => {
  const box = document.createElement(tag);
  box.className = cls;
  for (const run of runs) {
    const span = document.createElement('span');
    span.textContent = run;
    box.appendChild(span);
  }
  document.body.appendChild(box);
  const widths = [...box.children].map((span) => span.getBoundingClientRect().width);
  box.remove();
  return widths;
};
return { block: measure('pre', 'code-block'), mono: measure('span', 'font-mono'), sans: measure('span', '') };
)";

// Under a Chinese locale, where fontconfig answers a family it lacks with the locale's
// proportional CJK font, code still shows in a fixed width: every run as wide as every other,
// while the same runs in the page's proportional text differ (so the measure can tell), and
// there the apostrophe is narrow as in Latin text. The DNS
// page says where the key will be before anything is stored, and that the desktop keyring holds
// it once a provider is saved with a login keyring open.
TEST_F(WebDriverIssue, ShowsCodeInAFixedWidthUnderAChineseLocale)
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANGUAGE"})
        ::unsetenv(name);
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    ASSERT_NO_FATAL_FAILURE(start_driver("webdriver-zh-cn.log"));
    test::WebDriver& web = *m_web;
    ASSERT_TRUE(web.start_session(m_program, {"--automation"}, 120s)) << "no WebDriver session; see " << m_driver_log;
    ASSERT_TRUE(web.wait_for("document.querySelector('aside nav a')", 60s));
    ASSERT_TRUE(web.wait_for("document.fonts.status === 'loaded'", 30s));

    const json::Json widths = web.script(k_measure_runs);
    SCOPED_TRACE(json::dump(widths));
    for (const char* style : {"block", "mono"}) {
        SCOPED_TRACE(style);
        ASSERT_TRUE(widths.contains(style) && widths[style].is_array() && widths[style].size() == 7);
        const double first = widths[style][0].get<double>();
        EXPECT_GT(first, 40.0);
        for (const auto& width : widths[style])
            EXPECT_NEAR(width.get<double>(), first, 0.5);
    }
    ASSERT_TRUE(widths.contains("sans") && widths["sans"].size() == 7);
    EXPECT_GT(widths["sans"][1].get<double>(), widths["sans"][0].get<double>() * 2);
    // The apostrophe of "Let’s Encrypt" in the page's text is a Latin one, not a full em.
    EXPECT_LT(widths["sans"][6].get<double>(), widths["sans"][1].get<double>() * 0.6);

    ASSERT_TRUE(web.click("aside a[href='#/dns']"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-key-place=\"none\"]')", 30s))
        << web.script("return document.querySelector('main, body').innerText;").dump();
    ASSERT_TRUE(web.click("[data-add-kind='cloudflare']"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"provider-form\"]')", 30s));
    ASSERT_TRUE(web.type("[data-field='api_token']", "cf-token-in-the-keyring"));
    ASSERT_TRUE(web.click_button("保存"));
    const bool keyring = web.wait_for("document.querySelector('[data-key-place=\"keyring\"]')", 30s);
    test::screenshot(m_shots / "zh-cn-dns-keyring.png");
    ASSERT_TRUE(keyring) << web.script("return document.querySelector('main, body').innerText;").dump();
    EXPECT_EQ(web.script("return document.querySelector('[data-testid=\"key-safety\"]').innerText;"),
              "您的 DNS API 密钥仅保存在本机系统安全存储（Windows DPAPI / macOS 钥匙串 / Linux Secret Service）中加密保存，"
              "仅在申请与续期时用于自动添加/删除 TXT 验证记录，不会上传到任何服务器，可放心使用。");
    EXPECT_FALSE(std::filesystem::exists(m_root.path() / "config" / "com.zuvel.brevanto" / "master.key"));
    EXPECT_TRUE(m_driver->stop()) << "the program the driver started is still running";
}

// What the screen shows, as a signature of its pixels (a PNG's own bytes hold the time it was
// written).
std::string screen_signature(const std::filesystem::path& shot)
{
    test::screenshot(shot);
    return command_output("convert '" + shot.string() + "' -format %# info: 2>/dev/null");
}

// The centre of what `css` selects, in the page's (and so the window's) coordinates.
std::optional<std::pair<int, int>> centre_of(test::WebDriver& web, const std::string& css)
{
    const auto point = web.script("const r = document.querySelector(arguments[0])?.getBoundingClientRect();"
                                  " return r ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null;",
                                  json::Json::array({css}));
    if (!point.is_array() || point.size() != 2)
        return std::nullopt;
    return std::pair{point[0].get<int>(), point[1].get<int>()};
}

struct InputMethodCase {
    std::string name;
    // The input method the user names, and where: none, GTK_IM_MODULE or GTK's settings file.
    enum class Named { nowhere, environment, settings } named;
    std::string module;
    std::string keys;
    std::string typed;
};

void PrintTo(const InputMethodCase& c, std::ostream* out)
{
    *out << c.name;
}

class WebDriverInputMethod : public WebDriverIssue, public ::testing::WithParamInterface<InputMethodCase> {};

// Under a Chinese locale GTK's default input method is XIM, which here finds no XIM server (none
// is named and Xvfb runs none): the window repaints when a field takes the focus by a click, when
// keys are typed into it and when a click changes the page, each picture unlike the one before.
// An input method the user names, in the environment or in GTK's settings, still types its own
// letters into the field.
TEST_P(WebDriverInputMethod, TheWindowRepaintsAroundAFocusedFieldUnderAChineseLocale)
{
    const InputMethodCase& c = GetParam();
    test::ScopedLocale chinese("zh_CN");
    if (!chinese.active())
        GTEST_SKIP() << "no Chinese locale available";
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANGUAGE", "GTK_IM_MODULE", "XMODIFIERS"})
        ::unsetenv(name);
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    if (c.named == InputMethodCase::Named::environment)
        ::setenv("GTK_IM_MODULE", c.module.c_str(), 1);
    if (c.named == InputMethodCase::Named::settings) {
        const auto gtk = m_root.path() / "config" / "gtk-3.0";
        std::filesystem::create_directories(gtk);
        std::ofstream(gtk / "settings.ini") << "[Settings]\ngtk-im-module=" << c.module << "\n";
    }
    ASSERT_NO_FATAL_FAILURE(start_driver("webdriver-input-method-" + c.name + ".log"));
    test::WebDriver& web = *m_web;
    ASSERT_TRUE(web.start_session(m_program, {"--automation"}, 120s)) << "no WebDriver session; see " << m_driver_log;
    ASSERT_TRUE(web.wait_for("window.__OMBRI__ && document.querySelector('aside nav a')", 60s));
    XKeyboard input;
    ASSERT_TRUE(input.find_window());
    ASSERT_TRUE(web.click("aside a[href='#/wizard']"));
    const std::string field = "[data-testid='domain-input']";
    ASSERT_TRUE(web.wait_for("document.querySelector(arguments[0])", 30s, json::Json::array({field})));
    ASSERT_TRUE(web.wait_for("document.fonts.status === 'loaded'", 30s));

    // Each step's picture, once the page has done what the step asks and painted it.
    const auto shot = [&](const std::string& step) {
        std::this_thread::sleep_for(1s);
        return screen_signature(m_shots / ("input-method-" + c.name + "-" + step + ".png"));
    };
    const std::string before = shot("1-before");

    const auto at_field = centre_of(web, field);
    ASSERT_TRUE(at_field);
    ASSERT_TRUE(input.click(at_field->first, at_field->second));
    ASSERT_TRUE(web.wait_for("document.activeElement === document.querySelector(arguments[0])", 10s,
                             json::Json::array({field})));
    const std::string focused = shot("2-focused");
    EXPECT_NE(focused, before) << "the click into the field left the picture as it was";

    ASSERT_TRUE(input.type(c.keys));
    EXPECT_TRUE(web.wait_for("document.querySelector(arguments[0]).value === arguments[1]", 10s,
                             json::Json::array({field, c.typed})))
        << web.script("return document.querySelector(arguments[0]).value;", json::Json::array({field})).dump();
    const std::string typed = shot("3-typed");
    EXPECT_NE(typed, focused) << "the typed text left the picture as it was";

    const auto at_settings = centre_of(web, "aside a[href='#/settings']");
    ASSERT_TRUE(at_settings);
    ASSERT_TRUE(input.click(at_settings->first, at_settings->second));
    ASSERT_TRUE(web.wait_for("location.hash === '#/settings' && document.querySelector('[data-testid=\"settings-form\"]')", 30s));
    const std::string settings = shot("4-settings");
    EXPECT_NE(settings, typed) << "the page change left the picture as it was";
    EXPECT_TRUE(m_driver->stop()) << "the program the driver started is still running";
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebDriverInputMethod,
    // GTK's own transliteration stands for the user's input method: Latin keys give Cyrillic
    // letters.
    ::testing::Values(InputMethodCase{"none", InputMethodCase::Named::nowhere, "", "shop", "shop"},
                      InputMethodCase{"environment", InputMethodCase::Named::environment, "cyrillic_translit", "abc",
                                      "абц"},
                      InputMethodCase{"settings", InputMethodCase::Named::settings, "cyrillic_translit", "abc",
                                      "абц"}),
    [](const ::testing::TestParamInfo<InputMethodCase>& info) { return info.param.name; });

// In a session whose keyring daemon has no login keyring, so no default collection (started by
// the bus on the program's first call, as webdriver_issue.sh leaves it for this case), a provider
// with its API token is saved through the page: the master key goes to the key file with a
// warning that says why, and the vault records that the key file holds it.
TEST_F(WebDriverIssue, SavesAProviderSecretWithoutALoginKeyring)
{
    ASSERT_NO_FATAL_FAILURE(start_driver("webdriver-no-login-keyring.log"));
    test::WebDriver& web = *m_web;
    ASSERT_TRUE(web.start_session(m_program, {"--automation"}, 120s)) << "no WebDriver session; see " << m_driver_log;
    ASSERT_TRUE(web.wait_for("document.querySelector('aside nav a')", 60s));

    ASSERT_TRUE(web.click("aside a[href='#/dns']"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-add-kind=\"cloudflare\"]')", 30s));
    ASSERT_TRUE(web.click("[data-add-kind='cloudflare']"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"provider-form\"]')", 30s));
    ASSERT_TRUE(web.type("[data-field='label']", "我的 Cloudflare"));
    ASSERT_TRUE(web.type("[data-field='api_token']", "cf-token-without-keyring"));
    ASSERT_TRUE(web.click_button("保存"));
    const bool saved = web.wait_for(
        "[...document.querySelectorAll('[data-toast-type=\"success\"]')].some(t => t.innerText.includes('已保存'))", 30s);
    test::screenshot(m_shots / "no-login-keyring-saved.png");
    ASSERT_TRUE(saved) << web.script("return document.querySelector('main, body').innerText;").dump();
    EXPECT_TRUE(web.wait_for("document.querySelectorAll('[data-testid=\"provider-item\"]').length === 1", 30s));
    // The page says where the key really is: in the key file, readable by this user only.
    const auto shown_key_file = m_root.path() / "config" / "com.zuvel.brevanto" / "master.key";
    EXPECT_TRUE(web.wait_for("document.querySelector('[data-key-place=\"key-file\"]')", 30s));
    EXPECT_EQ(web.script("return document.querySelector('[data-testid=\"key-file-path\"]').innerText;"),
              shown_key_file.string());
    EXPECT_NE(web.script("return document.querySelector('[data-testid=\"key-safety\"]').innerText;")
                  .get<std::string>()
                  .find("仅当前用户可读的密钥文件"),
              std::string::npos);
    test::screenshot(m_shots / "no-login-keyring-key-file.png");

    // The session is as it was meant to be: a Secret Service answers, without a default collection.
    EXPECT_NE(command_output("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                             "--method org.freedesktop.Secret.Service.ReadAlias default")
                  .find("objectpath '/'"),
              std::string::npos);
    const auto key_file = m_root.path() / "config" / "com.zuvel.brevanto" / "master.key";
    EXPECT_TRUE(std::filesystem::exists(key_file)) << key_file;
    const auto vault = m_root.path() / "data" / "com.zuvel.brevanto" / "secrets.bin";
    auto parsed = json::parse(test::read_file(vault));
    ASSERT_TRUE(parsed && parsed->contains("@master_key")) << test::read_file(vault);
    EXPECT_EQ((*parsed)["@master_key"].value("store", ""), "key-file");
    EXPECT_EQ(test::read_file(vault).find("cf-token-without-keyring"), std::string::npos);
    const std::string log = test::read_file(m_root.path() / "data" / "com.zuvel.brevanto" / "app.log");
    const auto warning = log.find("keyring: the Secret Service takes no new key, the master key is kept in " +
                                  key_file.string() + ": the Secret Service has no default collection");
    EXPECT_NE(warning, std::string::npos) << log;
    EXPECT_TRUE(m_driver->stop()) << "the program the driver started is still running";
}

}  // namespace
}  // namespace ombri
