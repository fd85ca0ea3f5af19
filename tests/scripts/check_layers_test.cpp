// The layers held against planted breaks, each a way up a layer that a text search would not
// see: a read up through a unity group, a configured source, a copied header, a forced include,
// a precompiled header, a branch of a sanitizer or a debug build, a library in a tests folder,
// the ACME library's tests; a symbol declared by hand (the archives' check); a link up through
// an imported target, a raw flag or a library between (the configure step's check). Each case
// compiles only its planted file with the command this build gives a library of the layer, or
// configures a small project of a few targets on the tree's own layer rules; every one must
// fail, and the same steps without the plant pass.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;

struct ScriptRun {
    int status = -1;
    std::string output;
};

ScriptRun run(const std::string& command)
{
    ScriptRun result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

fs::path source_dir()
{
    return std::getenv("OMBRI_SOURCE_DIR");
}

fs::path binary_dir()
{
    return std::getenv("OMBRI_BINARY_DIR");
}

// The build's compile command of `file` (a path of the tree) as "cd DIR && COMPILER FLAGS": its
// output, input and dependency file left out, to which a case adds its own.
std::string compile_command_of(const std::string& file)
{
    std::ifstream in(binary_dir() / "compile_commands.json");
    std::stringstream text;
    text << in.rdbuf();
    auto entries = json::parse(text.str());
    if (!entries)
        return {};
    const std::string wanted = (source_dir() / file).string();
    for (const auto& entry : *entries) {
        if (entry["file"] != wanted)
            continue;
        std::istringstream words(entry["command"].get<std::string>());
        std::string command = "cd " + quoted(entry["directory"]) + " &&";
        for (std::string word; words >> word;) {
            if (word == "-MD")
                continue;
            if (word == "-MT" || word == "-MF" || word == "-o" || word == "-c") {
                words >> word;
                continue;
            }
            command += " " + word;
        }
        return command;
    }
    return {};
}

constexpr const char* k_foundation_source = "src/storage/logs.cpp";
constexpr const char* k_quillet_tests_source = "quillet/tests/poll_test.cpp";
constexpr const char* k_lower_reader = "a header of the application layer is read from a lower layer";
constexpr const char* k_unranked_reader = "is read by a target that defines no layer rank";

// A planted file compiled alone with the flags of a target of the tree.
struct CompileCase {
    const char* name;
    const char* target_source;  // a source of the target whose flags the plant is compiled with
    const char* planted;        // the planted source; @ROOT@ is the tree, @WORK@ the scratch folder
    const char* extra;          // flags the planted build adds (@ROOT@, @WORK@ as above)
    bool without_rank;          // the target's own rank left out, as in a library that names none
    const char* message;
};

const CompileCase k_compile_cases[] = {
    {"UnityGroup", k_foundation_source,
     "#include \"@ROOT@/src/storage/logs.cpp\"\n#include \"@ROOT@/src/commands/renewal.cpp\"\n", "", false,
     k_lower_reader},
    {"ConfiguredSource", k_foundation_source, "#include \"commands/issue.hpp\"\nint planted() { return 1; }\n", "",
     false, k_lower_reader},
    {"CopiedHeader", k_foundation_source, "#include \"copied/issue.hpp\"\n", "-I@WORK@", false, k_lower_reader},
    {"ForcedInclude", k_foundation_source, "int planted() { return 1; }\n", "-include commands/issue.hpp", false,
     k_lower_reader},
    {"PrecompiledHeader", k_foundation_source, nullptr, "-x c++-header @ROOT@/src/commands/issue.hpp", false,
     k_lower_reader},
    {"UnderTheAddressSanitizer", k_foundation_source,
     // gcc says so by __SANITIZE_ADDRESS__, clang by __has_feature.
     "#if defined(__SANITIZE_ADDRESS__)\n#define PLANTED_UNDER_ASAN\n#elif defined(__has_feature)\n"
     "#if __has_feature(address_sanitizer)\n#define PLANTED_UNDER_ASAN\n#endif\n#endif\n"
     "#if defined(PLANTED_UNDER_ASAN)\n#include \"commands/issue.hpp\"\n#endif\n",
     "-fsanitize=address", false,
     k_lower_reader},
    {"InADebugBuild", k_foundation_source, "#if !defined(NDEBUG)\n#include \"commands/issue.hpp\"\n#endif\n",
     "-UNDEBUG", false, k_lower_reader},
    {"LibraryInATestsFolder", k_foundation_source, "#include \"storage/logs.hpp\"\n", "", true, k_unranked_reader},
    {"AcmeLibraryTestsReadTheUpdater", k_quillet_tests_source, "#include \"src/updater/config.hpp\"\n", "", false,
     k_lower_reader},
};

std::string filled(std::string text, const fs::path& work)
{
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"@ROOT@", source_dir().string()},
                                   std::pair<std::string, std::string>{"@WORK@", work.string()}}) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

