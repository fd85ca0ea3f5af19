// The memory of the web process (WebKitWebProcess) behind the real window, beside the engine's
// floor: the same shell with the same web context and settings showing one line of Chinese text
// (webview_floor). Both are started by WebKitWebDriver and measured the same way: PSS and RSS
// from /proc, 20 s after the start; the program again after side-bar page switches clicked
// through the driver (240 by default, two a second) and the same 20 s of rest. Goals: the
// program's web process within 1.15 times the floor's RSS after the start, and within 30 MB more
// after the switches.
//
// Then the same switches with 200 certificates in the store, beside the empty store's run: the
// largest RSS seen after any switch within 1.25 times the empty store's largest, and the
// certificates page shown again within 0.3 s of a click on its link, in the median of the clicks
// (timed in the page, from the click to the second frame after its cards are in place; the
// largest is printed too, but on a loaded machine the empty store's own exceeds the goal).
//
// Runs on a display and a D-Bus session of its own: webview_memory_bench.sh provides both.
// Usage: webview_memory_bench [switches]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/time_format.hpp"
#include "lib/app.hpp"
#include "storage/certificates.hpp"
#include "storage/migrations.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

using namespace ombri;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto k_rest = 20s;
constexpr auto k_click_pace = 500ms;
constexpr double k_start_goal = 1.15;
constexpr double k_growth_goal_mb = 30.0;
constexpr int k_many_certificates = 200;
constexpr double k_many_peak_goal = 1.25;
constexpr double k_show_goal_ms = 300.0;

fs::path binary_dir()
{
    const char* dir = std::getenv("OMBRI_BINARY_DIR");
    return dir ? dir : fs::current_path();
}

struct Memory {
    long pss_kib = 0;
    long rss_kib = 0;
};

double mb(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

// The value of `key` (in KiB) in a /proc file of "Key:   value kB" lines; 0 when missing.
long proc_kib(const fs::path& file, const std::string& key)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return 0;
}

// The parent of `pid` and its short name, from /proc/<pid>/stat; the name may hold spaces and
// parentheses, so the fields after it are read from its last ')'.
bool parent_and_name(pid_t pid, pid_t& parent, std::string& name)
{
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    rest >> state >> parent;
    return static_cast<bool>(rest);
}

bool descends_from(pid_t pid, pid_t ancestor)
{
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
        pid_t parent = 0;
        std::string name;
        if (!parent_and_name(pid, parent, name))
            return false;
        if (parent == ancestor)
            return true;
        pid = parent;
    }
    return false;
}

// The web process started, through the program, by the driver `driver`.
std::optional<pid_t> web_process_of(pid_t driver)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        pid_t parent = 0;
        std::string comm;
        // The kernel keeps 15 characters of the name: "WebKitWebProces".
        if (parent_and_name(pid, parent, comm) && comm.rfind("WebKitWebProces", 0) == 0 && descends_from(pid, driver))
            return pid;
    }
    return std::nullopt;
}

Memory measure(pid_t pid)
{
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    return Memory{proc_kib(dir / "smaps_rollup", "Pss"), proc_kib(dir / "status", "VmRSS")};
}

