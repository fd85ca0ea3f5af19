/*
 * Tests for the start-up sweep that clears what a run killed mid-write leaves behind. Each case
 * lays files out in a fresh temporary data folder, calls sweep_temporary_files with the certs
 * directory and a list of exact extra paths, and then checks the count it returns and the sorted
 * list of every regular file left. Further tests check that the sweep looks through a linked certs
 * directory and linked certificate files, and that opening the app state runs it before anything
 * else writes.
 */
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
#include "lib/startup_recovery.hpp"
#include "state/app_state.hpp"
#include "support/cert_files.hpp"
#include "support/fake_data_protection.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using namespace cert_test;

// What a run killed while writing leaves behind, and what the start-up sweep makes of it: the
// program's own temporaries by their names and places, nothing of the user's.
TEST(SweepTemporaryFiles, RemovesOnlyTheProgramsOwnTemporaries)
{
    // One scenario: the files written before the sweep, the files that must remain after it with
    // their content, and the number the sweep must report removed.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;  // path under the data folder, content
        std::vector<std::pair<const char*, const char*>> after;  // what must be there afterwards
        std::size_t removed;
        // Folders made empty under the data folder, and whether they stay.
        std::vector<const char*> empty_dirs = {};
        // False means every folder in empty_dirs must be gone: a certificate folder left empty by
        // a cut-off first issue is removed, while a user's empty subfolder inside a certificate
        // folder is kept.
        bool empty_dirs_stay = false;
    };
    // Only names formed from the program's own files plus ".tmp" or ".old.tmp", directly inside a
    // certificate folder, count as temporaries. For example, privkey.pem.tmp in certs/a.example
    // goes, but the same name one folder deeper in certs/a.example/sub stays.
    const Case cases[] = {
        {"a set staged, never put in place",
         {{"certs/a.example/fullchain.pem", "old chain"},
          {"certs/a.example/fullchain.pem.tmp", "new chain"},
          {"certs/a.example/privkey.pem.tmp", "new key"},
          {"certs/a.example/cert.pfx.tmp", "p"}},
         {{"certs/a.example/fullchain.pem", "old chain"}},
         3},
        {"earlier files kept by a finished change",
         {{"certs/b.example@staging/fullchain.pem", "new chain"},
          {"certs/b.example@staging/fullchain.pem.old.tmp", "old chain"}},
         {{"certs/b.example@staging/fullchain.pem", "new chain"}},
         1},
        {"a first issue cut off while staging", {{"certs/new.example/fullchain.pem.tmp", "new chain"}}, {}, 1},
        {"a first issue cut off before its first file", {}, {}, 0, {"certs/new.example@staging"}},
        {"a folder of the user's inside a certificate's", {{"certs/a.example/fullchain.pem", "c"}},
         {{"certs/a.example/fullchain.pem", "c"}}, 0, {"certs/a.example/empty"}, true},
        {"a vault write cut off", {{"secrets.bin", "{}"}, {"secrets.tmp", "{\"x\":\"y\"}"}}, {{"secrets.bin", "{}"}}, 1},
        {"the user's own temporaries",
         {{"certs/a.example/draft.tmp", "d"},
          {"certs/a.example/sub/privkey.pem.tmp", "s"},
          {"my-notes/list.tmp", "l"},
          {"certs/list.tmp", "c"},
          {"app.log", "l"},
          {"notes.tmpx", "n"}},
         {{"certs/a.example/draft.tmp", "d"},
          {"certs/a.example/sub/privkey.pem.tmp", "s"},
          {"my-notes/list.tmp", "l"},
          {"certs/list.tmp", "c"},
          {"app.log", "l"},
          {"notes.tmpx", "n"}},
         0},
    };
    // A new TempDir per case keeps one case's leftovers from being counted in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [path, text] : c.files) {
            fs::create_directories((dir / path).parent_path());
            test::write_file(dir / path, text);
        }
        for (const char* empty : c.empty_dirs)
            fs::create_directories(dir / empty);
        // Only secrets.tmp is passed as an extra path, so secrets.bin and any other .tmp outside
        // the certs tree must survive.
        EXPECT_EQ(sweep_temporary_files(dir / "certs", {dir / "secrets.tmp"}), c.removed);
        for (const char* empty : c.empty_dirs)
            EXPECT_EQ(fs::is_directory(dir / empty), c.empty_dirs_stay) << empty;
        // Listing every regular file left catches both a temporary that was missed and a user file
        // that was wrongly removed. Directories are not listed, which is why empty folders are
        // checked separately above.
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            if (entry.is_regular_file())
                left.push_back(fs::relative(entry.path(), dir.path()).string());
        // Directory iteration order is unspecified, so both lists are sorted before they are
        // compared.
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected;
        for (const auto& [path, text] : c.after) {
            expected.push_back(path);
            EXPECT_EQ(test::read_file(dir / path), text) << path;
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
    }
}

