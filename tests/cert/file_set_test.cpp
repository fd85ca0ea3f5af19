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
#include "support/cert_files.hpp"
#include "support/file_access.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::access_list_reading_for;
using test::give_access_list;
using test::Ownership;
using test::ownership_of;
using test::TempDir;
using test::TestKeyType;
using namespace cert_test;

// --- the set of PEM files, written the way an issuance writes them -------------------------

// A staging certificate of a name as long as the rules take is issued and renewed in its folder
// like any other: every temporary of the change fits beside it.
TEST(CertFileSet, ALongestStagingNameIsIssuedAndRenewed)
{
    TempDir dir;
    const std::string domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(61, 'd');
    ASSERT_EQ(domain.size(), 253u);
    const fs::path folder = *cert_dir_for_domain(dir.path(), domain, AcmeDirectory::staging);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "issue" : "renewal");
        const auto chain = test::make_test_chain(2, TestKeyType::ec_p384);
        auto staged = stage_cert_files(dir.path(), domain, AcmeDirectory::staging, chain.chain_pem, chain.leaf_key_pem,
                                       "2027-01-01T00:00:00+00:00");
        ASSERT_TRUE(staged) << staged.error().to_text() << staged.error().detail().value_or("");
        auto pfx = build_cert_pfx(chain.chain_pem, chain.leaf_key_pem, k_password);
        ASSERT_TRUE(pfx && stage_cert_pfx(*staged, *pfx));
        ASSERT_TRUE(stage_cert_readme(*staged, domain, k_password, PfxWritten::yes));
        auto placed = put_staged_cert_files_in_place(*staged);
        ASSERT_TRUE(placed) << placed.error().to_text() << placed.error().detail().value_or("");
        finish_cert_files(*staged);
        EXPECT_EQ(test::read_file(folder / "fullchain.pem"), chain.chain_pem);
        EXPECT_EQ(test::read_file(folder / "privkey.pem"), chain.leaf_key_pem);
        EXPECT_TRUE(temporary_files(folder).empty());
    }
    auto aside = set_cert_dir_aside(dir.path(), domain, AcmeDirectory::staging);
    ASSERT_TRUE(aside) << aside.error().error.to_text() << aside.error().error.detail().value_or("");
    ASSERT_TRUE(aside->has_value());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(remove_cert_dir_set_aside(**aside));
}

TEST(CertFileSet, WritesChainAndKeyAsGiven)
{
    TempDir dir;
    const auto chain = test::make_test_chain(2, TestKeyType::rsa2048);
    auto paths = place(dir.path(), "*.example.com", chain.chain_pem, chain.leaf_key_pem);
    ASSERT_TRUE(paths) << paths.error().to_text();
    EXPECT_EQ(paths->chain, dir / "_.example.com" / "fullchain.pem");
    EXPECT_EQ(paths->key, dir / "_.example.com" / "privkey.pem");
    EXPECT_EQ(test::read_file(paths->chain), chain.chain_pem);
    EXPECT_EQ(test::read_file(paths->key), chain.leaf_key_pem);
    EXPECT_EQ(mode_of(paths->key), 0600u);
    EXPECT_TRUE(temporary_files(paths->chain.parent_path()).empty());

    // Key read back matches the leaf read back.
    const std::string chain_text = test::read_file(paths->chain);
    const std::string key_text = test::read_file(paths->key);
    BIO* cert_bio = BIO_new_mem_buf(chain_text.data(), static_cast<int>(chain_text.size()));
    BIO* key_bio = BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    X509* leaf = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    ASSERT_TRUE(key && leaf);
    EXPECT_EQ(X509_check_private_key(leaf, key), 1);
    X509_free(leaf);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
}