// One program under the driver, in folders of its own.
class Run {
public:
    Run(const std::string& label, const fs::path& program) : m_label(label), m_program(program)
    {
        for (const char* dir : {"home", "data", "config", "cache"})
            fs::create_directories(m_root.path() / dir);
        // The driver passes its environment on to the program it starts.
        ::setenv("HOME", (m_root.path() / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_root.path() / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_root.path() / "cache").c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }

    // Starts the program and waits until `ready` holds on its page; false with a message when not.
    bool start(const std::string& ready)
    {
        const std::uint16_t port = test::pick_free_port();
        m_log = m_root.path() / "webdriver.log";
        m_driver.emplace(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)}, m_log);
        m_web.emplace(port);
        if (!m_driver->started() || !m_web->ready(30s))
            return fail("the driver did not start");
        m_started = std::chrono::steady_clock::now();
        if (!m_web->start_session(m_program.string(), {"--automation"}, 120s))
            return fail("no WebDriver session");
        if (!m_web->wait_for(ready, 60s))
            return fail("the page did not come up");
        m_web_process = web_process_of(m_driver->pid());
        return m_web_process ? true : fail("no web process found");
    }

    // The web process's memory once `rest` has passed since `since`.
    Memory measure_at(std::chrono::steady_clock::time_point since, std::chrono::seconds rest) const
    {
        std::this_thread::sleep_until(since + rest);
        return measure(*m_web_process);
    }
    Memory after_start() const { return measure_at(m_started, k_rest); }
    Memory now() const { return measure(*m_web_process); }

    // Before start(): `count` certificates in the store the program opens, as many issues of
    // different names would leave them; their files need not exist for the list to show them.
    bool seed_certificates(int count) const
    {
        auto db = open_database(resolve_data_dir() / "ssl_cert.db");
        if (!db)
            return fail("the store could not be made: " + db.error().message);
        const SystemTime now = system_now();
        for (int i = 0; i < count; ++i) {
            const std::string domain = "site-" + std::to_string(i) + ".example.com";
            CertificateRecord r;
            r.domain = domain;
            if (i % 3 == 0)
                r.alt_names = {"www." + domain};
            r.challenge_type = i % 2 ? "dns01" : "http01";
            r.directory = i % 10 ? "production" : "staging";
            r.cert_chain_path = (resolve_data_dir() / "certs" / domain / "fullchain.pem").string();
            r.private_key_path = (resolve_data_dir() / "certs" / domain / "privkey.pem").string();
            r.issuer = "Bench Issuing CA R" + std::to_string(10 + i % 4);
            // Spread over 0 to 89 days left, so that every badge and filter has its share.
            const auto left = std::chrono::hours(24 * (i % 90) + 12);
            r.issued_at = format_rfc3339_utc(now + left - std::chrono::hours(24 * 90));
            r.expires_at = format_rfc3339_utc(now + left);
            r.renew_after = format_rfc3339_utc(now + left - std::chrono::hours(24 * 30));
            if (auto id = insert_certificate_record(*db, r); !id)
                return fail("certificate " + std::to_string(i) + " not stored: " + id.error().message);
        }
        return true;
    }

    test::WebDriver& web() { return *m_web; }
    const std::string& label() const { return m_label; }

    bool fail(const std::string& why) const
    {
        std::fprintf(stderr, "%s: %s (driver log: %s)\n", m_label.c_str(), why.c_str(),
                     test::read_file(m_log).substr(0, 2000).c_str());
        return false;
    }

private:
    std::string m_label;
    fs::path m_program;
    test::TempDir m_root;
    fs::path m_log;
    std::optional<test::WebDriverProcess> m_driver;
    std::optional<test::WebDriver> m_web;
    std::chrono::steady_clock::time_point m_started;
    std::optional<pid_t> m_web_process;
};

// What the switches saw: the largest RSS after any of them, and how long the certificates page
// took to show at each click on its link, in milliseconds.
struct Switches {
    long peak_rss_kib = 0;
    std::vector<double> home_shows_ms;
};

// Times the certificates page in the page itself: from a click on its link to the second frame
// after its grid (or its empty note) is in the main area, when the first has been painted.
const char* const k_home_timer = R"(
    window.__homeShows = [];
    let clickedAt = null;
    document.addEventListener('click', (e) => {
        if (e.target.closest("aside a[href='#/']")) clickedAt = performance.now();
    }, true);
    new MutationObserver(() => {
        if (clickedAt === null) return;
        if (!document.querySelector('main [data-testid="cert-grid"], main [data-testid="cert-empty"]')) return;
        const at = clickedAt;
        clickedAt = null;
        requestAnimationFrame(() => requestAnimationFrame(() => window.__homeShows.push(performance.now() - at)));
    }).observe(document.querySelector('main'), { childList: true, subtree: true });
    return true;
)";

// Clicks the side bar's links in turn, `count` times, each time waiting until the page it names
// is shown. Nullopt when a click or a page fails.
std::optional<Switches> switch_pages(Run& run, int count)
{
    static const std::vector<std::pair<std::string, std::string>> pages = {
        {"#/wizard", "申请证书"}, {"#/dns", "DNS 配置"}, {"#/settings", "设置"},
        {"#/logs", "应用日志"},   {"#/about", "关于"},   {"#/", "我的证书"},
    };
    if (run.web().script(k_home_timer) != json::Json(true)) {
        run.fail("the page's timer could not be set");
        return std::nullopt;
    }
    Switches seen;
    std::size_t home_clicks = 0;
    for (int i = 0; i < count; ++i) {
        // Paced as a person clicks: the engine refuses more than 100 history entries in 10 s.
        const auto next = std::chrono::steady_clock::now() + k_click_pace;
        const auto& [hash, title] = pages[static_cast<std::size_t>(i) % pages.size()];
        if (!run.web().click("aside a[href='" + hash + "']")) {
            run.fail("click " + std::to_string(i + 1) + " on " + hash + " failed");
            return std::nullopt;
        }
        if (hash == "#/")
            ++home_clicks;
        if (!run.web().wait_for("location.hash === arguments[0] && document.title.startsWith(arguments[1] + ' - ')"
                                " && document.querySelector('main > *') && window.__homeShows.length === arguments[2]",
                                30s, json::Json::array({hash, title, home_clicks}))) {
            run.fail("page " + hash + " not shown after click " + std::to_string(i + 1) + ": " +
                     run.web().script("return [location.hash, document.title];").dump());
            return std::nullopt;
        }
        seen.peak_rss_kib = std::max(seen.peak_rss_kib, run.now().rss_kib);
        std::this_thread::sleep_until(next);
    }
    for (const auto& ms : run.web().script("return window.__homeShows;"))
        seen.home_shows_ms.push_back(ms.get<double>());
    return seen;
}

