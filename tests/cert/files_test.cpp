#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "cert/files.hpp"
#include "state/app_state.hpp"
#include "support/fake_data_protection.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TestKeyType;

constexpr const char* k_password = "test-pfx-pass";

unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

std::vector<std::string> temporary_files(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".tmp"))
            names.push_back(name);
    }
    return names;
}

struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};

std::unique_ptr<PKCS12, Pkcs12Free> read_pkcs12(const fs::path& path)
{
    const std::string der = test::read_file(path);
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    return std::unique_ptr<PKCS12, Pkcs12Free>(d2i_PKCS12(nullptr, &in, static_cast<long>(der.size())));
}

std::string der_of(X509* cert)
{
    const int length = i2d_X509(cert, nullptr);
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return der;
}

struct BagInfo {
    int type;
    std::string friendly_name;
};

// The safe bags of the file, with the encrypted ones opened by the password.
std::vector<BagInfo> bags_of(PKCS12* p12, const char* password)
{
    std::vector<BagInfo> out;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        const int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data)
            bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted) {
            EXPECT_EQ(OBJ_obj2nid(p7->d.encrypted->enc_data->algorithm->algorithm), NID_pbes2);
            bags = PKCS12_unpack_p7encdata(p7, password, -1);
        }
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
            char* name = PKCS12_get_friendlyname(bag);
            out.push_back({PKCS12_SAFEBAG_get_nid(bag), name ? name : ""});
            OPENSSL_free(name);
            if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
                const X509_ALGOR* alg = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
                EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_pbes2);
            }
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return out;
}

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
            auto removed = remove_cert_dir(certs, name, directory);
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().message(), "证书目录名无效");
            auto written = write_cert_files(certs, name, directory, "c", "k");
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message(), "证书目录名无效");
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

TEST(ParseAcmeDirectory, KnowsTheTwoDirectories)
{
    EXPECT_EQ(parse_acme_directory("production"), AcmeDirectory::production);
    EXPECT_EQ(parse_acme_directory("staging"), AcmeDirectory::staging);
    EXPECT_FALSE(parse_acme_directory("Staging"));
    EXPECT_FALSE(parse_acme_directory(""));
}

// --- PEM files ---------------------------------------------------------------------------