class CompileCases : public testing::TestWithParam<CompileCase> {};

TEST_P(CompileCases, TheCompilerRefusesTheReadUp)
{
    const CompileCase& c = GetParam();
    test::TempDir work;
    const std::string target_command = compile_command_of(c.target_source);
    ASSERT_FALSE(target_command.empty()) << "no compile command of " << c.target_source;
    ASSERT_NE(target_command.find("-DOMBRI_LAYER_RANK="), std::string::npos) << target_command;
    std::string command = target_command;
    if (c.without_rank) {
        const auto at = command.find("-DOMBRI_LAYER_RANK=");
        command.erase(at, command.find(' ', at) - at);
    }
    fs::create_directories(work.path() / "copied");
    fs::copy_file(source_dir() / "src/commands/issue.hpp", work.path() / "copied/issue.hpp");
    std::string planted_flags = filled(c.extra, work.path());
    if (c.planted) {
        write(work.path() / "planted.cpp", filled(c.planted, work.path()));
        // The check is the preprocessor's: it is all that runs.
        planted_flags += " -E -o /dev/null " + quoted((work.path() / "planted.cpp").string());
    } else {
        planted_flags += " -o " + quoted((work.path() / "planted.gch").string());
    }
    // The target's command on a source that reads only its own layer goes through.
    write(work.path() / "own.cpp", "#include \"common/hex.hpp\"\n");
    const ScriptRun own = run(target_command + " -E -o /dev/null " + quoted((work.path() / "own.cpp").string()));
    EXPECT_EQ(own.status, 0) << own.output;

    const ScriptRun planted = run(command + " " + planted_flags);
    EXPECT_NE(planted.status, 0);
    EXPECT_NE(planted.output.find(c.message), std::string::npos) << planted.output;
}

