#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cert/cert_files_fixture.hpp"
#include "cert/files.hpp"
#include "common/utf8.hpp"
#include "support/cert_files.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using namespace cert_test;

// --- directory naming --------------------------------------------------------------------

struct DirCase {
    const char* domain;
    AcmeDirectory directory;
    const char* name;
};

TEST(CertDirForDomain, NameFromTheMainDomain)
{
    const fs::path base = "/data/certs";
    const DirCase cases[] = {
        {"example.com", AcmeDirectory::production, "example.com"},
        {"*.example.com", AcmeDirectory::production, "_.example.com"},
        {"Example.COM", AcmeDirectory::production, "Example.COM"},
        {"a*b.example.com", AcmeDirectory::production, "a_b.example.com"},
        {"example.com", AcmeDirectory::staging, "example.com@staging"},
        {"*.example.com", AcmeDirectory::staging, "_.example.com@staging"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        auto dir = cert_dir_for_domain(base, c.domain, c.directory);
        ASSERT_TRUE(dir) << dir.error().to_text();
        EXPECT_EQ(*dir, base / c.name);
    }
}

// A name as long as the rules take (253 bytes) has a staging folder "<name>@staging" of 261
// bytes, more than a file name may have: it gets a shorter one, its own, with room for the marks
// a change adds. A name whose folder fits keeps the name it always had.
TEST(CertDirForDomain, ANameTooLongForItsFolderGetsAShorterOneOfItsOwn)
{
    const fs::path base = "/data/certs";
    const std::string labels = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".";
    const std::string longest = labels + std::string(61, 'd');
    const std::string other = labels + std::string(60, 'd') + "e";
    ASSERT_EQ(longest.size(), 253u);
    auto production = cert_dir_for_domain(base, longest, AcmeDirectory::production);
    ASSERT_TRUE(production) << production.error().to_text();
    EXPECT_EQ(*production, base / longest);
    const std::string fits = std::string(243, 'f') + ".com";  // "@staging" makes 255 bytes
    auto fitting = cert_dir_for_domain(base, fits, AcmeDirectory::staging);
    ASSERT_TRUE(fitting) << fitting.error().to_text();
    EXPECT_EQ(*fitting, base / (fits + "@staging"));

    std::set<std::string> names;
    for (const std::string& domain : {longest, other, "*." + longest.substr(2)}) {
        SCOPED_TRACE(domain);
        auto dir = cert_dir_for_domain(base, domain, AcmeDirectory::staging);
        ASSERT_TRUE(dir) << dir.error().to_text();
        const std::string name = dir->filename().string();
        EXPECT_EQ(dir->parent_path(), base);
        EXPECT_LE(name.size() + std::string_view("@deleting").size(), 255u) << name;
        EXPECT_TRUE(name.ends_with("@staging")) << name;
        EXPECT_TRUE(cert_dir_named(base, name)) << name;
        // The same name every time, and no other name's.
        EXPECT_EQ(*cert_dir_for_domain(base, domain, AcmeDirectory::staging), *dir);
        EXPECT_TRUE(names.insert(name).second) << name;
    }
}

// Names from rows and backups reach the folder code; none of these may point anywhere but one
// folder inside certs, and removing one must touch nothing.
TEST(CertDirForDomain, RefusesEveryNameThatIsNotOnePlainFolder)
{
    const std::string too_long = std::string(252, 'a') + ".com";
    const std::string_view with_nul("a\0b.com", 7);
    const std::string_view names[] = {
        "", ".", "..", "../x", "..@staging", "@staging", "/", "/etc", "/tmp/x", "a/b", "a\\b", "C:x",
        "a..b", ".a", "a.", "ex ample.com", "a\nb.com", "caf\xc3\xa9.com", "a@b", "a@staging@staging",
        with_nul, too_long,
    };
    TempDir dir;
    const fs::path certs = dir / "certs";
    fs::create_directories(certs / "kept.example.com");
    test::write_file(dir / "ssl_cert.db", "database");
    for (std::string_view name : names) {
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        auto named = cert_dir_named(certs, name);
        ASSERT_FALSE(named) << named->string();
        EXPECT_EQ(named.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(named.error().message(), "证书目录名无效");
        EXPECT_TRUE(named.error().detail());
        for (AcmeDirectory directory : {AcmeDirectory::production, AcmeDirectory::staging}) {
            EXPECT_FALSE(cert_dir_for_domain(certs, name, directory));
            auto set_aside = set_cert_dir_aside(certs, name, directory);
            ASSERT_FALSE(set_aside);
            EXPECT_EQ(set_aside.error().message(), "证书目录名无效");
            auto staged = stage_cert_files(certs, name, directory, "c", "k", "");
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error().message(), "证书目录名无效");
        }
    }
    EXPECT_EQ(test::read_file(dir / "ssl_cert.db"), "database");
    EXPECT_TRUE(fs::is_directory(certs / "kept.example.com"));
    EXPECT_EQ(std::distance(fs::directory_iterator(certs), fs::directory_iterator()), 1);
}

TEST(CertDirNamed, TakesTheFolderFormOfEveryValidName)
{
    const fs::path base = "/data/certs";
    const std::string longest = std::string(251, 'a') + ".com";
    const std::string_view names[] = {"example.com",           "_.example.com", "example.com@staging",
                                      "_.example.com@staging", "xn--bcher-kva.example", "a-b_c.d9", longest};
    for (std::string_view name : names) {
        SCOPED_TRACE(std::string(name));
        auto dir = cert_dir_named(base, name);
        ASSERT_TRUE(dir) << dir.error().to_text();
        EXPECT_EQ(*dir, base / std::string(name));
        EXPECT_EQ(dir->parent_path(), base);
    }
}

// A name with a mark after it that no longer fits in a file name is cut between two characters
// and told apart from every other name of its beginning by its digest.
TEST(MarkedFileName, FitsInAFileNameAndKeepsLongNamesApart)
{
    const std::string mark = "..import-new";
    std::string wide = "a";
    for (int i = 0; i < 83; ++i)
        wide += "证";
    const std::string names[] = {std::string(243, 'f'), std::string(244, 'f'), std::string(255, 'f'), wide,
                                 wide + "x"};
    std::set<std::string> marked;
    for (const auto& name : names) {
        SCOPED_TRACE(name.size());
        const std::string made = marked_file_name(name, mark);
        EXPECT_TRUE(made.ends_with(mark));
        EXPECT_LE(made.size(), 255u);
        EXPECT_TRUE(utf8::is_valid(made));
        if (name.size() + mark.size() <= 255) {
            EXPECT_EQ(made, name + mark);
        } else {
            EXPECT_NE(made.find('@'), std::string::npos);
            EXPECT_TRUE(name.starts_with(made.substr(0, made.find('@')))) << made;
        }
        marked.insert(made);
    }
    EXPECT_EQ(marked.size(), std::size(names));
}

TEST(AcmeDirectoryOf, ProductionOnlyByItsExactName)
{
    EXPECT_EQ(acme_directory_of("production"), AcmeDirectory::production);
    for (std::string_view other : {"staging", "Staging", "Production", "", "prod", "production "})
        EXPECT_EQ(acme_directory_of(other), AcmeDirectory::staging) << other;
}

}  // namespace
}  // namespace ombri