TEST(WriteCertFiles, WritesChainAndKeyAsGiven)
{
    TempDir dir;
    const auto chain = test::make_test_chain(2, TestKeyType::rsa2048);
    auto paths = write_cert_files(dir.path(), "*.example.com", AcmeDirectory::production,
                                  chain.chain_pem, chain.leaf_key_pem);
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

TEST(WriteCertFiles, RewriteReplacesBothAndTightensAnOpenKey)
{
    TempDir dir;
    ASSERT_TRUE(write_cert_files(dir.path(), "example.com", AcmeDirectory::production, "old chain", "old key"));
    const fs::path key = dir / "example.com" / "privkey.pem";
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // A temporary file left by a crash, world-readable, is reused with the key's mode.
    test::write_file(dir / "example.com" / "privkey.pem.tmp", "stale");
    fs::permissions(dir / "example.com" / "privkey.pem.tmp", fs::perms::all);
    auto paths = write_cert_files(dir.path(), "example.com", AcmeDirectory::production, "new chain", "new key");
    ASSERT_TRUE(paths) << paths.error().to_text();
    EXPECT_EQ(test::read_file(paths->chain), "new chain");
    EXPECT_EQ(test::read_file(paths->key), "new key");
    EXPECT_EQ(mode_of(paths->key), 0600u);
    EXPECT_TRUE(temporary_files(dir / "example.com").empty());
}

TEST(WriteCertFiles, StagingAndProductionAreKeptApart)
{
    TempDir dir;
    auto production = write_cert_files(dir.path(), "*.example.com", AcmeDirectory::production, "prod chain", "prod key");
    auto staging = write_cert_files(dir.path(), "*.example.com", AcmeDirectory::staging, "stg chain", "stg key");
    ASSERT_TRUE(production && staging);
    EXPECT_NE(production->chain.parent_path(), staging->chain.parent_path());
    EXPECT_EQ(test::read_file(production->chain), "prod chain");
    EXPECT_EQ(test::read_file(production->key), "prod key");
    EXPECT_EQ(test::read_file(staging->chain), "stg chain");

    ASSERT_TRUE(remove_cert_dir(dir.path(), "*.example.com", AcmeDirectory::staging));
    EXPECT_FALSE(fs::exists(staging->chain.parent_path()));
    EXPECT_EQ(test::read_file(production->chain), "prod chain");
    EXPECT_EQ(test::read_file(production->key), "prod key");

    ASSERT_TRUE(remove_cert_dir(dir.path(), "*.example.com", AcmeDirectory::production));
    EXPECT_FALSE(fs::exists(production->chain.parent_path()));
    // A directory that never existed is no error.
    EXPECT_TRUE(remove_cert_dir(dir.path(), "never.example.com", AcmeDirectory::production));
}

TEST(WriteCertFiles, FailedKeyWriteKeepsTheEarlierPairAndNoTemporaryFile)
{
    TempDir dir;
    ASSERT_TRUE(write_cert_files(dir.path(), "example.com", AcmeDirectory::production, "old chain", "old key"));
    const std::string big_key(64 * 1024, 'k');
    Result<CertFilePaths> result = [&] {
        test::FileSizeLimit limit(16 * 1024);
        return write_cert_files(dir.path(), "example.com", AcmeDirectory::production, "new chain", big_key);
    }();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::CertWrite);
    EXPECT_EQ(result.error().message(), "无法写入证书文件");
    EXPECT_TRUE(result.error().detail());
    EXPECT_EQ(test::read_file(dir / "example.com" / "fullchain.pem"), "old chain");
    EXPECT_EQ(test::read_file(dir / "example.com" / "privkey.pem"), "old key");
    EXPECT_TRUE(temporary_files(dir / "example.com").empty());
}

TEST(WriteCertFiles, FailedKeyMoveRestoresTheEarlierChain)
{
    struct Case {
        const char* what;
        bool earlier_chain;
    };
    for (const Case c : {Case{"with an earlier chain", true}, Case{"first issue", false}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path cert_dir = dir / "example.com";
        fs::create_directories(cert_dir / "privkey.pem" / "in-the-way");
        if (c.earlier_chain)
            test::write_file(cert_dir / "fullchain.pem", "old chain");
        auto result = write_cert_files(dir.path(), "example.com", AcmeDirectory::production, "new chain", "new key");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(result.error().message(), "无法保存私钥文件");
        EXPECT_TRUE(result.error().detail());
        if (c.earlier_chain)
            EXPECT_EQ(test::read_file(cert_dir / "fullchain.pem"), "old chain");
        else
            EXPECT_FALSE(fs::exists(cert_dir / "fullchain.pem"));
        EXPECT_TRUE(temporary_files(cert_dir).empty());
    }
}

TEST(WriteCertFiles, DirectoryThatCannotBeCreated)
{
    TempDir dir;
    test::write_file(dir / "certs", "a file, not a directory");
    auto result = write_cert_files(dir / "certs", "example.com", AcmeDirectory::production, "c", "k");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "无法创建证书目录");
    EXPECT_TRUE(result.error().detail());
}