INSTANTIATE_TEST_SUITE_P(PlantedReads, CompileCases, testing::ValuesIn(k_compile_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An upper function declared by hand in the foundation, with no include for the compiler to
// refuse: the foundation's archive then needs a symbol that only the application's defines.
TEST(CheckLayers, AnUpperSymbolNeededByALowerArchiveFails)
{
    test::TempDir work;
    const std::string command = compile_command_of(k_foundation_source);
    ASSERT_FALSE(command.empty());
    write(work.path() / "planted.cpp",
          "#include <string_view>\nnamespace ombri { std::string_view build_platform_name(); }\n"
          "std::string_view planted_platform() { return ombri::build_platform_name(); }\n");
    const ScriptRun compiled = run(command + " -c " + quoted((work.path() / "planted.cpp").string()) + " -o " +
                             quoted((work.path() / "planted.o").string()));
    ASSERT_EQ(compiled.status, 0) << compiled.output;

    // The build's archives, the foundation's with the planted object in a copy of it.
    std::ifstream list(binary_dir() / "ombri_layers.txt");
    std::string listed;
    std::string line;
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        std::string rank, target, archive;
        std::getline(fields, rank, '\t');
        std::getline(fields, target, '\t');
        std::getline(fields, archive);
        if (target == "ombri_foundation" || target == "ombri_application") {
            ASSERT_TRUE(fs::exists(archive)) << archive;
        }
        if (!fs::exists(archive))
            continue;
        if (target == "ombri_foundation") {
            const fs::path copy = work.path() / "libombri_foundation.a";
            fs::copy_file(archive, copy);
            const ScriptRun added = run("ar r " + quoted(copy.string()) + " " + quoted((work.path() / "planted.o").string()));
            ASSERT_EQ(added.status, 0) << added.output;
            archive = copy.string();
        }
        listed += rank + "\t" + target + "\t" + archive + "\n";
    }
    fs::create_directories(work.path() / "build");
    write(work.path() / "build/ombri_layers.txt", listed);
    const std::string script = "bash " + quoted((source_dir() / "scripts/check-layers").string()) + " " +
                               quoted(source_dir().string()) + " ";

    const ScriptRun real = run(script + quoted(binary_dir().string()));
    EXPECT_EQ(real.status, 0) << real.output;
    const ScriptRun planted = run(script + quoted((work.path() / "build").string()));
    EXPECT_NE(planted.status, 0);
    EXPECT_NE(planted.output.find("ombri_foundation (rank 1) needs ombri::build_platform_name"), std::string::npos)
        << planted.output;
}

// A project of two targets of the layers (and what a case plants), configured on the tree's own
// rules of cmake/layers.cmake.
struct LinkCase {
    const char* name;
    const char* planted;
    const char* message;
};

const LinkCase k_link_cases[] = {
    {"UpperTarget", "target_link_libraries(ombri_foundation PUBLIC ombri_application)",
     "ombri_foundation (rank 1) links ombri_application of the higher rank 3"},
    {"ImportedTargetWrappingTheArchive",
     "add_library(wrapped STATIC IMPORTED)\n"
     "set_target_properties(wrapped PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/libombri_application.a)\n"
     "target_link_libraries(ombri_foundation PUBLIC wrapped)",
     "ombri_foundation (rank 1) links ${CMAKE_BINARY_DIR}/libombri_application.a"},
    {"RawFlags", "target_link_libraries(ombri_foundation PUBLIC -L${CMAKE_BINARY_DIR} -lombri_application)",
     "ombri_foundation (rank 1) links -lombri_application"},
    {"LibraryInATestsFolderBetween",
     "file(WRITE ${CMAKE_BINARY_DIR}/src/storage/tests/helper.cc \"\")\n"
     "add_library(helper STATIC ${CMAKE_BINARY_DIR}/src/storage/tests/helper.cc)\n"
     "target_link_libraries(helper PUBLIC ombri_application)\n"
     "target_link_libraries(ombri_foundation PUBLIC helper)",
     "ombri_foundation (rank 1) links ombri_application of the higher rank 3"},
};

ScriptRun configure(const fs::path& work, const std::string& planted)
{
    const std::string root = source_dir().string();
    write(work / "project/CMakeLists.txt",
          "cmake_minimum_required(VERSION 3.25)\nproject(planted LANGUAGES C)\n"
          "include(" + root + "/cmake/layers.cmake)\nombri_read_layers(" + root + "/src/layers.txt)\n"
          "file(WRITE ${CMAKE_BINARY_DIR}/empty.c \"\")\n"
          "add_library(ombri_foundation STATIC ${CMAKE_BINARY_DIR}/empty.c)\n"
          "add_library(ombri_application STATIC ${CMAKE_BINARY_DIR}/empty.c)\n"
          "ombri_layer(ombri_foundation foundation)\nombri_layer(ombri_application application)\n"
          "target_link_libraries(ombri_application PUBLIC ombri_foundation)\n" +
              planted + "\nombri_hold_layers(${CMAKE_BINARY_DIR}/ombri_layers.txt)\n");
    return run("cmake -S " + quoted((work / "project").string()) + " -B " + quoted((work / "build").string()));
}

class LinkCases : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkCases, TheConfigureStepRefusesTheLinkUp)
{
    const LinkCase& c = GetParam();
    test::TempDir work;
    const ScriptRun planted = configure(work.path(), c.planted);
    EXPECT_NE(planted.status, 0);
    std::string message = c.message;
    const std::string build = (work.path() / "build").string();
    for (auto at = message.find("${CMAKE_BINARY_DIR}"); at != std::string::npos; at = message.find("${CMAKE_BINARY_DIR}"))
        message.replace(at, std::string("${CMAKE_BINARY_DIR}").size(), build);
    // CMake wraps its messages; the words are compared without the line breaks.
    std::string output;
    for (char ch : planted.output)
        if (ch != '\n')
            output += ch;
    std::string spaced;
    for (std::size_t i = 0; i < output.size(); ++i)
        if (!(output[i] == ' ' && i + 1 < output.size() && output[i + 1] == ' '))
            spaced += output[i];
    EXPECT_NE(spaced.find(message), std::string::npos) << planted.output;
}