TEST(CertFileSet, RewriteReplacesBothAndTightensAnOpenKey)
{
    TempDir dir;
    ASSERT_TRUE(place(dir.path(), "example.com", "old chain", "old key"));
    const fs::path key = dir / "example.com" / "privkey.pem";
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // A temporary file left by a crash, world-readable, is replaced by one of its own; the key
    // keeps its mode but for what everyone could read.
    test::write_file(dir / "example.com" / "privkey.pem.tmp", "stale");
    fs::permissions(dir / "example.com" / "privkey.pem.tmp", fs::perms::all);
    auto paths = place(dir.path(), "example.com", "new chain", "new key");
    ASSERT_TRUE(paths) << paths.error().to_text();
    EXPECT_EQ(test::read_file(paths->chain), "new chain");
    EXPECT_EQ(test::read_file(paths->key), "new key");
    EXPECT_EQ(mode_of(paths->key), 0600u);
    EXPECT_TRUE(temporary_files(dir / "example.com").empty());
}

TEST(CertFileSet, StagingAndProductionAreKeptApart)
{
    TempDir dir;
    auto production = place(dir.path(), "*.example.com", "prod chain", "prod key");
    auto staging = place(dir.path(), "*.example.com", "stg chain", "stg key", std::nullopt, AcmeDirectory::staging);
    ASSERT_TRUE(production && staging);
    EXPECT_NE(production->chain.parent_path(), staging->chain.parent_path());
    EXPECT_EQ(test::read_file(production->chain), "prod chain");
    EXPECT_EQ(test::read_file(production->key), "prod key");
    EXPECT_EQ(test::read_file(staging->chain), "stg chain");
}

TEST(CertFileSet, FailedKeyWriteKeepsTheEarlierPairAndNoTemporaryFile)
{
    TempDir dir;
    ASSERT_TRUE(place(dir.path(), "example.com", "old chain", "old key"));
    const std::string big_key(64 * 1024, 'k');
    Result<StagedCertFiles> result = [&] {
        test::FileSizeLimit limit(16 * 1024);
        return stage_cert_files(dir.path(), "example.com", AcmeDirectory::production, "new chain", big_key, "");
    }();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::CertWrite);
    EXPECT_EQ(result.error().message(), "无法写入证书文件");
    EXPECT_TRUE(result.error().detail());
    EXPECT_EQ(test::read_file(dir / "example.com" / "fullchain.pem"), "old chain");
    EXPECT_EQ(test::read_file(dir / "example.com" / "privkey.pem"), "old key");
    EXPECT_TRUE(temporary_files(dir / "example.com").empty());
}

