/*
 * Checks how user_config_dir and user_data_dir resolve. An absolute XDG variable is returned as it
 * is; otherwise an absolute HOME gives .config or .local/share under it; otherwise there is no
 * directory. The fixture saves HOME and both XDG variables before each test and puts them back
 * after, unsetting any that were unset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_folders.hpp"

namespace ombri::platform {
namespace {

// The three variables the base directories read, put back as they were after each test.
class XdgBaseDirs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Values are stored in k_names order, and an unset variable becomes nullopt so TearDown
        // can unset it rather than set it empty.
        for (const char* name : k_names) {
            const char* value = std::getenv(name);
            m_saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override
    {
        // m_saved[i] pairs with k_names[i] because SetUp pushed one entry per name in that same
        // order.
        for (std::size_t i = 0; i < std::size(k_names); ++i)
            set(k_names[i], m_saved[i] ? m_saved[i]->c_str() : nullptr);
    }
    // nullptr unsets the variable; an empty string leaves it set but empty, and the cases expect
    // that to count as no value.
    static void set(const char* name, const char* value)
    {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }

    static constexpr const char* k_names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
    std::vector<std::optional<std::string>> m_saved;
};

struct BaseCase {
    // A relative or empty HOME yields no directory at all, as the last two cases show.
    const char* home;  // nullptr: unset
    const char* xdg;   // the XDG variable of the directory; nullptr: unset
    std::optional<std::string> config;
    std::optional<std::string> data;
};

TEST_F(XdgBaseDirs, AbsoluteVariableThenAbsoluteHomeElseNone)
{
    // Both XDG variables get the same value, so "/x" is expected for config and data alike.
    const BaseCase cases[] = {
        {"/home/u", "/x", "/x", "/x"},
        {"/home/u", nullptr, "/home/u/.config", "/home/u/.local/share"},
        {"/home/u", "", "/home/u/.config", "/home/u/.local/share"},
        {"/home/u", "relative/x", "/home/u/.config", "/home/u/.local/share"},
        {nullptr, "/x", "/x", "/x"},
        {nullptr, nullptr, std::nullopt, std::nullopt},
        {"", nullptr, std::nullopt, std::nullopt},
        {"home/u", nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " / " + (c.xdg ? c.xdg : "(unset)"));
        set("HOME", c.home);
        set("XDG_CONFIG_HOME", c.xdg);
        set("XDG_DATA_HOME", c.xdg);
        // The expected string is wrapped as an optional path, so the comparison is between paths,
        // not strings.
        EXPECT_EQ(user_config_dir(), c.config ? std::optional<std::filesystem::path>(*c.config) : std::nullopt);
        EXPECT_EQ(user_data_dir(), c.data ? std::optional<std::filesystem::path>(*c.data) : std::nullopt);
    }
}

}  // namespace
}  // namespace ombri::platform
