/*
 * Speaks WebDriver as JSON over HTTP. Every request goes through exchange(), which unwraps the
 * reply's value member or else returns an object with an error member, so callers test for that
 * member. start_session() stores the session path that script(), element(), click() and type() put
 * in front of their own paths. WebDriverProcess spawns the driver as leader of a new process
 * group, and stop() signals that whole group.
 */
#include "support/webdriver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "support/spawn_args.hpp"

namespace ombri::test {

using namespace std::chrono_literals;

WebDriver::WebDriver(std::uint16_t port) : m_base("http://127.0.0.1:" + std::to_string(port)) {}

json::Json WebDriver::post(const std::string& path, const json::Json& body, std::chrono::seconds limit)
{
    return exchange(http::Method::Post, path, json::dump(body), limit);
}

json::Json WebDriver::get(const std::string& path)
{
    return exchange(http::Method::Get, path, {}, 120s);
}

bool WebDriver::ready(std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = get("/status");
        // get() has already unwrapped the reply, so this is the value's ready flag; an unreachable
        // driver yields an error object, and the check runs again after 250 ms.
        if (status.is_object() && status.value("ready", false))
            return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

bool WebDriver::start_session(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::seconds limit)
{
    json::Json options = {{"binary", program}, {"args", args}};
    // The browser binary and its arguments go in the webkitgtk:browserOptions capability under
    // alwaysMatch.
    json::Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
    auto answer = post("/session", caps, limit);
    if (!answer.contains("sessionId") || !answer["sessionId"].is_string())
        return false;
    m_session = "/session/" + answer["sessionId"].get<std::string>();
    return true;
}

json::Json WebDriver::script(const std::string& body, const json::Json& args)
{
    return post(m_session + "/execute/sync", {{"script", body}, {"args", args}});
}

bool WebDriver::wait_for(const std::string& condition, std::chrono::seconds limit, const json::Json& args)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Boolean() turns any truthy result into true, and an error object is not equal to true,
        // so it counts as not yet.
        if (script("return Boolean(" + condition + ");", args) == json::Json(true))
            return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

std::string WebDriver::element(const std::string& using_, const std::string& value)
{
    auto found = post(m_session + "/element", {{"using", using_}, {"value", value}});
    if (!found.is_object() || found.empty())
        return {};
    // A found element comes back as an object with one member, keyed by the element reference
    // name, whose value is the id; the id is taken without naming the key.
    return found.begin().value().get<std::string>();
}

bool WebDriver::click(const std::string& css)
{
    const std::string id = element("css selector", css);
    return !id.empty() && !post(m_session + "/element/" + id + "/click", json::Json::object()).contains("error");
}

bool WebDriver::click_button(const std::string& text)
{
    const std::string id = element("xpath", "//button[normalize-space(.)='" + text + "']");
    return !id.empty() && !post(m_session + "/element/" + id + "/click", json::Json::object()).contains("error");
}

bool WebDriver::type(const std::string& css, const std::string& text)
{
    const std::string id = element("css selector", css);
    if (id.empty())
        return false;
    // Clearing first makes the typed text replace what the field held; the result of the clear is
    // not checked.
    post(m_session + "/element/" + id + "/clear", json::Json::object());
    return !post(m_session + "/element/" + id + "/value", {{"text", text}}).contains("error");
}

void screenshot(const std::filesystem::path& file)
{
    std::vector<std::string> args{"import", "-window", "root", file.string()};
    const std::vector<char*> argv = spawn_list(args);
    pid_t pid = -1;
    // If `import` cannot be started, no picture is written and nothing is reported.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return;
    int status = 0;
    ::waitpid(pid, &status, 0);
}

json::Json WebDriver::exchange(http::Method method, const std::string& path, std::string body,
                               std::chrono::seconds limit)
{
    http::Request request;
    request.method = method;
    request.url = m_base + path;
    request.body = std::move(body);
    request.timeout = limit;
    if (method == http::Method::Post)
        request.headers.push_back({"Content-Type", "application/json"});
    auto response = http::send(request);
    // A transport failure becomes an error object holding the client's message, and a body that is
    // not JSON or lacks value becomes one holding the raw body.
    if (!response)
        return json::Json{{"error", response.error()}};
    auto parsed = json::parse(response->body);
    if (!parsed || !parsed->is_object() || !parsed->contains("value"))
        return json::Json{{"error", response->body}};
    return (*parsed)["value"];
}

WebDriverProcess::WebDriverProcess(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Process group 0 makes the driver the leader of a new group whose id is its pid, which is
    // what kill(-m_pid, ...) addresses.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error becomes a copy of the log descriptor, so both streams land in `log`.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args(argv);
    const std::vector<char*> ptrs = spawn_list(args);
    if (posix_spawnp(&m_pid, ptrs[0], &actions, &attributes, ptrs.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

WebDriverProcess::~WebDriverProcess()
{
    stop();
}

bool WebDriverProcess::stop()
{
    if (m_pid <= 0)
        return true;
    ::kill(-m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    // Up to 40 checks 250 ms apart, about ten seconds, before SIGKILL; kill with signal 0 fails
    // once no process of the group is left.
    for (int i = 0; i < 40; ++i) {
        if (::kill(-m_pid, 0) != 0)
            break;
        std::this_thread::sleep_for(250ms);
    }
    if (::kill(-m_pid, 0) == 0)
        ::kill(-m_pid, SIGKILL);
    const bool gone = ::kill(-m_pid, 0) != 0;
    // The reset makes the destructor's later call return at once.
    m_pid = -1;
    return gone;
}

}  // namespace ombri::test
