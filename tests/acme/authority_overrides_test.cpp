/*
 * Checks how three environment variables steer the authority, one table row at a time. A directory
 * URL replaces the production or staging directory but leaves a custom URL alone. A CA file
 * becomes an extra trusted root. A CA-only value of exactly "1" drops the system roots, and only
 * when a CA file is also set.
 */
#include <gtest/gtest.h>

#include <string>

#include "acme/authority_overrides.hpp"
#include "support/scoped_env.hpp"

namespace ombri {
namespace {

using quillet::DirectoryChoice;

TEST(AuthorityOverrides, TheEnvironmentNamesTheTestAuthority)
{
    // The first five fields are the inputs; the last three are the expected URL and trust.
    struct Case {
        const char* name;
        std::string directory_url, ca_file, ca_only;
        DirectoryChoice choice;
        std::string url;
        std::string extra_ca_file;
        bool system_roots;
    };
    const std::string loopback = "https://127.0.0.1:14000/dir";
    const Case cases[] = {
        {"nothing set", "", "", "", DirectoryChoice::production(), quillet::kProductionDirectoryUrl, "", true},
        {"staging stays staging", "", "", "", DirectoryChoice::staging(), quillet::kStagingDirectoryUrl, "", true},
        {"production replaced", loopback, "", "", DirectoryChoice::production(), loopback, "", true},
        {"staging replaced", loopback, "", "", DirectoryChoice::staging(), loopback, "", true},
        {"a URL of its own kept", loopback, "", "", DirectoryChoice::custom("https://ca.test/d"), "https://ca.test/d", "",
         true},
        {"a further root", loopback, "/tmp/root.pem", "", DirectoryChoice::staging(), loopback, "/tmp/root.pem", true},
        {"that root alone", loopback, "/tmp/root.pem", "1", DirectoryChoice::staging(), loopback, "/tmp/root.pem",
         false},
        {"alone only as 1", loopback, "/tmp/root.pem", "yes", DirectoryChoice::staging(), loopback, "/tmp/root.pem",
         true},
        {"alone without a root", "", "", "1", DirectoryChoice::staging(), quillet::kStagingDirectoryUrl, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ScopedEnv guards end at each iteration, so no row sees another row's variables.
        test::ScopedEnv directory("OMBRI_ACME_DIRECTORY_URL", c.directory_url);
        test::ScopedEnv root("OMBRI_ACME_CA_FILE", c.ca_file);
        test::ScopedEnv only("OMBRI_ACME_CA_ONLY", c.ca_only);
        // The override is applied to the choice first, and only then resolved to a URL.
        EXPECT_EQ(quillet::directory_url(with_directory_override(c.choice)), c.url);
        const quillet::Trust trust = authority_trust();
        EXPECT_EQ(trust.extra_ca_file, c.extra_ca_file);
        EXPECT_EQ(trust.system_roots, c.system_roots);
    }
}

}  // namespace
}  // namespace ombri