TEST(CertFileSet, DirectoryThatCannotBeCreated)
{
    TempDir dir;
    test::write_file(dir / "certs", "a file, not a directory");
    auto result = stage_cert_files(dir / "certs", "example.com", AcmeDirectory::production, "c", "k", "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "无法创建证书目录");
    EXPECT_TRUE(result.error().detail());
}

// A folder as people keep it: a link to where the web server reads, their own notes, a draft,
// a sub-folder, a mode and group of their choosing. A renewal changes the certificate's files
// and nothing else.
TEST(CertFileSet, UpdateInPlaceKeepsTheFolderAndEverythingElseInIt)
{
    TempDir dir;
    const fs::path target = dir / "www" / "tls";
    fs::create_directories(target / "sub");
    test::write_file(target / "fullchain.pem", "old chain");
    test::write_file(target / "privkey.pem", "old key");
    test::write_file(target / "cert.pfx", "old pfx");
    test::write_file(target / "notes.txt", "renewed by ombri");
    test::write_file(target / "draft.tmp", "half a thought");
    test::write_file(target / "sub" / "custom-chain.pem", "mine");
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const fs::path certs = dir / "certs";
    fs::create_directories(certs);
    fs::create_directory_symlink(target, certs / "example.com");

    const auto chain = test::make_test_chain(2, TestKeyType::ec_p384, "example.com");
    auto paths = place(certs, "example.com", chain.chain_pem, chain.leaf_key_pem, std::string_view(k_password));
    ASSERT_TRUE(paths) << paths.error().to_text() << paths.error().detail().value_or("");

    EXPECT_TRUE(fs::is_symlink(certs / "example.com"));
    EXPECT_EQ(fs::read_symlink(certs / "example.com"), target);
    EXPECT_EQ(test::read_file(target / "fullchain.pem"), chain.chain_pem);
    EXPECT_EQ(test::read_file(target / "privkey.pem"), chain.leaf_key_pem);
    EXPECT_TRUE(read_pkcs12(target / "cert.pfx"));
    EXPECT_EQ(test::read_file(target / "notes.txt"), "renewed by ombri");
    EXPECT_EQ(test::read_file(target / "draft.tmp"), "half a thought");
    EXPECT_EQ(test::read_file(target / "sub" / "custom-chain.pem"), "mine");
    EXPECT_EQ(mode_of(target), 0750u);
    EXPECT_EQ(temporary_files(target), std::vector<std::string>{"draft.tmp"});
}

// The earlier set of a folder, as a renewal finds it.
struct EarlierSet {
    test::TestChain chain = test::make_test_chain(1, TestKeyType::ec_p384, "example.com");
    std::string pfx;
    std::string readme;
};

EarlierSet place_earlier_set(const fs::path& certs)
{
    EarlierSet set;
    place_whole_set(certs, "example.com", set.chain);
    const fs::path folder = certs / "example.com";
    test::write_file(folder / "notes.txt", "mine");
    set.pfx = test::read_file(folder / "cert.pfx");
    set.readme = test::read_file(folder / fs::u8path("证书说明.txt"));
    return set;
}

void expect_earlier_set(const fs::path& folder, const EarlierSet& set)
{
    EXPECT_EQ(test::read_file(folder / "fullchain.pem"), set.chain.chain_pem);
    EXPECT_EQ(test::read_file(folder / "privkey.pem"), set.chain.leaf_key_pem);
    EXPECT_EQ(test::read_file(folder / "cert.pfx"), set.pfx);
    EXPECT_EQ(test::read_file(folder / fs::u8path("证书说明.txt")), set.readme);
    EXPECT_EQ(test::read_file(folder / "notes.txt"), "mine");
    EXPECT_EQ(temporary_files(folder), std::vector<std::string>{});
}

// A new whole set with cert.pfx and the readme, staged in the folder.
StagedCertFiles stage_new_set(const fs::path& certs, const test::TestChain& chain)
{
    return stage_whole_set(certs, "example.com", chain);
}

// A file of the set that cannot be moved over its earlier one (a mount point, an immutable
// file, a full disk) fails the change with the file's own text, and the earlier set is whole
// again; a first issue leaves no folder.
TEST(CertFileSet, AFileThatCannotBeMovedLeavesTheEarlierSet)
{
    struct Case {
        const char* file;
        CertStep step;
        const char* message;
        bool earlier;
    };
    const Case cases[] = {
        {"fullchain.pem.tmp", CertStep::journaled, "无法保存证书文件", true},
        {"privkey.pem.tmp", CertStep::half_swapped, "无法保存私钥文件", true},
        {"cert.pfx.tmp", CertStep::half_swapped, "无法保存 PFX 文件", true},
        {"证书说明.txt.tmp", CertStep::half_swapped, "无法保存说明文件", true},
        {"privkey.pem.tmp", CertStep::half_swapped, "无法保存私钥文件", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.earlier ? "" : ", first issue"));
        TempDir dir;
        const fs::path certs = dir / "certs";
        const fs::path folder = certs / "example.com";
        std::optional<EarlierSet> earlier;
        if (c.earlier)
            earlier = place_earlier_set(certs);
        const auto chain = test::make_test_chain(2, TestKeyType::ec_p384, "example.com");
        const StagedCertFiles staged = stage_new_set(certs, chain);
        auto saved = set_cert_step_hook([&](CertStep reached) {
            if (reached == c.step)
                fs::remove(folder / fs::u8path(c.file));
        });
        auto placed = put_staged_cert_files_in_place(staged);
        set_cert_step_hook(std::move(saved));
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(placed.error().message(), c.message);
        EXPECT_TRUE(placed.error().detail());
        drop_staged_cert_files(staged);
        if (earlier) {
            expect_earlier_set(folder, *earlier);
        } else {
            EXPECT_FALSE(fs::exists(folder));
        }
    }
}

