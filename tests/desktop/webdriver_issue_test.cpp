// The real program started with --automation by WebKitGTK's WebKitWebDriver on the display and
// D-Bus session that webdriver_issue.sh provides: the HTTP-01 port is set on the settings page,
// a certificate is requested through the wizard against Pebble, and the wizard shows its result.
// Screenshots of each stage go to <build>/desktop_webdriver/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace ombri {
namespace {

using namespace std::chrono_literals;

std::filesystem::path binary_dir()
{
    const char* dir = std::getenv("OMBRI_BINARY_DIR");
    return dir ? dir : std::filesystem::current_path();
}

// A minimal client of the W3C WebDriver protocol as WebKitWebDriver speaks it.
class WebDriver {
public:
    explicit WebDriver(std::uint16_t port) : m_base("http://127.0.0.1:" + std::to_string(port)) {}

    json::Json post(const std::string& path, const json::Json& body) { return exchange(http::Method::Post, path, json::dump(body)); }
    json::Json get(const std::string& path) { return exchange(http::Method::Get, path, {}); }

    bool start_session(const std::string& program)
    {
        json::Json options = {{"binary", program}, {"args", json::Json::array({"--automation"})}};
        json::Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
        auto answer = post("/session", caps);
        if (!answer.contains("sessionId") || !answer["sessionId"].is_string())
            return false;
        m_session = "/session/" + answer["sessionId"].get<std::string>();
        return true;
    }

    json::Json script(const std::string& body, const json::Json& args = json::Json::array())
    {
        return post(m_session + "/execute/sync", {{"script", body}, {"args", args}});
    }

    // Waits until the script returns true; false after `limit`.
    bool wait_for(const std::string& condition, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (script("return Boolean(" + condition + ");") == json::Json(true))
                return true;
            std::this_thread::sleep_for(250ms);
        }
        return false;
    }

    std::string element(const std::string& using_, const std::string& value)
    {
        auto found = post(m_session + "/element", {{"using", using_}, {"value", value}});
        if (!found.is_object() || found.empty())
            return {};
        return found.begin().value().get<std::string>();
    }

    bool click(const std::string& css)
    {
        const std::string id = element("css selector", css);
        return !id.empty() && !post(m_session + "/element/" + id + "/click", json::Json::object()).contains("error");
    }

    bool click_button(const std::string& text)
    {
        const std::string id = element("xpath", "//button[normalize-space(.)='" + text + "']");
        return !id.empty() && !post(m_session + "/element/" + id + "/click", json::Json::object()).contains("error");
    }

    bool type(const std::string& css, const std::string& text)
    {
        const std::string id = element("css selector", css);
        if (id.empty())
            return false;
        post(m_session + "/element/" + id + "/clear", json::Json::object());
        return !post(m_session + "/element/" + id + "/value", {{"text", text}}).contains("error");
    }

    void screenshot(const std::filesystem::path& file)
    {
        auto shot = get(m_session + "/screenshot");
        if (!shot.is_string())
            return;
        auto png = base64_decode(shot.get<std::string>());
        if (!png)
            return;
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    }

private:
    json::Json exchange(http::Method method, const std::string& path, std::string body)
    {
        http::Request request;
        request.method = method;
        request.url = m_base + path;
        request.body = std::move(body);
        request.timeout = 120s;
        if (method == http::Method::Post)
            request.headers.push_back({"Content-Type", "application/json"});
        auto response = http::send(request);
        if (!response)
            return json::Json{{"error", response.error()}};
        auto parsed = json::parse(response->body);
        if (!parsed || !parsed->is_object() || !parsed->contains("value"))
            return json::Json{{"error", response->body}};
        return (*parsed)["value"];
    }

    std::string m_base;
    std::string m_session;
};

class Process {
public:
    explicit Process(const std::vector<std::string>& argv, const std::filesystem::path& log)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args(argv);
        std::vector<char*> ptrs;
        for (auto& a : args)
            ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        if (posix_spawnp(&m_pid, ptrs[0], &actions, nullptr, ptrs.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process()
    {
        if (m_pid <= 0)
            return;
        // The driver ends the program it started when it goes.
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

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

TEST(WebDriverIssue, IssuesThroughTheWizardAgainstPebble)
{
    const std::string program = (binary_dir() / "src" / "ombri").string();
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    const std::filesystem::path shots = binary_dir() / "desktop_webdriver";
    std::filesystem::create_directories(shots);

    test::Pebble pebble(test::PebbleOptions{});
    test::TempDir root;
    private_folders(root);
    ::setenv("OMBRI_ACME_DIRECTORY_URL", pebble.directory_url().c_str(), 1);
    ::setenv("OMBRI_ACME_CA_FILE", pebble.https_root_file().c_str(), 1);

    const std::uint16_t port = test::pick_free_port();
    Process driver({"WebKitWebDriver", "--port=" + std::to_string(port)}, shots / "webdriver.log");
    ASSERT_TRUE(driver.started());
    WebDriver web(port);
    bool session = false;
    for (int i = 0; i < 40 && !session; ++i) {
        session = web.start_session(program);
        if (!session)
            std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(session) << "no WebDriver session; see " << (shots / "webdriver.log");

    ASSERT_TRUE(web.wait_for("document.querySelector('aside nav a')", 60s));
    EXPECT_TRUE(web.wait_for("document.title === '我的证书 - Ombri 免费SSL证书管理工具'", 30s))
        << web.script("return document.title;").dump();
    web.screenshot(shots / "1-home.png");

    // Pebble validates HTTP-01 on its own port: the responder must listen there.
    ASSERT_TRUE(web.click("aside a[href='#/settings']"));
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"settings-port\"]')", 30s));
    ASSERT_TRUE(web.type("[data-testid='settings-port']", std::to_string(pebble.http_port())));
    ASSERT_TRUE(web.click("[data-testid='save-settings']"));
    ASSERT_TRUE(web.wait_for("[...document.querySelectorAll('[data-toast-type=\"success\"]')].some(t => t.innerText.includes('设置已保存'))", 30s));
    web.screenshot(shots / "2-settings.png");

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
    web.screenshot(shots / "3-confirm.png");
    ASSERT_TRUE(web.click_button("开始申请"));

    // The progress page, then the result once the job has ended.
    ASSERT_TRUE(web.wait_for("document.querySelector('[data-testid=\"progress-card\"]') || document.querySelector('[data-testid=\"wizard\"]').dataset.step === '4'", 30s));
    web.screenshot(shots / "4-progress.png");
    const bool ended = web.wait_for("document.querySelector('[data-testid=\"wizard\"]').dataset.step === '4' || document.querySelector('[data-testid=\"failure-box\"]')", 180s);
    web.screenshot(shots / "5-result.png");
    ASSERT_TRUE(ended) << pebble.logs();
    ASSERT_EQ(web.script("return document.querySelector('[data-testid=\"wizard\"]').dataset.step;"), json::Json("4"))
        << web.script("return document.querySelector('[data-testid=\"failure-box\"]').innerText;").dump() << "\n"
        << pebble.logs();

    // The certificate files are on disk, issued by Pebble.
    const auto chain = root.path() / "data" / "com.zuvel.brevanto" / "certs" / (domain + "@staging") / "fullchain.pem";
    EXPECT_TRUE(std::filesystem::exists(chain)) << chain;
    EXPECT_NE(test::read_file(chain).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace ombri
