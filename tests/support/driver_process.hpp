// The headless driver as a child process that a test talks to line by line: commands in on
// its standard input, answers and events out of its standard output, read as they come.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace ombri::test {

// OMBRI_BINARY_DIR/tests/driver/ombri_driver.
std::filesystem::path driver_binary();

struct DriverExit {
    int status = -1;          // exit status, or -1 when it did not exit normally
    long peak_rss_kib = 0;    // the child's peak resident set (wait4's ru_maxrss)
};

class DriverProcess {
public:
    // Starts the driver on `data_dir` with the current environment plus `env` (NAME=value).
    DriverProcess(const std::filesystem::path& data_dir, const std::vector<std::string>& env);
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    pid_t pid() const { return m_pid; }

    void send(const std::string& cmd, const json::Json& args = json::Json::object());
    // Writes one input line as it is, such as {"tray": "quit"}.
    void write_line(const json::Json& line);
    // Sends a command and returns its answer line ({"ok": ...} or {"err": ...}); event lines
    // that come first are kept for next_event(). Throws when nothing comes within `timeout`.
    json::Json call(const std::string& cmd, const json::Json& args = json::Json::object(),
                    std::chrono::seconds timeout = std::chrono::seconds(30));
    // The next answer line of a command sent earlier with send(), one that wait_event() passed
    // over first among them. Throws when nothing comes within `timeout`.
    json::Json next_answer(std::chrono::seconds timeout = std::chrono::seconds(30));
    // Sends one of the driver's own lines ({"driver": ...}) and returns its answer line.
    json::Json control(const json::Json& line, std::chrono::seconds timeout = std::chrono::seconds(60));
    // Moves the driver's scheduler clock forward, running the passes that fall due; gives the
    // answer ({"ok": number of passes run}).
    json::Json advance_clock(std::chrono::seconds step)
    {
        return control(json::Json{{"driver", "advance_clock"}, {"seconds", step.count()}});
    }
    // The tray menu item `id`, as if chosen by the user.
    json::Json tray_item(const std::string& id) { return control(json::Json{{"driver", "tray"}, {"item", id}}); }
    // The next event line named `name` ({"event": ..., "payload": ...}); earlier lines of other
    // events are kept in events(). Throws after `timeout`.
    json::Json wait_event(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(120));
    // Every event line read so far, in order of arrival.
    const std::vector<json::Json>& events() const { return m_events; }
    // The names of the events read so far that start with `prefix`, in order.
    std::vector<std::string> event_names(const std::string& prefix = "") const;

    // Ends the input, reads the rest of the output and waits for the exit.
    DriverExit finish(std::chrono::seconds timeout = std::chrono::seconds(120));

    // The driver's VmHWM from /proc while it runs, in KiB; 0 when unreadable.
    long peak_rss_kib_now() const;

private:
    json::Json read_answer(std::chrono::seconds timeout, const std::string& what);
    std::optional<json::Json> read_line(std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::deque<json::Json> m_unclaimed_answers;
    std::vector<json::Json> m_events;
    std::size_t m_events_claimed = 0;
};

}  // namespace ombri::test