INSTANTIATE_TEST_SUITE_P(PlantedLinks, LinkCases, testing::ValuesIn(k_link_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckLayers, TheProjectWithoutAPlantConfigures)
{
    test::TempDir work;
    const ScriptRun plain = configure(work.path(), "");
    EXPECT_EQ(plain.status, 0) << plain.output;
}

// What the compiler cannot see: a header that does not open with its layer's check, a folder
// of src/ that no layer names, areas that include each other round a circle.
struct TreeCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    const char* message;
};

const TreeCase k_tree_cases[] = {
    {"HeaderWithoutItsCheck", {{"src/storage/plain.hpp", "#pragma once\n#include <string>\n"}},
     "src/storage/plain.hpp: opens with \"<none>\""},
    {"HeaderWithAnotherLayersCheck", {{"src/commands/low.hpp", "#pragma once\n#include \"layer/foundation.hpp\"\n"}},
     "src/commands/low.hpp: opens with \"layer/foundation.hpp\""},
    {"FolderNoLayerNames", {{"src/relay/forward.cpp", "int relay() { return 1; }\n"}},
     "src/relay: the area relay is in no layer of src/layers.txt"},
    {"Circle",
     {{"src/storage/a.hpp", "#pragma once\n#include \"layer/foundation.hpp\"\n#include \"logs/b.hpp\"\n"},
      {"src/logs/b.hpp", "#pragma once\n#include \"layer/foundation.hpp\"\n#include \"storage/a.hpp\"\n"}},
     "areas include each other round a circle"},
};

class TreeCases : public testing::TestWithParam<TreeCase> {};

TEST_P(TreeCases, TheScriptRefusesTheTree)
{
    const TreeCase& c = GetParam();
    test::TempDir work;
    write(work.path() / "src/layers.txt", "foundation: common logs storage\ndomain: quillet\napplication: commands\n");
    write(work.path() / "src/storage/store.hpp", "#pragma once\n#include \"layer/foundation.hpp\"\n");
    write(work.path() / "src/commands/run.hpp", "#pragma once\n#include \"layer/application.hpp\"\n#include \"storage/store.hpp\"\n");
    const std::string script = "bash " + quoted((source_dir() / "scripts/check-layers").string()) + " " +
                               quoted(work.path().string()) + " " + quoted((work.path() / "build").string());
    const ScriptRun plain = run(script);
    EXPECT_EQ(plain.status, 0) << plain.output;
    for (const auto& [path, text] : c.files)
        write(work.path() / path, text);
    const ScriptRun planted = run(script);
    EXPECT_NE(planted.status, 0);
    std::string message = c.message;
    if (const auto at = message.find("\"<none>\""); at != std::string::npos)
        message.replace(at, 8, "no include");
    EXPECT_NE(planted.output.find(message), std::string::npos) << planted.output;
}

INSTANTIATE_TEST_SUITE_P(PlantedTrees, TreeCases, testing::ValuesIn(k_tree_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombri
