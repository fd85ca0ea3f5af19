// scripts/check-layers over small trees: each case a near-copy of one clean tree with one fault.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ombri {
namespace {

using Tree = std::map<std::string, std::string>;

// Two layers: base (b1, b2, and the top-level library lib1) below top (t1).
Tree clean_tree()
{
    return {
        {"src/layers.txt", "# lowest first\nbase: lib1 b1 b2\ntop: t1 main.cpp\n"},
        {"lib1/include/lib1/api.hpp", "#pragma once\n"},
        {"lib1/src/api.cpp", "#include \"lib1/api.hpp\"\n#include \"internal.hpp\"\n"},
        {"lib1/tests/api_test.cpp", "#include \"t1/top.hpp\"\n"},
        {"src/b1/one.hpp", "#pragma once\n#include <string>\n#include \"lib1/api.hpp\"\n"},
        {"src/b2/two.hpp", "#pragma once\n  #  include \"b1/one.hpp\"\n"},
        {"src/b2/two.cpp", "#include \"b2/two.hpp\"\n"},
        {"src/t1/top.hpp", "#pragma once\n#include \"b2/two.hpp\"\n#include \"b1/one.hpp\"\n"},
        {"src/main.cpp", "#include \"t1/top.hpp\"\n"},
    };
}

struct ScriptRun {
    int status = -1;
    std::string output;
};

ScriptRun check_layers(const std::filesystem::path& root)
{
    const char* source = std::getenv("OMBRI_SOURCE_DIR");
    const std::string command =
        "bash '" + std::string(source) + "/scripts/check-layers' '" + root.string() + "' 2>&1";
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

TEST(CheckLayers, FailsOnEveryIncludeAgainstTheLayers)
{
    if (!std::getenv("OMBRI_SOURCE_DIR"))
        GTEST_SKIP() << "OMBRI_SOURCE_DIR is not set";
    struct Case {
        const char* name;
        Tree changes;
        int status;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"the clean tree", {}, 0, {"5 areas in 2 layers"}},
        {"an include of a higher layer", {{"src/b1/up.cpp", "#include \"t1/top.hpp\"\n"}}, 1,
         {"src/b1/up.cpp: includes \"t1/top.hpp\" of the top layer, above its own area b1 (base)"}},
        {"a library below the back end that includes a higher layer", {{"lib1/src/up.cpp", "#include \"t1/top.hpp\"\n"}},
         1, {"lib1/src/up.cpp: includes \"t1/top.hpp\" of the top layer, above its own area lib1 (base)"}},
        {"two areas of one layer round a circle", {{"src/b1/back.cpp", "#include \"b2/two.hpp\"\n"}}, 1,
         {"areas include each other round a circle:", "\n  b1 -> b2 (src/b1/back.cpp: \"b2/two.hpp\")",
          "\n  b2 -> b1 (src/b2/two.hpp: \"b1/one.hpp\")"}},
        {"four areas round a circle",
         {{"src/layers.txt", "base: lib1 b1 b2 b3\ntop: t1 main.cpp\n"},
          {"src/b3/three.hpp", "#include \"b2/two.hpp\"\n"},
          {"lib1/src/around.cpp", "#include \"b3/three.hpp\"\n"}},
         1,
         {"round a circle:", "\n  lib1 -> b3 (lib1/src/around.cpp: \"b3/three.hpp\")", "\n  b3 -> b2 (",
          "\n  b2 -> b1 (", "\n  b1 -> lib1 ("}},
        {"an area that no layer names", {{"src/stray/file.cpp", "int x;\n"}}, 1,
         {"src/stray/file.cpp: the area stray is in no layer of src/layers.txt"}},
        {"an include of a higher layer in angle brackets",
         {{"src/b1/up.cpp", "#include <vector>\n#include <fmt/format.h>\n#include <t1/top.hpp>\n"}}, 1,
         {"src/b1/up.cpp: includes \"t1/top.hpp\" of the top layer, above its own area b1 (base)"}},
        {"libraries outside the tree in angle brackets", {{"src/b1/libs.cpp", "#include <fmt/format.h>\n"}}, 0,
         {"5 areas in 2 layers"}},
        {"an area in two layers", {{"src/layers.txt", "base: lib1 b1 b2\ntop: t1 b1 main.cpp\n"}}, 1,
         {"src/layers.txt: the area b1 is named twice"}},
        {"an include of a folder that is no area", {{"src/t1/odd.cpp", "#include \"nowhere/x.hpp\"\n"}}, 1,
         {"src/t1/odd.cpp: includes \"nowhere/x.hpp\", and nowhere is no area of src/layers.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Tree tree = clean_tree();
        for (const auto& [path, content] : c.changes)
            tree[path] = content;
        for (const auto& [path, content] : tree) {
            std::filesystem::create_directories((dir.path() / path).parent_path());
            test::write_file(dir.path() / path, content);
        }
        const ScriptRun run = check_layers(dir.path());
        EXPECT_EQ(run.status, c.status) << run.output;
        for (const auto& message : c.messages)
            EXPECT_NE(run.output.find(message), std::string::npos) << message << "\n" << run.output;
    }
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