// A certificates directory that is a link to another disk is swept as the directory itself,
// and so is a folder's file that the user linked to where a web server reads: beside the file
// it leads to.
TEST(SweepTemporaryFiles, LooksThroughLinks)
{
    // Expected count 2: site.pem.tmp is removed because it lies beside the file that fullchain.pem
    // links to, and privkey.pem.old.tmp is removed inside the linked directory. notes.tmp is not
    // named after an own file, so it stays.
    TempDir dir;
    const fs::path disk = dir / "disk" / "certs";
    const fs::path server = dir / "nginx";
    fs::create_directories(disk / "a.example");
    fs::create_directories(server);
    fs::create_directory_symlink(disk, dir / "certs");
    test::write_file(server / "site.pem", "chain");
    test::write_file(server / "site.pem.tmp", "new chain");
    test::write_file(server / "notes.tmp", "the user's");
    fs::create_symlink(server / "site.pem", disk / "a.example" / "fullchain.pem");
    test::write_file(disk / "a.example" / "privkey.pem", "key");
    test::write_file(disk / "a.example" / "privkey.pem.old.tmp", "earlier key");
    EXPECT_EQ(sweep_temporary_files(dir / "certs", {}), 2u);
    EXPECT_FALSE(fs::exists(server / "site.pem.tmp"));
    EXPECT_FALSE(fs::exists(disk / "a.example" / "privkey.pem.old.tmp"));
    EXPECT_TRUE(fs::exists(server / "notes.tmp"));
    // The link itself and the file it leads to are untouched, so the chain still reads through the
    // link.
    EXPECT_EQ(test::read_file(disk / "a.example" / "fullchain.pem"), "chain");
}

// The sweep runs when the state is created, before anything else can write.
TEST(SweepTemporaryFiles, RunsAtStartUp)
{
    // The sweep is not called directly here: opening the state must remove the stray key temporary
    // and the vault's secrets.tmp while keeping the user's draft.tmp.
    TempDir dir;
    fs::create_directories(dir / "certs" / "a.example");
    test::write_file(dir / "certs" / "a.example" / "fullchain.pem", "chain");
    test::write_file(dir / "certs" / "a.example" / "privkey.pem.tmp", "a key no row knows");
    test::write_file(dir / "certs" / "a.example" / "draft.tmp", "the user's");
    test::write_file(dir / "secrets.tmp", "{}");
    auto state = open_app_state(dir.path(), "linux", false, std::make_shared<test::FakeDataProtection>());
    ASSERT_TRUE(state);
    EXPECT_FALSE(fs::exists(dir / "certs" / "a.example" / "privkey.pem.tmp"));
    EXPECT_FALSE(fs::exists(dir / "secrets.tmp"));
    EXPECT_TRUE(fs::exists(dir / "certs" / "a.example" / "draft.tmp"));
}

}  // namespace
}  // namespace ombri
