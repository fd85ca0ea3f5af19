// An application state in a temporary directory and an update configuration whose sources are
// one local stand-in server, with a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/startup_recovery.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"
#include "support/fake_data_protection.hpp"
#include "support/http_standin.hpp"
#include "support/temp_dir.hpp"
#include "updater/config.hpp"

namespace ombri::test {

// config.now returns this fixed value, so every time reading the updater makes gives the same
// result in every test.
inline constexpr std::int64_t k_now = 1'800'000'000;

class UpdateFixture : public ::testing::Test {
protected:
    using Handler = HttpStandin::Handler;

    // Answers by path; a path without an answer gets 404.
    std::mutex m_answers_mutex;
    // The handler reads this map and answer() writes it, both under m_answers_mutex.
    std::map<std::string, StandinAnswer> answers;
    // Declared after the mutex and the map, so both are built before the server exists, because
    // members are built in declaration order.
    HttpStandin server{[this](const StandinRequest& request) {
        std::lock_guard lock(m_answers_mutex);
        auto it = answers.find(request.path());
        return it == answers.end() ? StandinAnswer{404, "missing"} : it->second;
    }};
    TempDir dir;
    // state and config come after dir and server, because make_state uses dir and make_config uses
    // server.url.
    std::shared_ptr<AppState> state = make_state();
    UpdateConfig config = make_config();

    void SetUp() override { clear_logs(); }

    void answer(const std::string& path, StandinAnswer a)
    {
        std::lock_guard lock(m_answers_mutex);
        answers[path] = std::move(a);
    }

    // Fails the test if the read itself errors; otherwise returns the stored value, or nullopt
    // when the key holds none.
    std::optional<std::string> row(std::string_view key)
    {
        auto db = state->db()->lock();
        auto value = get_setting_value(*db, key);
        EXPECT_TRUE(value.has_value());
        return value ? *value : std::nullopt;
    }

    void put_row(std::string_view key, std::string_view value)
    {
        auto db = state->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, key, value).has_value());
    }

    std::size_t requests_to(const std::string& path)
    {
        std::size_t count = 0;
        for (const auto& r : server.requests())
            count += r.path() == path;
        return count;
    }

    // Each entry goes to the front of the list, so lines come out in the reverse of get_logs
    // order.
    static std::vector<std::string> log_lines()
    {
        std::vector<std::string> lines;
        for (const auto& entry : get_logs(1000))
            lines.insert(lines.begin(), entry.level + " " + entry.msg);
        return lines;
    }

private:
    std::shared_ptr<AppState> make_state()
    {
        auto created = open_app_state(dir.path() / "data", "linux", false, std::make_shared<FakeDataProtection>());
        EXPECT_TRUE(created.has_value());
        return *created;
    }

    UpdateConfig make_config()
    {
        UpdateConfig c;
        c.manifest_url = server.url("/updates/latest.json");
        c.release_query_url = server.url("/repos/zuvel/brevanto/releases/latest");
        c.release_page_url = "https://example.invalid/releases";
        c.now = [] { return k_now; };
        c.temp_dir = dir.path() / "tmp";
        // A one-second stall timeout is used in place of a longer default.
        c.stall_timeout = std::chrono::seconds(1);
        return c;
    }
};

// These match the paths make_config passes to server.url; use them with answer() and
// requests_to().
inline const std::string k_manifest_path = "/updates/latest.json";
inline const std::string k_release_path = "/repos/zuvel/brevanto/releases/latest";

}  // namespace ombri::test
