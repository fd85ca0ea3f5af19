// The user's private temporary places: the runtime directory when the session gives one, then
// the cache directory.
#include <gtest/gtest.h>

#include <string>

#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"

namespace ombri::test {
namespace {

TEST(UserPrivateTempDirs, RuntimeDirectoryFirstWhenItIsAnAbsolutePath)
{
    struct Case {
        const char* runtime;
        bool used;
    } cases[] = {{"/run/user/4242", true}, {"relative/runtime", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        const auto dirs = platform::user_private_temp_dirs();
        ASSERT_EQ(dirs.size(), c.used ? 2u : 1u);
        if (c.used) {
            EXPECT_EQ(dirs.front(), c.runtime);
        }
        EXPECT_TRUE(dirs.back().is_absolute()) << dirs.back();
        EXPECT_NE(dirs.back(), std::filesystem::path(c.runtime));
    }
}

}  // namespace
}  // namespace ombri::test