// The row's write decides: once it is made the new set stays; when it fails the earlier set
// goes back. Without a new cert.pfx the earlier one, which holds the earlier leaf, goes with its
// set, and comes back with it.
TEST(CertFileSet, TheRowDecidesWhichSetStays)
{
    for (bool with_pfx : {true, false}) {
        for (bool row_written : {true, false}) {
            SCOPED_TRACE(fmt::format("pfx {}, row {}", with_pfx, row_written));
            TempDir dir;
            const fs::path certs = dir / "certs";
            const fs::path folder = certs / "example.com";
            const EarlierSet earlier = place_earlier_set(certs);
            const auto chain = test::make_test_chain(2, TestKeyType::ec_p384, "example.com");
            auto staged = stage_cert_files(certs, "example.com", AcmeDirectory::production, chain.chain_pem,
                                           chain.leaf_key_pem, "2027-01-01T00:00:00+00:00");
            ASSERT_TRUE(staged);
            if (with_pfx) {
                auto pfx = build_cert_pfx(chain.chain_pem, chain.leaf_key_pem, k_password);
                ASSERT_TRUE(pfx && stage_cert_pfx(*staged, *pfx));
            }
            ASSERT_TRUE(put_staged_cert_files_in_place(*staged));
            EXPECT_EQ(test::read_file(folder / "fullchain.pem"), chain.chain_pem);
            if (!row_written) {
                undo_cert_files(*staged);
                expect_earlier_set(folder, earlier);
                continue;
            }
            finish_cert_files(*staged);
            EXPECT_EQ(test::read_file(folder / "privkey.pem"), chain.leaf_key_pem);
            EXPECT_EQ(fs::exists(folder / "cert.pfx"), with_pfx);
            if (with_pfx) {
                EXPECT_NE(test::read_file(folder / "cert.pfx"), earlier.pfx);
            }
            // The readme was not renewed: the earlier one stays.
            EXPECT_EQ(test::read_file(folder / fs::u8path("证书说明.txt")), earlier.readme);
            EXPECT_EQ(test::read_file(folder / "notes.txt"), "mine");
            EXPECT_TRUE(temporary_files(folder).empty());
        }
    }
}

// --- what the folder's other users see: links, modes, owners and access lists ---------------

// A link planted under one of the program's own names (in a folder that others can write) is
// never written through: every temporary and kept copy is made afresh, and the set's names end
// as files of their own.
TEST(CertFileSet, NothingIsWrittenThroughAPlantedLink)
{
    const char* planted[] = {"fullchain.pem.tmp",     "privkey.pem.tmp",     "cert.pfx.tmp",
                             "证书说明.txt.tmp",      "fullchain.pem.old.tmp", "privkey.pem.old.tmp",
                             "cert.pfx.old.tmp"};
    for (const char* name : planted) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path certs = dir / "certs";
        const fs::path folder = certs / "example.com";
        place_earlier_set(certs);
        test::write_file(dir / "victim", "not the program's");
        fs::create_symlink(dir / "victim", folder / fs::u8path(name));
        const auto chain = test::make_test_chain(2, TestKeyType::ec_p384, "example.com");
        place_whole_set(certs, "example.com", chain);
        EXPECT_EQ(test::read_file(dir / "victim"), "not the program's");
        for (const char* file : {"fullchain.pem", "privkey.pem", "cert.pfx", "证书说明.txt"})
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / fs::u8path(file)))) << file;
        EXPECT_EQ(test::read_file(folder / "privkey.pem"), chain.leaf_key_pem);
        EXPECT_TRUE(temporary_files(folder).empty());
    }
}

