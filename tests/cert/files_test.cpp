/*
 * Exercises the certificate folder and file code through its public calls. It names a
 * certificate's folder from its domain and ACME directory. It stages chain, key, PKCS#12 and
 * readme as temporaries, puts them in place, then finishes or undoes the change depending on
 * whether the row was written. Tests hook the swap at chosen steps to break it and check that the
 * earlier set comes back whole. They plant links to check that nothing is written through them,
 * and check that the start-up sweep removes only the program's own temporaries. Every test works
 * in a fresh TempDir and calls stage, optional pfx and readme, put in place, then finish or undo,
 * or drop after a failure.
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

#include "acme/domain.hpp"
#include "cert/files.hpp"
#include "common/utf8.hpp"
#include "lib/startup_recovery.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "support/cert_files.hpp"
#include "support/fake_data_protection.hpp"
#include "support/file_access.hpp"
#include "support/file_size_limit.hpp"
#include "support/long_names.hpp"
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

// Password that every PKCS#12 built here is sealed with and that the readme is given; the PFX
// tests open the file with it and check that a wrong one fails the MAC check.
constexpr const char* k_password = "test-pfx-pass";

// Permission bits of a path without its file-type bits. A failed stat marks the test failed, yet
// still returns the bits of the zeroed struct, which is 0.
unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masking with 0777 also drops the setuid, setgid and sticky bits, so 0600 here means exactly
    // owner read and write and nothing else.
    return st.st_mode & 0777;
}

// Names of the directory's direct entries that end in ".tmp", used to show that a change left no
// temporary behind. It goes one level only, so temporaries in sub-folders are not seen.
std::vector<std::string> temporary_files(const fs::path& dir)
{
    std::vector<std::string> names;
    // With the error_code overload a folder that cannot be opened yields an empty list instead of
    // throwing, so a missing folder also reads as free of temporaries.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // A plain suffix test: the kept copies such as "privkey.pem.old.tmp" match too, as does a
        // user's own "draft.tmp".
        if (name.ends_with(".tmp"))
            names.push_back(name);
    }
    return names;
}

// Deleter that lets unique_ptr release a parsed PKCS12 structure with OpenSSL's own free call.
struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};

// Parses the whole file as one DER PKCS12; a file that does not parse gives an empty pointer,
// which the tests use directly as a true or false check.
std::unique_ptr<PKCS12, Pkcs12Free> read_pkcs12(const fs::path& path)
{
    const std::string der = test::read_file(path);
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_PKCS12 moves the input pointer forward as it reads, which is why a separate pointer into
    // the string's buffer is handed to it.
    return std::unique_ptr<PKCS12, Pkcs12Free>(d2i_PKCS12(nullptr, &in, static_cast<long>(der.size())));
}

// DER bytes of a certificate, for byte-for-byte comparison against the test chain's certs_der
// entries.
std::string der_of(X509* cert)
{
    // The first i2d_X509 call, with no output buffer, only returns the length needed, which sizes
    // the string before the second call fills it.
    const int length = i2d_X509(cert, nullptr);
    std::string der(static_cast<std::size_t>(length), '\0');
    // i2d_X509 advances the output pointer past what it wrote, so a copy of the start pointer is
    // passed and der still begins at the first byte.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return der;
}

// One safe bag as bags_of sees it: the bag's NID and its friendly name, which is empty when the
// bag carries none.
struct BagInfo {
    int type;
    std::string friendly_name;
};

// The safe bags of the file, with the encrypted ones opened by the password.
std::vector<BagInfo> bags_of(PKCS12* p12, const char* password)
{
    // Each authsafe is a PKCS#7 content. Plain data holds its bags directly, while encrypted data
    // holds them sealed with the password, and both kinds are read here.
    std::vector<BagInfo> out;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        // A content of any other type leaves bags null. The stack count of a null stack is -1, so
        // the inner loop is skipped, and popping a null stack does nothing.
        const int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data)
            bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted) {
            // The encrypted content must use PBES2. A mismatch fails the test, but the bags are
            // still read so the later counts can be reported too.
            EXPECT_EQ(OBJ_obj2nid(p7->d.encrypted->enc_data->algorithm->algorithm), NID_pbes2);
            // A length of -1 tells OpenSSL to take the password as a NUL-terminated string.
            bags = PKCS12_unpack_p7encdata(p7, password, -1);
        }
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
            // OpenSSL allocates the friendly name as a fresh copy or returns null. It is copied
            // into the result, falling back to an empty string, and then freed.
            char* name = PKCS12_get_friendlyname(bag);
            out.push_back({PKCS12_SAFEBAG_get_nid(bag), name ? name : ""});
            OPENSSL_free(name);
            // A shrouded key bag carries its own encryption algorithm, separate from the
            // authsafe's, and that one must be PBES2 as well.
            if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
                const X509_ALGOR* alg = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
                EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_pbes2);
            }
        }
        // Each content's bag stack and, after the loop, the authsafe stack are freed with their
        // elements.
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return out;
}

// --- directory naming --------------------------------------------------------------------

struct DirCase {
    // The domain as a row would hold it, wildcard and case included.
    const char* domain;
    AcmeDirectory directory;
    // Expected folder name directly under the base, as a single path component.
    const char* name;
};

// Ordinary names map one to one. Each '*' becomes '_', case is kept as given, and the staging
// directory appends "@staging" while production uses the name alone.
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
        // The base is never created in this test, so the expected names come from the call alone.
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
    // Three 63-byte labels, each followed by a dot, make 192 bytes; 61 more bytes reach 253, the
    // longest name the rules take.
    const std::string labels = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".";
    const std::string longest = labels + std::string(61, 'd');
    // The same length as longest and differing only in its last label, so any shortened form must
    // still keep these two apart.
    const std::string other = labels + std::string(60, 'd') + "e";
    ASSERT_EQ(longest.size(), 253u);
    // Production adds no suffix, so even the longest name keeps its plain folder.
    auto production = cert_dir_for_domain(base, longest, AcmeDirectory::production);
    ASSERT_TRUE(production) << production.error().to_text();
    EXPECT_EQ(*production, base / longest);
    const std::string fits = std::string(243, 'f') + ".com";  // "@staging" makes 255 bytes
    // The boundary case: with the 8-byte suffix it fills the 255-byte limit exactly and still
    // keeps the plain form.
    auto fitting = cert_dir_for_domain(base, fits, AcmeDirectory::staging);
    ASSERT_TRUE(fitting) << fitting.error().to_text();
    EXPECT_EQ(*fitting, base / (fits + "@staging"));

    std::set<std::string> names;
    // The third name swaps the first two bytes for "*." and so is also 253 bytes; its '*' is
    // mapped to '_', which gives a third distinct long folder.
    for (const std::string& domain : {longest, other, "*." + longest.substr(2)}) {
        SCOPED_TRACE(domain);
        auto dir = cert_dir_for_domain(base, domain, AcmeDirectory::staging);
        ASSERT_TRUE(dir) << dir.error().to_text();
        const std::string name = dir->filename().string();
        EXPECT_EQ(dir->parent_path(), base);
        // The shortened name must leave room for "@deleting", 9 bytes, appended later when the
        // folder is set aside, within a 255-byte file name.
        EXPECT_LE(name.size() + std::string_view("@deleting").size(), 255u) << name;
        EXPECT_TRUE(name.ends_with("@staging")) << name;
        // The shortened form must itself pass the folder-name check, so calls that take a folder
        // name accept it.
        EXPECT_TRUE(cert_dir_named(base, name)) << name;
        // The same name every time, and no other name's.
        EXPECT_EQ(*cert_dir_for_domain(base, domain, AcmeDirectory::staging), *dir);
        // insert reports false on a duplicate, which would mean two of the three domains shared
        // one folder.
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
    // earlier_folder_name gives the dot-digest form for the long staging name. The test builds
    // from it the shorter valid domain whose own staging folder has that exact name.
    const auto earlier = earlier_folder_name(longest, AcmeDirectory::staging);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(earlier->ends_with("@staging"));
    // The domain part of the earlier folder name is what is left after removing the 8 bytes of
    // "@staging".
    const std::string shorter = earlier->substr(0, earlier->size() - std::string_view("@staging").size());
    ASSERT_TRUE(validate_domain(shorter)) << shorter;
    // This proves the collision: the shorter domain's staging folder today is exactly the earlier
    // folder name of the long one.
    EXPECT_EQ(cert_dir_for_domain(dir.path(), shorter, AcmeDirectory::staging)->filename(), *earlier);
    // Only long staging names have an earlier form. A name whose folder already fits, and any
    // production name, give none.
    EXPECT_FALSE(earlier_folder_name(shorter, AcmeDirectory::staging));
    EXPECT_FALSE(earlier_folder_name(longest, AcmeDirectory::production));

    // Each chain is kept under its domain so the final reads can tell which set landed in which
    // folder.
    std::map<std::string, test::TestChain> chains;
    for (const std::string& domain : {longest, shorter}) {
        chains.emplace(domain, test::make_test_chain(1, TestKeyType::ec_p384));
        auto staged = stage_cert_files(dir.path(), domain, AcmeDirectory::staging, chains.at(domain).chain_pem,
                                       chains.at(domain).leaf_key_pem, "2027-01-01T00:00:00+00:00");
        ASSERT_TRUE(staged) << staged.error().to_text() << staged.error().detail().value_or("");
        // Each domain's set is staged, put in place and finished in turn, as a completed issuance
        // would leave it.
        ASSERT_TRUE(put_staged_cert_files_in_place(*staged));
        finish_cert_files(*staged);
    }
    const fs::path long_folder = *cert_dir_for_domain(dir.path(), longest, AcmeDirectory::staging);
    const fs::path short_folder = *cert_dir_for_domain(dir.path(), shorter, AcmeDirectory::staging);
    EXPECT_NE(long_folder, short_folder);
    // The long folder's name, with its '@' and digest, passes the folder-name check.
    EXPECT_TRUE(cert_dir_named(dir.path(), long_folder.filename().string()));
    // No row's or backup's name reaches that folder as its own: the "@" is no name's.
    const std::string as_name = long_folder.filename().string();
    // The long folder's name minus "@staging" still holds the '@'. Neither directory may take it
    // as a domain, so no domain can be mapped onto the long folder.
    EXPECT_FALSE(cert_dir_for_domain(dir.path(), as_name.substr(0, as_name.size() - 8), AcmeDirectory::staging));
    EXPECT_FALSE(cert_dir_for_domain(dir.path(), as_name.substr(0, as_name.size() - 8), AcmeDirectory::production));
    // Each folder holds its own chain, so neither issuance overwrote the other's files.
    EXPECT_EQ(test::read_file(long_folder / "fullchain.pem"), chains.at(longest).chain_pem);
    EXPECT_EQ(test::read_file(short_folder / "fullchain.pem"), chains.at(shorter).chain_pem);
}

// A folder that an earlier release made under its shortened name, or set aside under it for a
// deletion cut off, is found under today's name from the next start on; one whose earlier name is
// the own folder of another certificate's row stays that certificate's.
TEST(CertDirForDomain, FoldersEarlierReleasesShortenedAreFoundAfterTheStart)
{
    TempDir dir;
    // Three long names of the same length that differ in their fill byte, so each has its own
    // earlier and its own current folder name.
    const std::string kept = test::name_of_length(253, 'k');
    const std::string deleting = test::name_of_length(253, 'd');
    const std::string shared = test::name_of_length(253, 's');
    // shared's earlier folder name, with "@staging" removed, is the valid shorter domain owner.
    // The earlier folder is therefore owner's own current staging folder.
    const std::string shared_earlier = *earlier_folder_name(shared, AcmeDirectory::staging);
    const std::string owner = shared_earlier.substr(0, shared_earlier.size() - std::string_view("@staging").size());
    // Inserts a staging row for the domain. Only the domain and directory matter to the folder
    // moves checked here; the other fields just complete the record.
    const auto add_row = [](AppState& state, const std::string& domain) {
        CertificateRecord r;
        r.domain = domain;
        r.challenge_type = "http01";
        r.directory = "staging";
        r.issued_at = "2026-10-01T00:00:00+00:00";
        r.expires_at = "2026-12-30T00:00:00+00:00";
        // The database is used under its lock for the insert.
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
    // Folder the earlier naming would have used for a domain's staging certificate.
    const auto earlier_dir = [&](const std::string& domain) {
        return certs / *earlier_folder_name(domain, AcmeDirectory::staging);
    };
    // Folder today's naming gives the same domain.
    const auto today = [&](const std::string& domain) {
        return *cert_dir_for_domain(certs, domain, AcmeDirectory::staging);
    };
    // kept has only an earlier folder, with one file in it.
    fs::create_directories(earlier_dir(kept));
    test::write_file(earlier_dir(kept) / "fullchain.pem", "KEPT");
    // The "@deleting" suffix stands for a folder that was set aside for a deletion which did not
    // finish.
    fs::create_directories(earlier_dir(deleting).string() + "@deleting");
    test::write_file(earlier_dir(deleting).string() + "@deleting/fullchain.pem", "SET ASIDE");
    // The earlier folder of shared is at the same time owner's current folder.
    fs::create_directories(earlier_dir(shared));
    test::write_file(earlier_dir(shared) / "fullchain.pem", "OWNER'S");

    // Reopening runs the start-up step that moves earlier folders to today's names.
    auto state = open_app_state(dir.path(), "linux", false, std::make_shared<test::FakeDataProtection>());
    ASSERT_TRUE(state);
    // kept's files are now under today's name, and the earlier folder is gone.
    EXPECT_EQ(test::read_file(today(kept) / "fullchain.pem"), "KEPT");
    EXPECT_FALSE(fs::exists(earlier_dir(kept)));
    // Given back by the start, its row still being there.
    EXPECT_EQ(test::read_file(today(deleting) / "fullchain.pem"), "SET ASIDE");
    EXPECT_FALSE(fs::exists(earlier_dir(deleting).string() + "@deleting"));
    // The folder stays with owner, whose row names it as its own, and shared gets no folder of its
    // own.
    EXPECT_EQ(test::read_file(today(owner) / "fullchain.pem"), "OWNER'S");
    EXPECT_FALSE(fs::exists(today(shared)));
}

// Names from rows and backups reach the folder code; none of these may point anywhere but one
// folder inside certs, and removing one must touch nothing.
TEST(CertDirForDomain, RefusesEveryNameThatIsNotOnePlainFolder)
{
    // 252 + 4 = 256 bytes, one over the 255-byte file name limit and over the 253-byte domain
    // limit.
    const std::string too_long = std::string(252, 'a') + ".com";
    // Built with an explicit length so the embedded NUL stays in the view; a plain C string would
    // end at it.
    const std::string_view with_nul("a\0b.com", 7);
    // Relative and absolute path tricks, both separators, a drive prefix, empty or dotted labels,
    // white space and control characters, non-ASCII bytes, stray or doubled '@', the NUL and the
    // length.
    const std::string_view names[] = {
        "", ".", "..", "../x", "..@staging", "@staging", "/", "/etc", "/tmp/x", "a/b", "a\\b", "C:x",
        "a..b", ".a", "a.", "ex ample.com", "a\nb.com", "caf\xc3\xa9.com", "a@b", "a@staging@staging",
        with_nul, too_long,
        // The form of a shortened name without the staging suffix, which only a set-aside name has.
        "a.test@0123456789abcdef0123456789abcdef", "a.test@0123456789ABCDEF0123456789ABCDEF@staging",
        "a.test@0123456789abcdef@staging",
    };
    TempDir dir;
    // A sibling folder and a database file beside certs stand for what a bad name could reach. The
    // end of the test checks that both are untouched and nothing else was created.
    const fs::path certs = dir / "certs";
    fs::create_directories(certs / "kept.example.com");
    test::write_file(dir / "ssl_cert.db", "database");
    for (std::string_view name : names) {
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        auto named = cert_dir_named(certs, name);
        ASSERT_FALSE(named) << named->string();
        // Every refusal carries the CertWrite code, the same message and a detail.
        EXPECT_EQ(named.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(named.error().message(), "证书目录名无效");
        EXPECT_TRUE(named.error().detail());
        // Each entry point refuses the name, in both directories: naming, setting aside and
        // staging.
        for (AcmeDirectory directory : {AcmeDirectory::production, AcmeDirectory::staging}) {
            EXPECT_FALSE(cert_dir_for_domain(certs, name, directory));
            auto set_aside = set_cert_dir_aside(certs, name, directory);
            ASSERT_FALSE(set_aside);
            EXPECT_EQ(set_aside.error().message(), "证书目录名无效");
            // The chain "c" and key "k" are never looked at, because the name is refused first.
            auto staged = stage_cert_files(certs, name, directory, "c", "k", "");
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error().message(), "证书目录名无效");
        }
    }
    EXPECT_EQ(test::read_file(dir / "ssl_cert.db"), "database");
    EXPECT_TRUE(fs::is_directory(certs / "kept.example.com"));
    // Exactly one entry is left in certs, the kept folder, so no refused call created a folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(certs), fs::directory_iterator()), 1);
}

// A folder name that passes the check maps to base/name unchanged and never leaves the base.
TEST(CertDirNamed, TakesTheFolderFormOfEveryValidName)
{
    const fs::path base = "/data/certs";
    // 251 + 4 = 255 bytes, the full file name limit. It is accepted as a folder name although it
    // is longer than a domain may be.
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
    // A 12-byte mark, so any name longer than 243 bytes must be cut to keep within 255.
    const std::string mark = "..import-new";
    // 'a' plus 83 three-byte UTF-8 characters gives 250 bytes. With the mark that is 262, so it
    // must be cut, and the cut must fall between characters.
    std::string wide = "a";
    for (int i = 0; i < 83; ++i)
        wide += "证";
    // 243 bytes fits exactly (243 + 12 = 255), 244 is one over, 255 is far over, and the two wide
    // names share every byte of their start.
    const std::string names[] = {std::string(243, 'f'), std::string(244, 'f'), std::string(255, 'f'), wide,
                                 wide + "x"};
    std::set<std::string> marked;
    for (const auto& name : names) {
        SCOPED_TRACE(name.size());
        const std::string made = marked_file_name(name, mark);
        EXPECT_TRUE(made.ends_with(mark));
        EXPECT_LE(made.size(), 255u);
        // utf8::is_valid fails if the cut split a multi-byte character.
        EXPECT_TRUE(utf8::is_valid(made));
        if (name.size() + mark.size() <= 255) {
            EXPECT_EQ(made, name + mark);
        } else {
            // A cut name carries a '@' before its digest, and what precedes the '@' is a prefix of
            // the original name.
            EXPECT_NE(made.find('@'), std::string::npos);
            EXPECT_TRUE(name.starts_with(made.substr(0, made.find('@')))) << made;
        }
        marked.insert(made);
    }
    // All five results differ, including wide and wide + "x", whose cut prefixes could be equal,
    // so the digest keeps them apart.
    EXPECT_EQ(marked.size(), std::size(names));
}

TEST(AcmeDirectoryOf, ProductionOnlyByItsExactName)
{
    // Only the exact text "production" selects production. Case changes, the empty string, a short
    // form and a trailing space all fall to staging.
    EXPECT_EQ(acme_directory_of("production"), AcmeDirectory::production);
    for (std::string_view other : {"staging", "Staging", "Production", "", "prod", "production "})
        EXPECT_EQ(acme_directory_of(other), AcmeDirectory::staging) << other;
}

// --- the set of PEM files, written the way an issuance writes them -------------------------

Result<CertFilePaths> place(const fs::path& certs, std::string_view domain, std::string_view chain,
                            std::string_view key, std::optional<std::string_view> pfx_password = std::nullopt,
                            AcmeDirectory directory = AcmeDirectory::production)
{
    // Thin wrapper over the test helper with production and no PFX as defaults. Passing a password
    // asks for a cert.pfx too, as the PFX tests do.
    return test::place_cert_files(certs, domain, directory, chain, key, pfx_password);
}

// A whole set as an issuance stages it, cert.pfx and the readme included, put in place.
StagedCertFiles stage_whole_set(const fs::path& certs, std::string_view domain, const test::TestChain& chain,
                                std::string_view expires_at = "2027-01-01T00:00:00+00:00")
{
    // Stages the chain and key as temporaries for the folder of the domain in production.
    auto staged = stage_cert_files(certs, domain, AcmeDirectory::production, chain.chain_pem, chain.leaf_key_pem,
                                   expires_at);
    EXPECT_TRUE(staged) << staged.error().to_text() << staged.error().detail().value_or("");
    // After a staging failure that was already reported, an empty StagedCertFiles is returned so
    // the caller can carry on to its own checks.
    if (!staged)
        return {};
    // The PFX is built from the same chain and key with k_password and staged next to them. The
    // readme is then told that the PFX was written.
    auto pfx = build_cert_pfx(chain.chain_pem, chain.leaf_key_pem, k_password);
    EXPECT_TRUE(pfx && stage_cert_pfx(*staged, *pfx));
    EXPECT_TRUE(stage_cert_readme(*staged, domain, k_password, PfxWritten::yes));
    return *staged;
}

void place_whole_set(const fs::path& certs, std::string_view domain, const test::TestChain& chain)
{
    // A complete change: staged, put in place and finished, as if the certificate's row had been
    // written.
    const StagedCertFiles staged = stage_whole_set(certs, domain, chain);
    auto placed = put_staged_cert_files_in_place(staged);
    ASSERT_TRUE(placed) << placed.error().to_text() << placed.error().detail().value_or("");
    finish_cert_files(staged);
}

// A staging certificate of a name as long as the rules take is issued and renewed in its folder
// like any other: every temporary of the change fits beside it.
TEST(CertFileSet, ALongestStagingNameIsIssuedAndRenewed)
{
    TempDir dir;
    // 3 × 63 bytes plus 3 dots plus 61 bytes gives 253, the longest name the rules take.
    const std::string domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(61, 'd');
    ASSERT_EQ(domain.size(), 253u);
    // The folder is computed once, and both rounds must write into it under the shortened staging
    // name.
    const fs::path folder = *cert_dir_for_domain(dir.path(), domain, AcmeDirectory::staging);
    // Round 0 is a first issue, and round 1 renews over the files that round 0 left.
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
        // Every temporary of the change, including the .old.tmp copies kept during a renewal, fits
        // beside the long folder and is gone after finish.
        EXPECT_TRUE(temporary_files(folder).empty());
    }
    // The result holds an optional: a value means there was a folder to set aside, and that value
    // is what remove_cert_dir_set_aside takes.
    auto aside = set_cert_dir_aside(dir.path(), domain, AcmeDirectory::staging);
    ASSERT_TRUE(aside) << aside.error().to_text() << aside.error().detail().value_or("");
    ASSERT_TRUE(aside->has_value());
    // The folder is no longer under its name once it is set aside.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(remove_cert_dir_set_aside(**aside));
}

TEST(CertFileSet, WritesChainAndKeyAsGiven)
{
    TempDir dir;
    const auto chain = test::make_test_chain(2, TestKeyType::rsa2048);
    // A wildcard domain, so the folder is "_.example.com".
    auto paths = place(dir.path(), "*.example.com", chain.chain_pem, chain.leaf_key_pem);
    ASSERT_TRUE(paths) << paths.error().to_text();
    EXPECT_EQ(paths->chain, dir / "_.example.com" / "fullchain.pem");
    EXPECT_EQ(paths->key, dir / "_.example.com" / "privkey.pem");
    EXPECT_EQ(test::read_file(paths->chain), chain.chain_pem);
    EXPECT_EQ(test::read_file(paths->key), chain.leaf_key_pem);
    // The key file is written readable and writable by its owner only.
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
    // A first placement to renew over.
    ASSERT_TRUE(place(dir.path(), "example.com", "old chain", "old key"));
    const fs::path key = dir / "example.com" / "privkey.pem";
    // Opens the key to everyone's reading, giving mode 0604.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // A temporary file left by a crash, world-readable, is replaced by one of its own; the key
    // keeps its mode but for what everyone could read.
    test::write_file(dir / "example.com" / "privkey.pem.tmp", "stale");
    // All permission bits on the stale temporary. The change must create its own temporary rather
    // than write into this one.
    fs::permissions(dir / "example.com" / "privkey.pem.tmp", fs::perms::all);
    auto paths = place(dir.path(), "example.com", "new chain", "new key");
    ASSERT_TRUE(paths) << paths.error().to_text();
    EXPECT_EQ(test::read_file(paths->chain), "new chain");
    EXPECT_EQ(test::read_file(paths->key), "new key");
    // The others-read bit is dropped, and the owner's read and write bits remain.
    EXPECT_EQ(mode_of(paths->key), 0600u);
    EXPECT_TRUE(temporary_files(dir / "example.com").empty());
}

TEST(CertFileSet, StagingAndProductionAreKeptApart)
{
    TempDir dir;
    auto production = place(dir.path(), "*.example.com", "prod chain", "prod key");
    // The same wildcard domain in the staging directory gets a second folder, so the two sets
    // cannot overwrite each other.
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
    // A 64 KiB key, larger than the 16 KiB file size limit below, so writing it fails partway
    // through.
    const std::string big_key(64 * 1024, 'k');
    Result<StagedCertFiles> result = [&] {
        // The limit lives only inside this lambda, so it is lifted again before the checks and the
        // TempDir cleanup run.
        test::FileSizeLimit limit(16 * 1024);
        return stage_cert_files(dir.path(), "example.com", AcmeDirectory::production, "new chain", big_key, "");
    }();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::CertWrite);
    EXPECT_EQ(result.error().message(), "无法写入证书文件");
    EXPECT_TRUE(result.error().detail());
    // The failed staging touched neither placed file and removed its partial temporaries.
    EXPECT_EQ(test::read_file(dir / "example.com" / "fullchain.pem"), "old chain");
    EXPECT_EQ(test::read_file(dir / "example.com" / "privkey.pem"), "old key");
    EXPECT_TRUE(temporary_files(dir / "example.com").empty());
}

TEST(CertFileSet, DirectoryThatCannotBeCreated)
{
    TempDir dir;
    // A regular file where the certs directory should be makes creating the certificate folder
    // impossible.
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
    // The folder the web server reads, outside certs; certs/example.com is made a link to it
    // below.
    const fs::path target = dir / "www" / "tls";
    fs::create_directories(target / "sub");
    test::write_file(target / "fullchain.pem", "old chain");
    test::write_file(target / "privkey.pem", "old key");
    test::write_file(target / "cert.pfx", "old pfx");
    test::write_file(target / "notes.txt", "renewed by ombri");
    test::write_file(target / "draft.tmp", "half a thought");
    test::write_file(target / "sub" / "custom-chain.pem", "mine");
    // Mode 0750, chosen so that a folder replaced or re-created by the renewal would show up as a
    // changed mode.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const fs::path certs = dir / "certs";
    fs::create_directories(certs);
    // The certificate's folder is a directory link to target, so its files are written where the
    // link leads.
    fs::create_directory_symlink(target, certs / "example.com");

    const auto chain = test::make_test_chain(2, TestKeyType::ec_p384, "example.com");
    // The password makes the renewal write a cert.pfx over the old one as well.
    auto paths = place(certs, "example.com", chain.chain_pem, chain.leaf_key_pem, std::string_view(k_password));
    ASSERT_TRUE(paths) << paths.error().to_text() << paths.error().detail().value_or("");

    // The link itself is still a link, to the same place.
    EXPECT_TRUE(fs::is_symlink(certs / "example.com"));
    EXPECT_EQ(fs::read_symlink(certs / "example.com"), target);
    EXPECT_EQ(test::read_file(target / "fullchain.pem"), chain.chain_pem);
    EXPECT_EQ(test::read_file(target / "privkey.pem"), chain.leaf_key_pem);
    EXPECT_TRUE(read_pkcs12(target / "cert.pfx"));
    EXPECT_EQ(test::read_file(target / "notes.txt"), "renewed by ombri");
    EXPECT_EQ(test::read_file(target / "draft.tmp"), "half a thought");
    EXPECT_EQ(test::read_file(target / "sub" / "custom-chain.pem"), "mine");
    EXPECT_EQ(mode_of(target), 0750u);
    // The user's own draft.tmp is kept, and it is the only temporary left.
    EXPECT_EQ(temporary_files(target), std::vector<std::string>{"draft.tmp"});
}

// The earlier set of a folder, as a renewal finds it.
struct EarlierSet {
    // Each EarlierSet makes its own one-certificate chain for example.com, distinct from the
    // chains the tests renew with.
    test::TestChain chain = test::make_test_chain(1, TestKeyType::ec_p384, "example.com");
    // Bytes of the placed cert.pfx and readme, filled by place_earlier_set for exact comparison
    // later.
    std::string pfx;
    std::string readme;
};

EarlierSet place_earlier_set(const fs::path& certs)
{
    // Places a whole set as a finished change, then adds a user file the renewal must not touch.
    EarlierSet set;
    place_whole_set(certs, "example.com", set.chain);
    const fs::path folder = certs / "example.com";
    test::write_file(folder / "notes.txt", "mine");
    set.pfx = test::read_file(folder / "cert.pfx");
    // u8path is used so the non-ASCII readme name is taken as UTF-8.
    set.readme = test::read_file(folder / fs::u8path("证书说明.txt"));
    return set;
}

void expect_earlier_set(const fs::path& folder, const EarlierSet& set)
{
    // Compares all four set files and the user's notes byte for byte, and requires no .tmp entry
    // left in the folder.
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
    // Always example.com in production, to match the folder place_earlier_set fills.
    return stage_whole_set(certs, "example.com", chain);
}

// A file of the set that cannot be moved over its earlier one (a mount point, an immutable
// file, a full disk) fails the change with the file's own text, and the earlier set is whole
// again; a first issue leaves no folder.
TEST(CertFileSet, AFileThatCannotBeMovedLeavesTheEarlierSet)
{
    struct Case {
        const char* file;
        // The step of the swap at which the hook removes the file, so the move of that file fails.
        CertStep step;
        const char* message;
        // Whether an earlier set is placed first; false stands for a first issue.
        bool earlier;
    };
    // The chain's temporary is removed at the journaled step, while the other temporaries are
    // removed once half the set is swapped. Each failure must report its own file's message.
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
        // set_cert_step_hook returns the hook it replaces, and that hook is put back right after
        // the call so no later test runs with this one.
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
        // After a failed put, the staged set is dropped to clear whatever temporaries it still
        // has.
        drop_staged_cert_files(staged);
        if (earlier) {
            expect_earlier_set(folder, *earlier);
        } else {
            // A first issue that fails leaves no folder behind.
            EXPECT_FALSE(fs::exists(folder));
        }
    }
}

// The row's write decides: once it is made the new set stays; when it fails the earlier set
// goes back. Without a new cert.pfx the earlier one, which holds the earlier leaf, goes with its
// set, and comes back with it.
TEST(CertFileSet, TheRowDecidesWhichSetStays)
{
    // All four combinations of a new PFX staged or not, and the row written or not.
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
            // No readme is staged in any combination, so the earlier readme is expected to stay.
            if (with_pfx) {
                auto pfx = build_cert_pfx(chain.chain_pem, chain.leaf_key_pem, k_password);
                ASSERT_TRUE(pfx && stage_cert_pfx(*staged, *pfx));
            }
            ASSERT_TRUE(put_staged_cert_files_in_place(*staged));
            // After the put, the new chain is already in place before the row's outcome decides.
            EXPECT_EQ(test::read_file(folder / "fullchain.pem"), chain.chain_pem);
            if (!row_written) {
                // Undo stands for the row write failing: the earlier set, including its pfx and
                // readme, must be back byte for byte.
                undo_cert_files(*staged);
                expect_earlier_set(folder, earlier);
                continue;
            }
            finish_cert_files(*staged);
            EXPECT_EQ(test::read_file(folder / "privkey.pem"), chain.leaf_key_pem);
            // After finish, cert.pfx exists only if a new one was staged; otherwise the earlier
            // one, which holds the earlier leaf, is gone too.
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
    // The staging temporaries and the .old.tmp copies the change keeps of earlier files.
    const char* planted[] = {"fullchain.pem.tmp",     "privkey.pem.tmp",     "cert.pfx.tmp",
                             "证书说明.txt.tmp",      "fullchain.pem.old.tmp", "privkey.pem.old.tmp",
                             "cert.pfx.old.tmp"};
    for (const char* name : planted) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path certs = dir / "certs";
        const fs::path folder = certs / "example.com";
        place_earlier_set(certs);
        // A file outside the certificate's folder that the planted link points at.
        test::write_file(dir / "victim", "not the program's");
        fs::create_symlink(dir / "victim", folder / fs::u8path(name));
        const auto chain = test::make_test_chain(2, TestKeyType::ec_p384, "example.com");
        place_whole_set(certs, "example.com", chain);
        // The victim's text is unchanged, so no write went through the link.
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
    // A key temporary swapped for a link halfway through, a chain temporary swapped at the journal
    // step, and the journal's own name taken by a link before the put begins.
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
        // Replaces the named file, or nothing, with a link to the victim.
        auto plant = [&] {
            fs::remove(folder / c.name);
            fs::create_symlink(dir / "victim", folder / c.name);
        };
        // The staged case is planted before the call, so the link is there whether or not the hook
        // reports that step.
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
        // The planted link is removed first because its ".tmp" name would otherwise fail the
        // no-temporaries check in expect_earlier_set.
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
    // chown to other ids needs root, so the test is skipped for other users.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the earlier files another owner and group needs root";
    // Fixed ids the test gives the earlier files, chosen apart from the test user's own.
    constexpr uid_t k_owner = 4243;
    constexpr gid_t k_group = 4242;
    constexpr uid_t k_reader = 4244;
    struct Case {
        const char* file;
        unsigned mode;
        bool access_list;
        // The mode each file must have after the change, compared with the mode set beforehand.
        unsigned mode_after;
    };
    // Each file gets a mode of its own. The key carries an access list for one more reader, and
    // cert.pfx starts at 0604 and must lose everyone's read bit.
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
                // GTEST_SKIP returns from the whole test if the file system of the test folder
                // cannot hold an access list.
                if (!give_access_list(file, *list))
                    GTEST_SKIP() << "the file system of the test folder keeps no access lists";
            }
            // Expected owner, group, mode and access list, compared as one Ownership value.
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
            // ownership_of reads mode, owner, group and access list, so all four are checked at
            // once.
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
        // Mode given to the folder the linked file lies in.
        unsigned folder_mode;
        uid_t target_owner;  // 0: the program's user
        // Where the linked file lies, under the test's folder.
        const char* server;
        // A folder of certs/ that is a link to the server's folder, if any.
        const char* linked_folder;
        // Whether the renewal must write through the link, or be refused before writing anything.
        bool renewed;
    };
    // Only the first two cases pass. Every other case has a folder that others or the group can
    // write, a place among the certificates, or a file of another user.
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
        // The chain is moved to the server folder and a link put in its place, so fullchain.pem
        // points there.
        fs::rename(folder / "fullchain.pem", server / "site.pem");
        fs::create_symlink(server / "site.pem", folder / "fullchain.pem");
        // The mode is set after the move, so the file can still be put into a folder that is about
        // to become read-only for others.
        ASSERT_EQ(::chmod(server.c_str(), c.folder_mode), 0);
        if (c.target_owner != 0) {
            // A group of -1 leaves the file's group as it is and changes the owner only.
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
            // The detail names the link's own path and tells the user to link the whole
            // certificate folder.
            EXPECT_NE(detail.find((folder / "fullchain.pem").string()), std::string::npos) << detail;
            EXPECT_NE(detail.find("整个证书目录"), std::string::npos) << detail;
            // A place under certs or behind a certificate's folder link is also reported as
            // another certificate's folder.
            if (std::string_view(c.server).starts_with("certs/") || c.linked_folder) {
                EXPECT_NE(detail.find("其他证书的目录中"), std::string::npos) << detail;
            }
            // check_cert_file_links run on its own gives the very detail that staging failed with.
            EXPECT_TRUE(check_cert_file_links(folder).error().detail() == staged.error().detail());
            // The refusal happened before anything was written: the server's file, the key and
            // both folders are as they were.
            EXPECT_EQ(test::read_file(server / "site.pem"), earlier.chain.chain_pem);
            EXPECT_EQ(test::read_file(folder / "privkey.pem"), earlier.chain.leaf_key_pem);
            EXPECT_TRUE(temporary_files(folder).empty());
            EXPECT_TRUE(temporary_files(server).empty());
            continue;
        }
        ASSERT_TRUE(staged) << staged.error().to_text() << staged.error().detail().value_or("");
        // The first round is undone and then restaged for a fresh attempt; the second round is
        // finished. Both rounds have to go through the link.
        for (bool row_written : {false, true}) {
            ASSERT_TRUE(put_staged_cert_files_in_place(*staged));
            if (row_written) {
                finish_cert_files(*staged);
            } else {
                undo_cert_files(*staged);
                // The undo put the earlier chain back where the link leads, not beside the link.
                EXPECT_EQ(test::read_file(server / "site.pem"), earlier.chain.chain_pem);
                EXPECT_EQ(test::read_file(folder / "privkey.pem"), earlier.chain.leaf_key_pem);
                staged = stage_cert_files(certs, "example.com", AcmeDirectory::production, chain.chain_pem,
                                          chain.leaf_key_pem, "2027-01-01T00:00:00+00:00");
                ASSERT_TRUE(staged);
            }
        }
        // After the renewal, the link is still a link and the new chain is in the server's file.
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
        // Whether a is renewed through its link, or every change of it is refused.
        bool renewed;
    };
    // Each refused case makes two certificates' real folders the same place, one inside the other,
    // a place among certs that no certificate owns, or certs itself. Only the last case has
    // separate real places.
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
        // The links are made before b's files, so if b's folder is itself a link, the files land
        // where it leads.
        for (const auto& [link, target] : c.links) {
            fs::create_directories(dir / target);
            fs::create_directory_symlink(dir / target, dir / link);
        }
        // The other certificate's set as its issuance left it, before the links came.
        fs::create_directories(certs / "b.example.test" / "sub");
        const auto other = test::make_test_chain(1, TestKeyType::ec_p384, "b.example.test");
        test::write_file(certs / "b.example.test" / "fullchain.pem", other.chain_pem);
        test::write_file(certs / "b.example.test" / "privkey.pem", other.leaf_key_pem);
        // canonical resolves any link, so this is where b's files really are.
        const fs::path other_real = fs::canonical(certs / "b.example.test");

        const std::string folder = c.folder;
        const bool staging = folder.ends_with("@staging");
        // Removes the 8 bytes of "@staging" to get the domain back.
        const std::string domain = staging ? folder.substr(0, folder.size() - 8) : folder;
        const auto chain = test::make_test_chain(2, TestKeyType::ec_p384, domain);
        auto staged = stage_cert_files(certs, domain, staging ? AcmeDirectory::staging : AcmeDirectory::production,
                                       chain.chain_pem, chain.leaf_key_pem, "2027-01-01T00:00:00+00:00");
        if (!c.renewed) {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error().code(), ErrorCode::CertWrite);
            EXPECT_EQ(staged.error().message(), "证书目录是无法安全更新的链接");
            const std::string detail = staged.error().detail().value_or("");
            // The detail names the refused folder and asks for each folder to be linked to a
            // different place.
            EXPECT_NE(detail.find((certs / folder).string()), std::string::npos) << detail;
            EXPECT_NE(detail.find("分别链接到不同的位置"), std::string::npos) << detail;
            // check_cert_folder on its own gives the very detail that staging failed with.
            EXPECT_EQ(check_cert_folder(certs / folder).error().detail(), staged.error().detail());
            // b's files are byte for byte as placed and have no temporaries beside them.
            EXPECT_EQ(test::read_file(other_real / "fullchain.pem"), other.chain_pem);
            EXPECT_EQ(test::read_file(other_real / "privkey.pem"), other.leaf_key_pem);
            EXPECT_TRUE(temporary_files(other_real).empty());
            continue;
        }
        ASSERT_TRUE(staged) << staged.error().to_text() << staged.error().detail().value_or("");
        ASSERT_TRUE(put_staged_cert_files_in_place(*staged));
        finish_cert_files(*staged);
        // The one case that passes writes a's chain through its link into www/a, and b's files
        // stay untouched.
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
    // a's folder is a link to b's folder, which is a real directory.
    fs::create_directory_symlink(certs / "b.example.test", certs / "a.example.test");
    // Checking b alone is refused too, and the detail names a's link.
    auto refused = check_cert_folder(certs / "b.example.test");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().detail().value_or("").find((certs / "a.example.test").string()), std::string::npos)
        << refused.error().detail().value_or("");
    // A folder that is neither linked nor linked to, and does not exist yet, passes.
    EXPECT_TRUE(check_cert_folder(certs / "c.example.test"));
}

// What a run killed while writing leaves behind, and what the start-up sweep makes of it: the
// program's own temporaries by their names and places, nothing of the user's.
TEST(SweepTemporaryFiles, RemovesOnlyTheProgramsOwnTemporaries)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;  // path under the data folder, content
        std::vector<std::pair<const char*, const char*>> after;  // what must be there afterwards
        // Number of files the sweep must report as removed.
        std::size_t removed;
    };
    // The program's temporaries are the set names ending ".tmp" or ".old.tmp" directly in a
    // certificate's folder, plus the extra paths given. User files in sub-folders, other folders,
    // certs itself and ".tmpx" names all stay.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [path, text] : c.files) {
            fs::create_directories((dir / path).parent_path());
            test::write_file(dir / path, text);
        }
        // The sweep takes the certs directory and a list of extra files to remove, such as the
        // vault's temporary, and returns how many it removed.
        EXPECT_EQ(sweep_temporary_files(dir / "certs", {dir / "secrets.tmp"}), c.removed);
        std::vector<std::string> left;
        // Only regular files are collected, so folders left empty by the sweep do not count
        // against the expected list.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            if (entry.is_regular_file())
                left.push_back(fs::relative(entry.path(), dir.path()).string());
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
    TempDir dir;
    const fs::path disk = dir / "disk" / "certs";
    const fs::path server = dir / "nginx";
    fs::create_directories(disk / "a.example");
    fs::create_directories(server);
    // certs is a directory link to another place, which the sweep must follow.
    fs::create_directory_symlink(disk, dir / "certs");
    test::write_file(server / "site.pem", "chain");
    // A temporary named after the linked file, beside the file the link leads to, counts as the
    // program's own.
    test::write_file(server / "site.pem.tmp", "new chain");
    test::write_file(server / "notes.tmp", "the user's");
    fs::create_symlink(server / "site.pem", disk / "a.example" / "fullchain.pem");
    test::write_file(disk / "a.example" / "privkey.pem", "key");
    test::write_file(disk / "a.example" / "privkey.pem.old.tmp", "earlier key");
    // Exactly two are removed: the temporary beside the server's file and the kept copy of the
    // key. The user's notes.tmp stays.
    EXPECT_EQ(sweep_temporary_files(dir / "certs", {}), 2u);
    EXPECT_FALSE(fs::exists(server / "site.pem.tmp"));
    EXPECT_FALSE(fs::exists(disk / "a.example" / "privkey.pem.old.tmp"));
    EXPECT_TRUE(fs::exists(server / "notes.tmp"));
    // The link is still there and still leads to the untouched chain.
    EXPECT_EQ(test::read_file(disk / "a.example" / "fullchain.pem"), "chain");
}

// The sweep runs when the state is created, before anything else can write.
TEST(SweepTemporaryFiles, RunsAtStartUp)
{
    TempDir dir;
    fs::create_directories(dir / "certs" / "a.example");
    test::write_file(dir / "certs" / "a.example" / "fullchain.pem", "chain");
    // A key temporary of the program's own name, which the start-up sweep must remove.
    test::write_file(dir / "certs" / "a.example" / "privkey.pem.tmp", "a key no row knows");
    test::write_file(dir / "certs" / "a.example" / "draft.tmp", "the user's");
    test::write_file(dir / "secrets.tmp", "{}");
    // Opening the state is what runs the sweep.
    auto state = open_app_state(dir.path(), "linux", false, std::make_shared<test::FakeDataProtection>());
    ASSERT_TRUE(state);
    EXPECT_FALSE(fs::exists(dir / "certs" / "a.example" / "privkey.pem.tmp"));
    // secrets.tmp directly under the data folder is removed as well, so the start-up passes it to
    // the sweep.
    EXPECT_FALSE(fs::exists(dir / "secrets.tmp"));
    EXPECT_TRUE(fs::exists(dir / "certs" / "a.example" / "draft.tmp"));
}

TEST(WritePemFile, PathWithoutDirectoryIsRefused)
{
    // A bare file name with no directory part is refused outright, with no detail attached.
    auto result = write_pem_file("fullchain.pem", "c", platform::FileAccess::default_access);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::CertWrite);
    EXPECT_EQ(result.error().message(), "证书路径无效");
    EXPECT_FALSE(result.error().detail());
}

// --- PKCS#12 -----------------------------------------------------------------------------

struct PfxCase {
    // Number of certificates in the test chain, leaf first; the rest go into the PFX as CA
    // certificates.
    int chain_length;
    TestKeyType key;
};

TEST(CertPfx, HoldsKeyLeafAndChainInOrder)
{
    // Chains of one, three and two certificates, covering the case with no CA certificates and
    // both key types.
    const PfxCase cases[] = {{1, TestKeyType::ec_p384}, {3, TestKeyType::rsa2048}, {2, TestKeyType::ec_p384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chain_length);
        TempDir dir;
        const auto chain = test::make_test_chain(c.chain_length, c.key);
        ASSERT_TRUE(place(dir.path(), "example.com", chain.chain_pem, chain.leaf_key_pem, std::string_view(k_password)));
        const fs::path path = dir / "example.com" / "cert.pfx";
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_TRUE(temporary_files(dir / "example.com").empty());

        auto p12 = read_pkcs12(path);
        ASSERT_TRUE(p12);
        // A wrong password must fail the MAC check.
        EXPECT_NE(PKCS12_verify_mac(p12.get(), "wrong", -1), 1);
        // The failed check leaves an error on OpenSSL's queue, which is cleared so later OpenSSL
        // calls start clean.
        ERR_clear_error();
        ASSERT_EQ(PKCS12_verify_mac(p12.get(), k_password, -1), 1);

        const ASN1_OCTET_STRING* mac = nullptr;
        const X509_ALGOR* mac_alg = nullptr;
        const ASN1_OCTET_STRING* salt = nullptr;
        const ASN1_INTEGER* iterations = nullptr;
        // Only the MAC's digest and iteration count are checked; the MAC value and salt pointers
        // are filled but unused.
        PKCS12_get0_mac(&mac, &mac_alg, &salt, &iterations, p12.get());
        const ASN1_OBJECT* mac_md = nullptr;
        X509_ALGOR_get0(&mac_md, nullptr, nullptr, mac_alg);
        // The MAC uses SHA-256 with 2048 iterations.
        EXPECT_EQ(OBJ_obj2nid(mac_md), NID_sha256);
        EXPECT_EQ(ASN1_INTEGER_get(iterations), 2048);

        EVP_PKEY* key = nullptr;
        X509* leaf = nullptr;
        STACK_OF(X509)* ca = nullptr;
        // Parsing with the right password gives key, leaf and CA list; the key must match the
        // leaf.
        ASSERT_EQ(PKCS12_parse(p12.get(), k_password, &key, &leaf, &ca), 1);
        EXPECT_EQ(X509_check_private_key(leaf, key), 1);
        EXPECT_EQ(der_of(leaf), chain.certs_der[0]);
        // No CA certificates leave the list unset.
        const int ca_count = ca ? sk_X509_num(ca) : 0;
        // The CA certificates follow the leaf in the chain's own order, certs_der[1] onward.
        ASSERT_EQ(ca_count, c.chain_length - 1);
        for (int i = 0; i < ca_count; ++i)
            EXPECT_EQ(der_of(sk_X509_value(ca, i)), chain.certs_der[static_cast<std::size_t>(i) + 1]);
        EVP_PKEY_free(key);
        X509_free(leaf);
        sk_X509_pop_free(ca, X509_free);

        // Exactly one key bag and one certificate bag carry the expected friendly name, so the
        // name is on the leaf and its key only, not on any CA certificate.
        int named_keys = 0;
        int named_certs = 0;
        for (const auto& bag : bags_of(p12.get(), k_password)) {
            if (bag.type == NID_pkcs8ShroudedKeyBag && bag.friendly_name == "brevanto")
                ++named_keys;
            if (bag.type == NID_certBag && bag.friendly_name == "brevanto")
                ++named_certs;
        }
        EXPECT_EQ(named_keys, 1);
        EXPECT_EQ(named_certs, 1);
    }
}

// One input that build_cert_pfx must refuse, with its expected message and whether a detail comes
// with it.
struct PfxErrorCase {
    const char* what;
    std::string chain;
    std::string key;
    const char* message;
    // Parse failures carry OpenSSL's detail, while an empty chain has none.
    bool has_detail;
};

TEST(CertPfx, RefusesWhatItCannotUse)
{
    const auto good = test::make_test_chain(1, TestKeyType::ec_p384);
    // A certificate block whose body is not base64, placed after a good chain, so only the later
    // block fails.
    const std::string broken_block =
        "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n";
    // Key text that is not a key, or a chain given as the key, fails key parsing. No PEM block at
    // all counts as an empty chain.
    const PfxErrorCase cases[] = {
        {"key text is not a key", good.chain_pem, "not a key", "私钥解析失败", true},
        {"key given where the chain belongs", good.chain_pem, good.chain_pem, "私钥解析失败", true},
        {"empty chain", "", good.leaf_key_pem, "证书链为空", false},
        {"chain without blocks", "just text", good.leaf_key_pem, "证书链为空", false},
        {"broken certificate block", good.chain_pem + broken_block, good.leaf_key_pem, "证书链解析失败", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = build_cert_pfx(c.chain, c.key, k_password);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().detail().has_value(), c.has_detail);
        // On every refusal, build_cert_pfx leaves OpenSSL's error queue empty.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// A cert.pfx or readme that cannot be written (a full disk) fails with its own text, leaves no
// temporary of it and keeps the earlier file.
TEST(CertFileSet, AnExtraFileThatCannotBeWrittenFails)
{
    struct Case {
        const char* file;
        const char* message;
    };
    // Each extra file must fail with its own message.
    const Case cases[] = {{"cert.pfx", "无法写入 PFX 文件"}, {"证书说明.txt", "无法写入说明文件"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const fs::path folder = dir / "example.com";
        const auto chain = test::make_test_chain(3, TestKeyType::rsa2048, "example.com");
        fs::create_directories(folder);
        // An earlier file of that name, which must survive the failed write.
        test::write_file(folder / fs::u8path(c.file), "earlier file");
        auto staged = stage_cert_files(dir.path(), "example.com", AcmeDirectory::production, chain.chain_pem,
                                       chain.leaf_key_pem, "");
        ASSERT_TRUE(staged);
        auto pfx = build_cert_pfx(chain.chain_pem, chain.leaf_key_pem, k_password);
        ASSERT_TRUE(pfx);
        Result<void> result = [&] {
            // A 64-byte file size limit, too small for either file, lifted again when the lambda
            // returns.
            test::FileSizeLimit limit(64);
            return std::string_view(c.file) == "cert.pfx"
                       ? stage_cert_pfx(*staged, *pfx)
                       : stage_cert_readme(*staged, "example.com", k_password, PfxWritten::yes);
        }();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_TRUE(result.error().detail());
        // The failed write removed its own temporary straight away, before the drop.
        EXPECT_FALSE(fs::exists(folder / fs::u8path(std::string(c.file) + ".tmp")));
        // Dropping the staged set clears the chain and key temporaries as well, and the earlier
        // file stays as it was.
        drop_staged_cert_files(*staged);
        EXPECT_EQ(test::read_file(folder / fs::u8path(c.file)), "earlier file");
        EXPECT_TRUE(temporary_files(folder).empty());
    }
}

// --- readme ------------------------------------------------------------------------------

TEST(CertReadme, TextByteForByte)
{
    // The readme starts with a UTF-8 byte order mark and uses CRLF line ends; the domain is
    // written as given, wildcard included.
    const std::string head =
        "\xEF\xBB\xBF"
        "SSL 证书说明\r\n"
        "================\r\n"
        "\r\n"
        "域名: *.example.com\r\n"
        "\r\n"
        "文件清单:\r\n"
        "1. fullchain.pem  证书链（PEM 格式，nginx / Apache 用）\r\n"
        "2. privkey.pem    私钥（PEM 格式）\r\n";
    // The closing lines are the same whether or not the PFX was written.
    const std::string tail =
        "\r\n"
        "注意: 证书每 90 天自动续期，续期后会同步更新上述文件；\r\n"
        "在 IIS 中更新证书时请重新导入 cert.pfx。\r\n";
    struct Case {
        PfxWritten pfx;
        std::string middle;
    };
    // With a PFX, the middle lists cert.pfx with the password given to stage_cert_readme and
    // import steps. Without one, it is a single line saying the file could not be made.
    const Case cases[] = {
        {PfxWritten::yes,
         "  3. cert.pfx       IIS 格式证书（PKCS#12，密码: 246810）\r\n"
         "\r\n"
         "IIS 导入方法:\r\n"
         "打开 IIS 管理器 → 服务器证书 → 导入 → 选择 cert.pfx →\r\n"
         "输入密码 246810 → 确定，然后在站点绑定中选择该证书。\r\n"},
        {PfxWritten::no, "  3. cert.pfx       本机未能生成（不影响 PEM 证书使用）\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pfx == PfxWritten::yes ? "with pfx" : "without pfx");
        TempDir dir;
        // The readme does not look at the chain or key, so placeholders are enough.
        auto staged = stage_cert_files(dir.path(), "*.example.com", AcmeDirectory::production, "c", "k", "");
        ASSERT_TRUE(staged);
        ASSERT_TRUE(stage_cert_readme(*staged, "*.example.com", "246810", c.pfx));
        ASSERT_TRUE(put_staged_cert_files_in_place(*staged));
        finish_cert_files(*staged);
        // The wildcard domain's folder, where the readme lands under its non-ASCII name.
        const fs::path folder = dir / "_.example.com";
        EXPECT_EQ(test::read_file(folder / fs::u8path("证书说明.txt")), head + c.middle + tail);
        EXPECT_TRUE(temporary_files(folder).empty());
    }
}

}  // namespace
}  // namespace ombri
