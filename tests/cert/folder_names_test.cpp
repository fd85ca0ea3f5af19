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

#include "acme/domain.hpp"
#include "cert/cert_files_fixture.hpp"
#include "cert/files.hpp"
#include "common/utf8.hpp"
#include "lib/startup_recovery.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "support/cert_files.hpp"
#include "support/fake_data_protection.hpp"
#include "support/long_names.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TestKeyType;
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

// Earlier releases shortened a long staging name's folder with a dot before its digest: that is
// the staging folder of a shorter valid name too, so the two certificates shared one folder.
// Today's shortened name has an "@" there, which no name holds: the two keep apart, each
// certificate's files in its own folder.
TEST(CertDirForDomain, ALongNamesFolderIsNeverAShorterNamesOwn)
{
    TempDir dir;
    const std::string longest = test::name_of_length(253);
    const auto earlier = earlier_folder_name(longest, AcmeDirectory::staging);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(earlier->ends_with("@staging"));
    const std::string shorter = earlier->substr(0, earlier->size() - std::string_view("@staging").size());
    ASSERT_TRUE(validate_domain(shorter)) << shorter;
    EXPECT_EQ(cert_dir_for_domain(dir.path(), shorter, AcmeDirectory::staging)->filename(), *earlier);
    EXPECT_FALSE(earlier_folder_name(shorter, AcmeDirectory::staging));
    EXPECT_FALSE(earlier_folder_name(longest, AcmeDirectory::production));

    std::map<std::string, test::TestChain> chains;
    for (const std::string& domain : {longest, shorter}) {
        chains.emplace(domain, test::make_test_chain(1, TestKeyType::ec_p384));
        auto staged = stage_cert_files(dir.path(), domain, AcmeDirectory::staging, chains.at(domain).chain_pem,
                                       chains.at(domain).leaf_key_pem, "2027-01-01T00:00:00+00:00");
        ASSERT_TRUE(staged) << staged.error().to_text() << staged.error().detail().value_or("");
        ASSERT_TRUE(put_staged_cert_files_in_place(*staged));
        finish_cert_files(*staged);
    }
    const fs::path long_folder = *cert_dir_for_domain(dir.path(), longest, AcmeDirectory::staging);
    const fs::path short_folder = *cert_dir_for_domain(dir.path(), shorter, AcmeDirectory::staging);
    EXPECT_NE(long_folder, short_folder);
    EXPECT_TRUE(cert_dir_named(dir.path(), long_folder.filename().string()));
    // No row's or backup's name reaches that folder as its own: the "@" is no name's.
    const std::string as_name = long_folder.filename().string();
    EXPECT_FALSE(cert_dir_for_domain(dir.path(), as_name.substr(0, as_name.size() - 8), AcmeDirectory::staging));
    EXPECT_FALSE(cert_dir_for_domain(dir.path(), as_name.substr(0, as_name.size() - 8), AcmeDirectory::production));
    EXPECT_EQ(test::read_file(long_folder / "fullchain.pem"), chains.at(longest).chain_pem);
    EXPECT_EQ(test::read_file(short_folder / "fullchain.pem"), chains.at(shorter).chain_pem);
}

// A folder that an earlier release made under its shortened name, or set aside under it for a
// deletion cut off, is found under today's name from the next start on; one whose earlier name is
// the own folder of another certificate's row stays that certificate's.
TEST(CertDirForDomain, FoldersEarlierReleasesShortenedAreFoundAfterTheStart)
{
    TempDir dir;
    const std::string kept = test::name_of_length(253, 'k');
    const std::string deleting = test::name_of_length(253, 'd');
    const std::string shared = test::name_of_length(253, 's');
    const std::string shared_earlier = *earlier_folder_name(shared, AcmeDirectory::staging);
    const std::string owner = shared_earlier.substr(0, shared_earlier.size() - std::string_view("@staging").size());
    const auto add_row = [](AppState& state, const std::string& domain) {
        CertificateRecord r;
        r.domain = domain;
        r.challenge_type = "http01";
        r.directory = "staging";
        r.issued_at = "2026-10-01T00:00:00+00:00";
        r.expires_at = "2026-12-30T00:00:00+00:00";
        auto db = state.db()->lock();
        ASSERT_TRUE(insert_certificate_record(*db, r));
    };
    {
        auto state = open_app_state(dir.path(), "linux", false, std::make_shared<test::FakeDataProtection>());
        ASSERT_TRUE(state);
        for (const std::string& domain : {kept, deleting, shared, owner})
            add_row(**state, domain);
    }
    const fs::path certs = dir / "certs";
    const auto earlier_dir = [&](const std::string& domain) {
        return certs / *earlier_folder_name(domain, AcmeDirectory::staging);
    };
    const auto today = [&](const std::string& domain) {
        return *cert_dir_for_domain(certs, domain, AcmeDirectory::staging);
    };
    fs::create_directories(earlier_dir(kept));
    test::write_file(earlier_dir(kept) / "fullchain.pem", "KEPT");
    fs::create_directories(earlier_dir(deleting).string() + "@deleting");
    test::write_file(earlier_dir(deleting).string() + "@deleting/fullchain.pem", "SET ASIDE");
    fs::create_directories(earlier_dir(shared));
    test::write_file(earlier_dir(shared) / "fullchain.pem", "OWNER'S");

    auto state = open_app_state(dir.path(), "linux", false, std::make_shared<test::FakeDataProtection>());
    ASSERT_TRUE(state);
    EXPECT_EQ(test::read_file(today(kept) / "fullchain.pem"), "KEPT");
    EXPECT_FALSE(fs::exists(earlier_dir(kept)));
    // Given back by the start, its row still being there.
    EXPECT_EQ(test::read_file(today(deleting) / "fullchain.pem"), "SET ASIDE");
    EXPECT_FALSE(fs::exists(earlier_dir(deleting).string() + "@deleting"));
    EXPECT_EQ(test::read_file(today(owner) / "fullchain.pem"), "OWNER'S");
    EXPECT_FALSE(fs::exists(today(shared)));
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
        // The form of a shortened name without the staging suffix, which only a set-aside name has.
        "a.test@0123456789abcdef0123456789abcdef", "a.test@0123456789ABCDEF0123456789ABCDEF@staging",
        "a.test@0123456789abcdef@staging",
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
            EXPECT_EQ(set_aside.error().error.message(), "证书目录名无效");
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
                                      "_.example.com@staging", "xn--bcher-kva.example", "a-b_c.d9", longest,
                                      "a.tes@0123456789abcdef0123456789abcdef@staging"};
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