// A temporary swapped for a link after it was written is never moved into the set: the change
// fails and the earlier set is whole again. A journal name taken by a link stops the change
// before anything is moved.
TEST(CertFileSet, ALinkInPlaceOfAProgramsFileStopsTheChange)
{
    struct Case {
        const char* name;
        CertStep step;
        const char* message;
    };
    const Case cases[] = {
        {"privkey.pem.tmp", CertStep::half_swapped, "无法保存私钥文件"},
        {"fullchain.pem.tmp", CertStep::journaled, "无法保存证书文件"},
        {"cert-update.journal.tmp", CertStep::staged, "证书文件的上次更新尚未完成"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path certs = dir / "certs";
        const fs::path folder = certs / "example.com";
        const EarlierSet earlier = place_earlier_set(certs);
        test::write_file(dir / "victim", "not the program's");
        const auto chain = test::make_test_chain(2, TestKeyType::ec_p384, "example.com");
        const StagedCertFiles staged = stage_new_set(certs, chain);
        auto plant = [&] {
            fs::remove(folder / c.name);
            fs::create_symlink(dir / "victim", folder / c.name);
        };
        if (c.step == CertStep::staged)
            plant();
        auto saved = set_cert_step_hook([&](CertStep reached) {
            if (reached == c.step)
                plant();
        });
        auto placed = put_staged_cert_files_in_place(staged);
        set_cert_step_hook(std::move(saved));
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().message(), c.message);
        drop_staged_cert_files(staged);
        fs::remove(folder / c.name);
        expect_earlier_set(folder, earlier);
        EXPECT_EQ(test::read_file(dir / "victim"), "not the program's");
    }
}

// A renewal, and a renewal undone, keep who may read each file: a web server's group, a service
// user named in the access list, the owner. A key container that everyone could read is not
// left so.
TEST(CertFileSet, NewFilesKeepTheEarlierFilesModeOwnerGroupAndAccessList)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the earlier files another owner and group needs root";
    constexpr uid_t k_owner = 4243;
    constexpr gid_t k_group = 4242;
    constexpr uid_t k_reader = 4244;
    struct Case {
        const char* file;
        unsigned mode;
        bool access_list;
        unsigned mode_after;
    };
    const Case cases[] = {
        {"fullchain.pem", 0640, false, 0640},
        {"privkey.pem", 0640, true, 0640},
        {"cert.pfx", 0604, false, 0600},
        {"证书说明.txt", 0444, false, 0444},
    };
    for (bool row_written : {true, false}) {
        SCOPED_TRACE(row_written ? "renewed" : "renewal undone");
        TempDir dir;
        const fs::path certs = dir / "certs";
        const fs::path folder = certs / "example.com";
        place_earlier_set(certs);
        std::map<std::string, Ownership> expected;
        for (const auto& c : cases) {
            const fs::path file = folder / fs::u8path(c.file);
            ASSERT_EQ(::chown(file.c_str(), k_owner, k_group), 0);
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
            std::optional<std::string> list;
            if (c.access_list) {
                list = access_list_reading_for(k_reader);
                if (!give_access_list(file, *list))
                    GTEST_SKIP() << "the file system of the test folder keeps no access lists";
            }
            expected[c.file] = {c.mode_after, k_owner, k_group, list};
        }
        const auto chain = test::make_test_chain(2, TestKeyType::ec_p384, "example.com");
        const StagedCertFiles staged = stage_new_set(certs, chain);
        ASSERT_TRUE(put_staged_cert_files_in_place(staged));
        if (row_written) {
            finish_cert_files(staged);
        } else {
            undo_cert_files(staged);
            // The undone set is the earlier one, with the earlier modes.
            expected["cert.pfx"].mode = 0604;
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file);
            EXPECT_EQ(ownership_of(folder / fs::u8path(c.file)), expected[c.file]);
        }
        EXPECT_TRUE(temporary_files(folder).empty());
    }
}