// What a run killed while writing leaves behind, and what the start-up sweep makes of it.
TEST(SweepTemporaryFiles, RemovesLeftoversAndPutsBackAChainCutOffBeforeItsKey)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;  // path under the data folder, content
        std::vector<std::pair<const char*, const char*>> after;  // what must be there afterwards
        std::size_t removed;
    };
    const Case cases[] = {
        {"both temporary PEM files, nothing moved yet",
         {{"certs/a.example/fullchain.pem.tmp", "new chain"}, {"certs/a.example/privkey.pem.tmp", "new key"}},
         {},
         2},
        {"a vault write cut off", {{"secrets.bin", "{}"}, {"secrets.tmp", "{\"x\":\"y\"}"}}, {{"secrets.bin", "{}"}}, 1},
        {"chain moved, key not yet",
         {{"certs/a.example/fullchain.pem", "new chain"},
          {"certs/a.example/fullchain.pem.prev.tmp", "old chain"},
          {"certs/a.example/privkey.pem", "old key"},
          {"certs/a.example/privkey.pem.tmp", "new key"}},
         {{"certs/a.example/fullchain.pem", "old chain"}, {"certs/a.example/privkey.pem", "old key"}},
         1},
        {"both moved, the saved chain not yet removed",
         {{"certs/a.example/fullchain.pem", "new chain"},
          {"certs/a.example/fullchain.pem.prev.tmp", "old chain"},
          {"certs/a.example/privkey.pem", "new key"}},
         {{"certs/a.example/fullchain.pem", "new chain"}, {"certs/a.example/privkey.pem", "new key"}},
         1},
        {"extras and other files", {{"certs/b@staging/cert.pfx.tmp", "p"}, {"app.log", "l"}, {"notes.tmpx", "n"}},
         {{"app.log", "l"}, {"notes.tmpx", "n"}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [path, text] : c.files) {
            fs::create_directories((dir / path).parent_path());
            test::write_file(dir / path, text);
        }
        EXPECT_EQ(sweep_temporary_files(dir.path()), c.removed);
        std::vector<std::string> left;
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

// The sweep runs when the state is created, before anything else can write.
TEST(SweepTemporaryFiles, RunsAtStartUp)
{
    TempDir dir;
    fs::create_directories(dir / "certs" / "a.example");
    test::write_file(dir / "certs" / "a.example" / "privkey.pem.tmp", "a key no row knows");
    test::write_file(dir / "secrets.tmp", "{}");
    auto state = AppState::create(dir.path(), "linux", false, std::make_shared<test::FakeDataProtection>());
    ASSERT_TRUE(state);
    EXPECT_FALSE(fs::exists(dir / "certs" / "a.example" / "privkey.pem.tmp"));
    EXPECT_FALSE(fs::exists(dir / "secrets.tmp"));
}

TEST(WritePemFile, PathWithoutDirectoryIsRefused)
{
    auto result = write_pem_file("fullchain.pem", "c", platform::FileAccess::default_access);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::CertWrite);
    EXPECT_EQ(result.error().message(), "证书路径无效");
    EXPECT_FALSE(result.error().detail());
}

// --- PKCS#12 -----------------------------------------------------------------------------

struct PfxCase {
    int chain_length;
    TestKeyType key;
};

TEST(WriteCertPfx, HoldsKeyLeafAndChainInOrder)
{
    const PfxCase cases[] = {{1, TestKeyType::ec_p384}, {3, TestKeyType::rsa2048}, {2, TestKeyType::ec_p384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chain_length);
        TempDir dir;
        const auto chain = test::make_test_chain(c.chain_length, c.key);
        auto path = write_cert_pfx(dir.path(), chain.chain_pem, chain.leaf_key_pem, k_password);
        ASSERT_TRUE(path) << path.error().to_text();
        EXPECT_EQ(*path, dir / "cert.pfx");
        EXPECT_EQ(mode_of(*path), 0600u);
        EXPECT_TRUE(temporary_files(dir.path()).empty());

        auto p12 = read_pkcs12(*path);
        ASSERT_TRUE(p12);
        EXPECT_NE(PKCS12_verify_mac(p12.get(), "wrong", -1), 1);
        ERR_clear_error();
        ASSERT_EQ(PKCS12_verify_mac(p12.get(), k_password, -1), 1);

        const ASN1_OCTET_STRING* mac = nullptr;
        const X509_ALGOR* mac_alg = nullptr;
        const ASN1_OCTET_STRING* salt = nullptr;
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(&mac, &mac_alg, &salt, &iterations, p12.get());
        const ASN1_OBJECT* mac_md = nullptr;
        X509_ALGOR_get0(&mac_md, nullptr, nullptr, mac_alg);
        EXPECT_EQ(OBJ_obj2nid(mac_md), NID_sha256);
        EXPECT_EQ(ASN1_INTEGER_get(iterations), 2048);

        EVP_PKEY* key = nullptr;
        X509* leaf = nullptr;
        STACK_OF(X509)* ca = nullptr;
        ASSERT_EQ(PKCS12_parse(p12.get(), k_password, &key, &leaf, &ca), 1);
        EXPECT_EQ(X509_check_private_key(leaf, key), 1);
        EXPECT_EQ(der_of(leaf), chain.certs_der[0]);
        // No CA certificates leave the list unset.
        const int ca_count = ca ? sk_X509_num(ca) : 0;
        ASSERT_EQ(ca_count, c.chain_length - 1);
        for (int i = 0; i < ca_count; ++i)
            EXPECT_EQ(der_of(sk_X509_value(ca, i)), chain.certs_der[static_cast<std::size_t>(i) + 1]);
        EVP_PKEY_free(key);
        X509_free(leaf);
        sk_X509_pop_free(ca, X509_free);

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

struct PfxErrorCase {
    const char* what;
    std::string chain;
    std::string key;
    const char* message;
    bool has_detail;
};

TEST(WriteCertPfx, RefusesWhatItCannotUse)
{
    const auto good = test::make_test_chain(1, TestKeyType::ec_p384);
    const std::string broken_block =
        "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n";
    const PfxErrorCase cases[] = {
        {"key text is not a key", good.chain_pem, "not a key", "私钥解析失败", true},
        {"key given where the chain belongs", good.chain_pem, good.chain_pem, "私钥解析失败", true},
        {"empty chain", "", good.leaf_key_pem, "证书链为空", false},
        {"chain without blocks", "just text", good.leaf_key_pem, "证书链为空", false},
        {"broken certificate block", good.chain_pem + broken_block, good.leaf_key_pem, "证书链解析失败", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto result = write_cert_pfx(dir.path(), c.chain, c.key, k_password);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().detail().has_value(), c.has_detail);
        EXPECT_FALSE(fs::exists(dir / "cert.pfx"));
        EXPECT_TRUE(temporary_files(dir.path()).empty());
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(WriteCertPfx, FailedWriteKeepsTheEarlierFileAndNoTemporaryFile)
{
    TempDir dir;
    const auto chain = test::make_test_chain(3, TestKeyType::rsa2048);
    test::write_file(dir / "cert.pfx", "earlier pfx");
    Result<fs::path> result = [&] {
        test::FileSizeLimit limit(512);
        return write_cert_pfx(dir.path(), chain.chain_pem, chain.leaf_key_pem, k_password);
    }();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "无法写入 PFX 文件");
    EXPECT_TRUE(result.error().detail());
    EXPECT_EQ(test::read_file(dir / "cert.pfx"), "earlier pfx");
    EXPECT_TRUE(temporary_files(dir.path()).empty());
}

// --- readme ------------------------------------------------------------------------------

TEST(WriteCertReadme, TextByteForByte)
{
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
    const std::string tail =
        "\r\n"
        "注意: 证书每 90 天自动续期，续期后会同步更新上述文件；\r\n"
        "在 IIS 中更新证书时请重新导入 cert.pfx。\r\n";
    struct Case {
        PfxWritten pfx;
        std::string middle;
    };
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
        auto path = write_cert_readme(dir.path(), "*.example.com", "246810", c.pfx);
        ASSERT_TRUE(path) << path.error().to_text();
        EXPECT_EQ(*path, dir.path() / fs::u8path("证书说明.txt"));
        EXPECT_EQ(test::read_file(*path), head + c.middle + tail);
        EXPECT_TRUE(temporary_files(dir.path()).empty());
    }
}

TEST(WriteCertReadme, MissingDirectoryIsNotCreated)
{
    TempDir dir;
    auto result = write_cert_readme(dir / "absent", "example.com", "246810", PfxWritten::no);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::CertWrite);
    EXPECT_EQ(result.error().message(), "无法写入说明文件");
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

}  // namespace
}  // namespace ombri
