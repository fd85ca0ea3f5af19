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
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TestKeyType;
using namespace cert_test;

// --- PKCS#12 -----------------------------------------------------------------------------

struct PfxCase {
    int chain_length;
    TestKeyType key;
};

TEST(CertPfx, HoldsKeyLeafAndChainInOrder)
{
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

TEST(CertPfx, RefusesWhatItCannotUse)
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
        auto result = build_cert_pfx(c.chain, c.key, k_password);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().detail().has_value(), c.has_detail);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// --- readme ------------------------------------------------------------------------------

TEST(CertReadme, LifetimeInDaysOrHours)
{
    const SystemTime at = *parse_rfc3339("2026-06-01T00:00:00+00:00");
    using std::chrono::hours;
    using std::chrono::minutes;
    struct Case {
        SystemTime::duration life;
        const char* text;
    };
    const Case cases[] = {
        {hours(24 * 90), "90 天"},
        {hours(24 * 90) - minutes(1), "90 天"},
        {hours(24 * 6), "6 天"},
        {hours(48), "2 天"},
        {hours(47), "47 小时"},
        {hours(12), "12 小时"},
        {minutes(20), "1 小时"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lifetime_text(at, at + c.life), c.text);
        EXPECT_EQ(lifetime_text(format_rfc3339_utc(at), format_rfc3339_utc(at + c.life)), c.text);
    }
    EXPECT_EQ(lifetime_text("soon", format_rfc3339_utc(at)), "");
    // Without a lifetime the readme names none.
    const std::string text = cert_readme_text("a.example", "", PfxWritten::no);
    EXPECT_NE(text.find("注意: 证书到期前会自动续期，"), std::string::npos);
}

TEST(CertReadme, TextByteForByte)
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
        "注意: 本证书有效期 12 小时，到期前会自动续期，续期后会同步更新上述文件；\r\n"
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
        auto staged = stage_cert_files(dir.path(), "*.example.com", AcmeDirectory::production, "c", "k", "");
        ASSERT_TRUE(staged);
        ASSERT_TRUE(stage_cert_readme(*staged, "*.example.com", "246810", c.pfx, "12 小时"));
        ASSERT_TRUE(put_staged_cert_files_in_place(*staged));
        finish_cert_files(*staged);
        const fs::path folder = dir / "_.example.com";
        EXPECT_EQ(test::read_file(folder / fs::u8path("证书说明.txt")), head + c.middle + tail);
        EXPECT_TRUE(temporary_files(folder).empty());
    }
}

}  // namespace
}  // namespace ombri