// A chain or key that the user made a link to where a web server reads is renewed where the
// link leads, as one set with the rest, when only the program's own user could have made the
// link or can change where it leads, and the file is none of another certificate's; any other
// such link fails the renewal before anything is written, with a text that names the link and
// says to link the folder instead.
TEST(CertFileSet, AFileLinkedElsewhereIsRenewedThereOnlyWhenOnlyTheProgramsUserControlsIt)
{
    struct Case {
        const char* what;
        unsigned folder_mode;
        uid_t target_owner;  // 0: the program's user
        // Where the linked file lies, under the test's folder.
        const char* server;
        // A folder of certs/ that is a link to the server's folder, if any.
        const char* linked_folder;
        bool renewed;
    };
    const Case cases[] = {
        {"a folder only the user can write", 0755, 0, "nginx/ssl", nullptr, true},
        {"a folder inside the certificate's own", 0755, 0, "certs/example.com/ssl", nullptr, true},
        {"a folder others can write", 0777, 0, "nginx/ssl", nullptr, false},
        {"a folder its group can write", 0775, 0, "nginx/ssl", nullptr, false},
        {"another certificate's folder", 0755, 0, "certs/other.example", nullptr, false},
        {"another certificate's staging folder", 0755, 0, "certs/example.com@staging", nullptr, false},
        {"a folder of certs/ that no certificate owns", 0755, 0, "certs/shared/ssl", nullptr, false},
        {"the folder a link of another certificate stands for", 0755, 0, "disk/other", "certs/other.example",
         false},
        {"a file of another user", 0755, 4243, "nginx/ssl", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case: the others have run when it cannot.
        if (c.target_owner != 0 && ::geteuid() != 0)
            GTEST_SKIP() << "giving the linked file another owner needs root";
        TempDir dir;
        const fs::path certs = dir / "certs";
        const fs::path folder = certs / "example.com";
        const EarlierSet earlier = place_earlier_set(certs);
        const fs::path server = dir / c.server;
        fs::create_directories(server);
        if (c.linked_folder)
            fs::create_directory_symlink(server, dir / c.linked_folder);
        fs::rename(folder / "fullchain.pem", server / "site.pem");
        fs::create_symlink(server / "site.pem", folder / "fullchain.pem");
        ASSERT_EQ(::chmod(server.c_str(), c.folder_mode), 0);
        if (c.target_owner != 0) {
            ASSERT_EQ(::chown((server / "site.pem").c_str(), c.target_owner, static_cast<gid_t>(-1)), 0);
        }
        const auto chain = test::make_test_chain(2, TestKeyType::ec_p384, "example.com");
        auto staged = stage_cert_files(certs, "example.com", AcmeDirectory::production, chain.chain_pem,
                                       chain.leaf_key_pem, "2027-01-01T00:00:00+00:00");
        if (!c.renewed) {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error().code(), ErrorCode::CertWrite);
            EXPECT_EQ(staged.error().message(), "证书文件是无法安全更新的链接");
            const std::string detail = staged.error().detail().value_or("");
            EXPECT_NE(detail.find((folder / "fullchain.pem").string()), std::string::npos) << detail;
            EXPECT_NE(detail.find("整个证书目录"), std::string::npos) << detail;
            if (std::string_view(c.server).starts_with("certs/") || c.linked_folder) {
                EXPECT_NE(detail.find("其他证书的目录中"), std::string::npos) << detail;
            }
            EXPECT_TRUE(check_cert_file_links(folder).error().detail() == staged.error().detail());
            EXPECT_EQ(test::read_file(server / "site.pem"), earlier.chain.chain_pem);
            EXPECT_EQ(test::read_file(folder / "privkey.pem"), earlier.chain.leaf_key_pem);
            EXPECT_TRUE(temporary_files(folder).empty());
            EXPECT_TRUE(temporary_files(server).empty());
            continue;
        }
        ASSERT_TRUE(staged) << staged.error().to_text() << staged.error().detail().value_or("");
        for (bool row_written : {false, true}) {
            ASSERT_TRUE(put_staged_cert_files_in_place(*staged));
            if (row_written) {
                finish_cert_files(*staged);
            } else {
                undo_cert_files(*staged);
                EXPECT_EQ(test::read_file(server / "site.pem"), earlier.chain.chain_pem);
                EXPECT_EQ(test::read_file(folder / "privkey.pem"), earlier.chain.leaf_key_pem);
                staged = stage_cert_files(certs, "example.com", AcmeDirectory::production, chain.chain_pem,
                                          chain.leaf_key_pem, "2027-01-01T00:00:00+00:00");
                ASSERT_TRUE(staged);
            }
        }
        EXPECT_TRUE(fs::is_symlink(folder / "fullchain.pem"));
        EXPECT_EQ(test::read_file(server / "site.pem"), chain.chain_pem);
        EXPECT_EQ(test::read_file(folder / "privkey.pem"), chain.leaf_key_pem);
        EXPECT_TRUE(temporary_files(folder).empty());
        EXPECT_TRUE(temporary_files(server).empty());
    }
}

