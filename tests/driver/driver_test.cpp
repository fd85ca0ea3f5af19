#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

// Runs the real driver binary over `input` and returns its output lines as JSON.
std::vector<json::Json> run_driver(const test::TempDir& dir, const std::string& input)
{
    test::write_file(dir / "in.jsonl", input);
    std::string command = std::string("'") + OMBRI_DRIVER_PATH + "' --data-dir '" + (dir / "data").string() + "' < '" +
                          (dir / "in.jsonl").string() + "' > '" + (dir / "out.jsonl").string() + "'";
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0);
    std::vector<json::Json> lines;
    std::istringstream out(test::read_file(dir / "out.jsonl"));
    std::string line;
    while (std::getline(out, line)) {
        auto parsed = json::parse(line);
        EXPECT_TRUE(parsed) << line;
        if (parsed)
            lines.push_back(*parsed);
    }
    return lines;
}

TEST(Driver, AnswersEachLineInOrder)
{
    test::TempDir dir;
    auto lines = run_driver(dir, R"({"cmd":"clear_logs"}
{"cmd":"get_logs","args":{"limit":5}}
{"cmd":"get_logs","args":{"limit":-1}}
{"cmd":"Get_logs","args":{}}
not json
)");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].contains("ok") && lines[0]["ok"].is_null()) << json::dump(lines[0]);
    ASSERT_TRUE(lines[1].contains("ok")) << json::dump(lines[1]);
    EXPECT_TRUE(lines[1]["ok"].is_array());
    EXPECT_EQ(lines[2]["err"], "invalid args `limit` for command `get_logs`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(lines[3]["err"], "Command Get_logs not found");
    EXPECT_TRUE(lines[4].contains("err"));
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "app.log"));
}

}  // namespace
}  // namespace ombri
