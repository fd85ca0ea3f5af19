// scripts/check-layers over copies of this tree, each with one break planted in it: a foundation
// source or header that reaches an application header in a way the preprocessor follows, a
// link up a layer, a circle, a folder no layer names. Every planted case must fail the check;
// the copy without a change passes it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ombri {
namespace {

// A change to one file of the copy: `before` replaced by `after`, or, with no `before`, `after`
// added at the end (of a new file, or of an existing one).
struct Edit {
    const char* path;
    const char* before;
    const char* after;
};

struct PlantedCase {
    const char* name;
    std::vector<Edit> edits;
    std::vector<std::string> messages;
};

constexpr const char* k_logs = "src/storage/logs.cpp";
constexpr const char* k_reads_up =
    "src/storage/logs.cpp: reads src/commands/issue.hpp of the application layer, above its own area storage "
    "(foundation)";

const PlantedCase k_cases[] = {
    {"PlainInclude", {{k_logs, nullptr, "#include \"commands/issue.hpp\"\n"}}, {k_reads_up}},
    {"ParentOfItsOwnArea", {{k_logs, nullptr, "#include \"storage/../commands/issue.hpp\"\n"}}, {k_reads_up}},
    {"ThroughTheTopOfTheTree", {{k_logs, nullptr, "#include \"common/../src/commands/issue.hpp\"\n"}}, {k_reads_up}},
    {"RelativeToTheSource", {{k_logs, nullptr, "#include \"../commands/issue.hpp\"\n"}}, {k_reads_up}},
    {"MacroInclude", {{k_logs, nullptr, "#define OMBRI_PLANTED \"commands/issue.hpp\"\n#include OMBRI_PLANTED\n"}},
     {k_reads_up}},
    {"CommentInTheDirective", {{k_logs, nullptr, "#include /* c */ \"commands/issue.hpp\"\n"}}, {k_reads_up}},
    {"AngleBracketsFromTheTop", {{k_logs, nullptr, "#include <src/commands/issue.hpp>\n"}}, {k_reads_up}},
    {"LibraryBelowTheBackEnd", {{"quillet/src/util.cpp", nullptr, "#include \"src/commands/issue.hpp\"\n"}},
     {"quillet/src/util.cpp: reads src/commands/issue.hpp of the application layer, above its own area quillet "
      "(domain)"}},
    {"ForwarderInATestsFolder",
     {{"src/storage/tests/forward.hpp", nullptr, "#pragma once\n#include \"commands/issue.hpp\"\n"},
      {k_logs, nullptr, "#include \"storage/tests/forward.hpp\"\n"}},
     {"src/storage/logs.cpp: reads src/commands/issue.hpp (through src/storage/tests/forward.hpp) of the application "
      "layer, above its own area storage (foundation)",
      "src/storage/tests/forward.hpp: includes src/commands/issue.hpp of the application layer, above its own area "
      "storage (foundation)"}},
    {"SourceInATestsFolderOfTheLibrary",
     {{"src/storage/tests/forward.cpp", nullptr, "#include \"commands/issue.hpp\"\n"}},
     {"src/storage/tests/forward.cpp: reads src/commands/issue.hpp of the application layer"}},
    {"ForwarderNamedInc",
     {{"src/storage/forward.inc", nullptr, "#include \"commands/issue.hpp\"\n"},
      {k_logs, nullptr, "#include \"storage/forward.inc\"\n"}},
     {"src/storage/forward.inc: includes src/commands/issue.hpp of the application layer"}},
    {"ForwarderInTheTestFixtures",
     {{"tests/support/forward.hpp", nullptr, "#pragma once\n#include \"commands/issue.hpp\"\n"},
      {k_logs, nullptr, "#include <tests/support/forward.hpp>\n"}},
     {"src/storage/logs.cpp: reads tests/support/forward.hpp, which is in no area of src/layers.txt"}},
    {"AreaOfIncFilesOnly",
     {{"src/layers.txt", "foundation: common", "foundation: relay common"},
      {"src/relay/forward.inc", nullptr, "#include \"commands/issue.hpp\"\n"},
      {k_logs, nullptr, "#include \"relay/forward.inc\"\n"}},
     {"src/relay/forward.inc: includes src/commands/issue.hpp of the application layer, above its own area relay "
      "(foundation)"}},
    {"AreaNoLayerNames",
     {{"src/relay/forward.inc", nullptr, "#pragma once\n"}, {k_logs, nullptr, "#include \"relay/forward.inc\"\n"}},
     {"src/relay: the area relay is in no layer of src/layers.txt",
      "src/storage/logs.cpp: reads src/relay/forward.inc, which is in no area of src/layers.txt"}},
    {"NewAreasSource", {{"src/stray/file.cpp", nullptr, "int stray;\n"}},
     {"src/stray: the area stray is in no layer of src/layers.txt"}},
    {"HeaderReadOnlyFromAbove",
     {{"src/storage/relay.hpp", nullptr, "#pragma once\n#include \"commands/issue.hpp\"\n"},
      {"src/commands/issue.cpp", nullptr, "#include \"storage/relay.hpp\"\n"}},
     {"src/storage/relay.hpp: reads src/commands/issue.hpp of the application layer, above its own area storage "
      "(foundation)"}},
    {"LinkUpALayer", {{"src/CMakeLists.txt", nullptr, "target_link_libraries(ombri_foundation PUBLIC ombri_application)\n"}},
     {"ombri_foundation (foundation) links ombri_application of the application layer"}},
    {"LinkUpThroughAnInterface", {{"src/CMakeLists.txt", nullptr, "target_link_libraries(ombri_domain PUBLIC ombri_core)\n"}},
     {"ombri_domain (domain) links ombri_application of the application layer through ombri_core"}},
    {"AreasRoundACircle", {{"src/secret/planted.cpp", nullptr, "#include \"dns/names.hpp\"\n"}},
     {"areas read each other round a circle:", "\n  secret -> dns (src/secret/planted.cpp: src/dns/names.hpp)",
      "\n  dns -> secret ("}},
    {"AreaInTwoLayers", {{"src/layers.txt", "application: commands", "application: storage commands"}},
     {"src/layers.txt: the area storage is named twice"}},
    {"LibrarysOwnTestsLinkTheApplication",
     {{"quillet/CMakeLists.txt", nullptr,
       "if(TARGET quillet_tests)\n  target_link_libraries(quillet_tests PRIVATE ombri_core)\nendif()\n"}},
     {"quillet_tests, the tests of quillet, links ombri_application through ombri_core, which the library of "
      "quillet does not link"}},
};

// The case's name, for the test's own name and messages.
void PrintTo(const PlantedCase& planted, std::ostream* out)
{
    *out << planted.name;
}

struct ScriptRun {
    int status = -1;
    std::string output;
};

// Every case reads the same files but the one or two it plants: the preprocessor's readings of
// the others come from the build's cache, which holds them only while every file they read is
// the same.
ScriptRun check_layers(const std::filesystem::path& root)
{
    std::string command;
    if (const char* binary = std::getenv("OMBRI_BINARY_DIR"))
        command = "OMBRI_CHECK_LAYERS_CACHE='" + std::string(binary) + "/check-layers-cache' ";
    command += "bash '" + std::string(std::getenv("OMBRI_SOURCE_DIR")) + "/scripts/check-layers' '" + root.string() +
               "' 2>&1";
    ScriptRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        run.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The tree's sources and build files; not its builds, the front end or the repository.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to)
{
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") || name.starts_with("build") || name == "dist" || name == "frontend")
            continue;
        std::filesystem::copy(entry.path(), to / name, std::filesystem::copy_options::recursive);
    }
}

void apply(const std::filesystem::path& root, const Edit& edit)
{
    const auto path = root / edit.path;
    std::string content;
    if (std::filesystem::exists(path))
        content = test::read_file(path);
    if (edit.before) {
        const auto at = content.find(edit.before);
        ASSERT_NE(at, std::string::npos) << edit.path << " holds no \"" << edit.before << "\"";
        content.replace(at, std::string(edit.before).size(), edit.after);
    } else {
        content += edit.after;
    }
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, content);
}