// A certificate folder that the user made a link stands for its certificate alone: where its real
// path is, holds or lies in another certificate's folder (or lies elsewhere among them, or holds
// them all), renewing either certificate would write the other's files, so every change of either
// is refused before anything is written, with a text that names both folders. A folder linked to
// a place no other certificate uses is renewed there.
TEST(CertFileSet, AFolderLinkedWhereAnotherCertificatesFolderIsIsRefused)
{
    struct Case {
        const char* what;
        // The folder of the certificate renewed, under certs/.
        const char* folder;
        // Links (under the test's folder) made before, each to its target (relative to the
        // test's folder); the other certificate's set is placed in certs/b.example.test.
        std::vector<std::pair<const char*, const char*>> links;
        bool renewed;
    };
    const Case cases[] = {
        {"a link to another certificate's folder", "a.example.test", {{"certs/a.example.test", "certs/b.example.test"}},
         false},
        {"two links to one folder outside",
         "a.example.test",
         {{"certs/b.example.test", "www"}, {"certs/a.example.test", "www"}},
         false},
        {"a staging folder linked to its production folder", "b.example.test@staging",
         {{"certs/b.example.test@staging", "certs/b.example.test"}}, false},
        {"a link to a folder inside another's", "a.example.test",
         {{"certs/a.example.test", "certs/b.example.test/sub"}}, false},
        {"a link to a folder that holds another's", "a.example.test",
         {{"certs/b.example.test", "www/b"}, {"certs/a.example.test", "www"}}, false},
        {"a link to a folder of certs/ that no certificate owns", "a.example.test",
         {{"certs/a.example.test", "certs/shared"}}, false},
        {"a link to the certificates directory", "a.example.test", {{"certs/a.example.test", "certs"}}, false},
        {"a link to a folder no other certificate uses", "a.example.test",
         {{"certs/b.example.test", "www/b"}, {"certs/a.example.test", "www/a"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path certs = dir / "certs";
        fs::create_directories(certs);
        for (const auto& [link, target] : c.links) {
            fs::create_directories(dir / target);
            fs::create_directory_symlink(dir / target, dir / link);
        }
        // The other certificate's set as its issuance left it, before the links came.
        fs::create_directories(certs / "b.example.test" / "sub");
        const auto other = test::make_test_chain(1, TestKeyType::ec_p384, "b.example.test");
        test::write_file(certs / "b.example.test" / "fullchain.pem", other.chain_pem);
        test::write_file(certs / "b.example.test" / "privkey.pem", other.leaf_key_pem);
        const fs::path other_real = fs::canonical(certs / "b.example.test");

        const std::string folder = c.folder;
        const bool staging = folder.ends_with("@staging");
        const std::string domain = staging ? folder.substr(0, folder.size() - 8) : folder;
        const auto chain = test::make_test_chain(2, TestKeyType::ec_p384, domain);
        auto staged = stage_cert_files(certs, domain, staging ? AcmeDirectory::staging : AcmeDirectory::production,
                                       chain.chain_pem, chain.leaf_key_pem, "2027-01-01T00:00:00+00:00");
        if (!c.renewed) {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error().code(), ErrorCode::CertWrite);
            EXPECT_EQ(staged.error().message(), "证书目录是无法安全更新的链接");
            const std::string detail = staged.error().detail().value_or("");
            EXPECT_NE(detail.find((certs / folder).string()), std::string::npos) << detail;
            EXPECT_NE(detail.find("分别链接到不同的位置"), std::string::npos) << detail;
            EXPECT_EQ(check_cert_folder(certs / folder).error().detail(), staged.error().detail());
            EXPECT_EQ(test::read_file(other_real / "fullchain.pem"), other.chain_pem);
            EXPECT_EQ(test::read_file(other_real / "privkey.pem"), other.leaf_key_pem);
            EXPECT_TRUE(temporary_files(other_real).empty());
            continue;
        }
        ASSERT_TRUE(staged) << staged.error().to_text() << staged.error().detail().value_or("");
        ASSERT_TRUE(put_staged_cert_files_in_place(*staged));
        finish_cert_files(*staged);
        EXPECT_EQ(test::read_file(dir / "www" / "a" / "fullchain.pem"), chain.chain_pem);
        EXPECT_EQ(test::read_file(other_real / "fullchain.pem"), other.chain_pem);
        EXPECT_EQ(test::read_file(other_real / "privkey.pem"), other.leaf_key_pem);
    }
}

// Which of the two certificates is changed makes no difference: the folder that another one's
// link leads to is refused as well.
TEST(CertFileSet, TheFolderAnotherLinkLeadsToIsRefusedToo)
{
    TempDir dir;
    const fs::path certs = dir / "certs";
    fs::create_directories(certs / "b.example.test");
    fs::create_directory_symlink(certs / "b.example.test", certs / "a.example.test");
    auto refused = check_cert_folder(certs / "b.example.test");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().detail().value_or("").find((certs / "a.example.test").string()), std::string::npos)
        << refused.error().detail().value_or("");
    EXPECT_TRUE(check_cert_folder(certs / "c.example.test"));
}
TEST(WritePemFile, PathWithoutDirectoryIsRefused)
{
    auto result = write_pem_file("fullchain.pem", "c", platform::FileAccess::default_access);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::CertWrite);
    EXPECT_EQ(result.error().message(), "证书路径无效");
    EXPECT_FALSE(result.error().detail());
}

