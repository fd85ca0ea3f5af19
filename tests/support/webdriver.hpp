// A client of the W3C WebDriver protocol as WebKitGTK's WebKitWebDriver speaks it, and the
// driver as a child process in a group of its own, for the programs that drive the real window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"

namespace ombri::test {

class WebDriver {
public:
    explicit WebDriver(std::uint16_t port);

    json::Json post(const std::string& path, const json::Json& body,
                    std::chrono::seconds limit = std::chrono::seconds(120));
    json::Json get(const std::string& path);

    // Waits until the driver listens and says it can start a session.
    bool ready(std::chrono::seconds limit);
    // The driver starts `program` with `args` and waits, as long as `limit`, for it to accept.
    bool start_session(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit);

    json::Json script(const std::string& body, const json::Json& args = json::Json::array());
    // Waits until the script returns true; false after `limit`.
    bool wait_for(const std::string& condition, std::chrono::seconds limit, const json::Json& args = json::Json::array());

    std::string element(const std::string& using_, const std::string& value);
    bool click(const std::string& css);
    bool click_button(const std::string& text);
    bool type(const std::string& css, const std::string& text);

private:
    json::Json exchange(http::Method method, const std::string& path, std::string body, std::chrono::seconds limit);

    std::string m_base;
    std::string m_session;
};

// The X screen as a person at the display would see it, taken by ImageMagick's `import` rather
// than by the driver: the engine answers the driver's screenshot after the page's next paint, and
// a page painted without compositing that has nothing new to show is not painted again (the
// request then waits out its whole limit).
void screenshot(const std::filesystem::path& file);

// The driver in a process group of its own, which the program it starts joins: ending the group
// ends the program too, which the driver itself leaves running when it is stopped. Its output
// goes to `log`.
class WebDriverProcess {
public:
    WebDriverProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
    ~WebDriverProcess();
    WebDriverProcess(const WebDriverProcess&) = delete;
    WebDriverProcess& operator=(const WebDriverProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Ends the driver and every program of its group; true once none of them is left.
    bool stop();

private:
    pid_t m_pid = -1;
};

}  // namespace ombri::test