// The median and the largest of `values` (none: both 0).
std::pair<double, double> median_and_max(std::vector<double> values)
{
    if (values.empty())
        return {0.0, 0.0};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.back()};
}

void print_row(const char* what, const Memory& m, const std::string& note)
{
    std::printf("  %-44s %8.1f  %8.1f  %s\n", what, mb(m.pss_kib), mb(m.rss_kib), note.c_str());
}

std::string format(const char* pattern, double a, double b)
{
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const int switches = argc > 1 ? std::atoi(argv[1]) : 240;
    const fs::path floor_program = binary_dir() / "bench" / "webview_floor";
    const fs::path program = binary_dir() / "src" / "ombri";
    for (const auto& p : {floor_program, program}) {
        if (!fs::exists(p)) {
            std::fprintf(stderr, "webview_memory_bench: %s is missing (build the webview_memory_bench target)\n",
                         p.c_str());
            return 2;
        }
    }

    Memory floor;
    {
        Run run("engine floor", floor_program);
        if (!run.start("document.body && document.body.innerText.includes('证书')"))
            return 1;
        floor = run.after_start();
    }

    Memory start, after;
    Switches empty;
    {
        Run run("program", program);
        if (!run.start("document.querySelector('aside nav a') && document.querySelector('main > *')"))
            return 1;
        start = run.after_start();
        auto seen = switch_pages(run, switches);
        if (!seen)
            return 1;
        empty = *seen;
        after = run.measure_at(std::chrono::steady_clock::now(), k_rest);
    }

    Switches many;
    {
        Run run("program, " + std::to_string(k_many_certificates) + " certificates", program);
        if (!run.seed_certificates(k_many_certificates))
            return 1;
        if (!run.start("document.querySelector('[data-filter=\"all\"]')?.innerText === '全部 (" +
                       std::to_string(k_many_certificates) + ")'"))
            return 1;
        run.after_start();
        auto seen = switch_pages(run, switches);
        if (!seen)
            return 1;
        many = *seen;
    }

    // The goals are in RSS: PSS shares the libraries' pages out among every WebKit process on the
    // machine, so the floor's and the program's, measured one after the other, need not agree.
    const double ratio = static_cast<double>(start.rss_kib) / static_cast<double>(floor.rss_kib);
    const double growth = mb(after.rss_kib - start.rss_kib);
    std::printf("web process memory (MB)                          PSS       RSS\n");
    print_row("engine floor, 20 s after start", floor, "");
    print_row("program, 20 s after start", start, format("%.2fx the floor's RSS (goal <= %.2fx)", ratio, k_start_goal));
    const std::string after_label = "program, after " + std::to_string(switches) + " side-bar switches";
    print_row(after_label.c_str(), after,
              format("%+.1f MB RSS over its start (goal <= +%.0f MB)", growth, k_growth_goal_mb));

    const double peak_ratio = static_cast<double>(many.peak_rss_kib) / static_cast<double>(empty.peak_rss_kib);
    const auto [empty_median, empty_max] = median_and_max(empty.home_shows_ms);
    const auto [many_median, many_max] = median_and_max(many.home_shows_ms);
    std::printf("over %d switches                          largest RSS (MB)   certificates page shown (ms, median / max)\n",
                switches);
    std::printf("  %-40s %8.1f           %6.0f / %6.0f\n", "empty store", mb(empty.peak_rss_kib), empty_median, empty_max);
    const std::string many_label = std::to_string(k_many_certificates) + " certificates";
    std::printf("  %-40s %8.1f           %6.0f / %6.0f   %.2fx the empty store's largest (goal <= %.2fx), "
                "median shown within %.0f ms (goal)\n",
                many_label.c_str(), mb(many.peak_rss_kib), many_median, many_max, peak_ratio, k_many_peak_goal,
                k_show_goal_ms);
    const bool met = ratio <= k_start_goal && growth <= k_growth_goal_mb && peak_ratio <= k_many_peak_goal &&
                     many_median <= k_show_goal_ms;
    std::printf("goals %s\n", met ? "met" : "missed");
    return 0;
}