// A cert.pfx or readme that cannot be written (a full disk) fails with its own text, leaves no
// temporary of it and keeps the earlier file.
TEST(CertFileSet, AnExtraFileThatCannotBeWrittenFails)
{
    struct Case {
        const char* file;
        const char* message;
    };
    const Case cases[] = {{"cert.pfx", "无法写入 PFX 文件"}, {"证书说明.txt", "无法写入说明文件"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const fs::path folder = dir / "example.com";
        const auto chain = test::make_test_chain(3, TestKeyType::rsa2048, "example.com");
        fs::create_directories(folder);
        test::write_file(folder / fs::u8path(c.file), "earlier file");
        auto staged = stage_cert_files(dir.path(), "example.com", AcmeDirectory::production, chain.chain_pem,
                                       chain.leaf_key_pem, "");
        ASSERT_TRUE(staged);
        auto pfx = build_cert_pfx(chain.chain_pem, chain.leaf_key_pem, k_password);
        ASSERT_TRUE(pfx);
        Result<void> result = [&] {
            test::FileSizeLimit limit(64);
            return std::string_view(c.file) == "cert.pfx"
                       ? stage_cert_pfx(*staged, *pfx)
                       : stage_cert_readme(*staged, "example.com", k_password, PfxWritten::yes);
        }();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_TRUE(result.error().detail());
        EXPECT_FALSE(fs::exists(folder / fs::u8path(std::string(c.file) + ".tmp")));
        drop_staged_cert_files(*staged);
        EXPECT_EQ(test::read_file(folder / fs::u8path(c.file)), "earlier file");
        EXPECT_TRUE(temporary_files(folder).empty());
    }
}

}  // namespace
}  // namespace ombri