class CheckLayersPlanted : public testing::TestWithParam<PlantedCase> {};

TEST_P(CheckLayersPlanted, FailsTheCheck)
{
    if (!std::getenv("OMBRI_SOURCE_DIR"))
        GTEST_SKIP() << "OMBRI_SOURCE_DIR is not set";
    test::TempDir dir;
    copy_tree(std::getenv("OMBRI_SOURCE_DIR"), dir.path());
    for (const auto& edit : GetParam().edits)
        ASSERT_NO_FATAL_FAILURE(apply(dir.path(), edit));
    const ScriptRun run = check_layers(dir.path());
    EXPECT_EQ(run.status, 1) << run.output;
    for (const auto& message : GetParam().messages)
        EXPECT_NE(run.output.find(message), std::string::npos) << message << "\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(Breaks, CheckLayersPlanted, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<PlantedCase>& info) { return info.param.name; });

TEST(CheckLayers, PassesTheTreeAsItIs)
{
    if (!std::getenv("OMBRI_SOURCE_DIR"))
        GTEST_SKIP() << "OMBRI_SOURCE_DIR is not set";
    test::TempDir dir;
    copy_tree(std::getenv("OMBRI_SOURCE_DIR"), dir.path());
    const ScriptRun run = check_layers(dir.path());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("every file read and every link runs down"), std::string::npos) << run.output;
}

TEST(CheckLayers, RefusesATreeWithoutLayers)
{
    if (!std::getenv("OMBRI_SOURCE_DIR"))
        GTEST_SKIP() << "OMBRI_SOURCE_DIR is not set";
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "src" / "a");
    const ScriptRun run = check_layers(dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("layers.txt is missing"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace ombri
