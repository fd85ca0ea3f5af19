#include "acme/issued_certificate.hpp"

#include <clocale>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cert/file_match.hpp"
#include "common/openssl_owner.hpp"
#include "common/time_format.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_pki.hpp"

namespace ombri {
namespace {

constexpr std::chrono::hours k_day{24};

struct Leaf {
    std::string chain_pem;
    std::string key_pem;
};

void add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_TRUE(ext);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

template <class Write>
std::string pem(Write write)
{
    OpenSslOwner<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    write(bio.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

struct Entry {
    const char* field;
    std::string value;
};

// A leaf with the given dNSNames ("DNS:a,DNS:b"), valid between the two ASN.1 times
// ("YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ"), followed by the CA that issued it (valid from 2020 to
// 2099), whose name has the given entries in that order.
Leaf make_leaf(const std::string& alt_names, const std::string& not_before, const std::string& not_after,
               const std::vector<Entry>& ca_name = {{"CN", "Test CA"}})
{
    using Key = OpenSslOwner<EVP_PKEY, EVP_PKEY_free>;
    using Cert = OpenSslOwner<X509, X509_free>;
    auto certificate = [](EVP_PKEY* key, const std::vector<Entry>& name, X509* issuer, const std::string& from,
                          const std::string& to) {
        Cert cert(X509_new());
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer ? 2 : 1);
        for (const Entry& e : name)
            EXPECT_EQ(X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), e.field, MBSTRING_UTF8,
                                                 reinterpret_cast<const unsigned char*>(e.value.c_str()), -1, -1, 0),
                      1);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
        EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), from.c_str()), 1);
        EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), to.c_str()), 1);
        X509_set_pubkey(cert.get(), key);
        return cert;
    };
    Key ca_key(EVP_EC_gen("P-256"));
    Cert ca = certificate(ca_key.get(), ca_name, nullptr, "20200101000000Z", "20991231000000Z");
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    EXPECT_GT(X509_sign(ca.get(), ca_key.get(), EVP_sha256()), 0);
    Key key(EVP_EC_gen("P-256"));
    Cert cert = certificate(key.get(), {{"CN", "leaf"}}, ca.get(), not_before, not_after);
    add_extension(cert.get(), ca.get(), NID_subject_alt_name, alt_names.c_str());
    EXPECT_GT(X509_sign(cert.get(), ca_key.get(), EVP_sha256()), 0);
    return Leaf{pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }) +
                    pem([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); }),
                pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// A leaf for a.example, from 2020 until `not_after`, of a CA named by `ca_name`.
Leaf a_example_leaf(const std::string& not_after, const std::vector<Entry>& ca_name = {{"CN", "Test CA"}})
{
    return make_leaf("DNS:a.example", "20200101000000Z", not_after, ca_name);
}

// The leaf held to the job that asked for a.example in 2025.
Result<CheckedCertificate> checked_in_2025(const Leaf& leaf)
{
    const SystemTime now = *parse_rfc3339("2025-01-01T00:00:00+00:00");
    return check_issued_certificate(leaf.chain_pem, CertificateExpectation{leaf.key_pem, {"a.example"}, now});
}

// The issuer shown of a taken certificate is the values of its issuer's name, in the name's order.
TEST(CheckIssuedCertificate, IssuerIsTheValuesOfTheNameInItsOrder)
{
    const struct {
        std::vector<Entry> name;
        std::string issuer;
    } cases[] = {
        {{{"C", "US"}, {"O", "Let's Encrypt"}, {"CN", "R11"}}, "US, Let's Encrypt, R11"},
        {{{"O", "测试机构"}, {"CN", "Zertifizierungsstelle Ü"}}, "测试机构, Zertifizierungsstelle Ü"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issuer);
        auto checked = checked_in_2025(a_example_leaf("20301231235959Z", c.name));
        ASSERT_TRUE(checked) << checked.error().detail().value_or("");
        EXPECT_EQ(checked->leaf.issuer, c.issuer);
        EXPECT_EQ(checked->leaf.not_after, "2030-12-31T23:59:59+00:00");
    }
}

// The end is stored as RFC 3339 and later held against the end the restore reads of a folder's
// chain, so both readings must name the same second, in either ASN.1 time form.
TEST(CheckIssuedCertificate, EndOfValidityForms)
{
    struct Case {
        std::string asn1;
        std::string rfc3339;
    };
    const Case cases[] = {
        {"300105040715Z", "2030-01-05T04:07:15+00:00"},    // UTCTime, one-digit day
        {"20301215040715Z", "2030-12-15T04:07:15+00:00"},  // two-digit day
        {"20990704083000Z", "2099-07-04T08:30:00+00:00"},  // beyond 2038
        {"99991231235959Z", "9999-12-31T23:59:59+00:00"},  // "no expiry", beyond 2262
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asn1);
        auto checked = checked_in_2025(a_example_leaf(c.asn1));
        ASSERT_TRUE(checked) << checked.error().detail().value_or("");
        EXPECT_EQ(checked->leaf.not_after, c.rfc3339);
        const auto restored = leaf_not_after(checked->chain_pem);
        ASSERT_TRUE(restored);
        const auto stored = parse_rfc3339(checked->leaf.not_after);
        ASSERT_TRUE(stored);
        // In seconds: the system clock's nanoseconds end in 2262.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(stored->time_since_epoch()).count(), *restored);
    }
}

// What is shown and stored is the leaf's, not that of a certificate further up the chain.
TEST(CheckIssuedCertificate, IssuerAndEndAreTheFirstCertificates)
{
    const test::TestAuthority root("Root");
    const test::TestAuthority intermediate = root.intermediate({.common_name = "Leaf Issuer"});
    const std::string key = test::make_test_chain(1, test::TestKeyType::ec_p384).leaf_key_pem;
    const SystemTime before = std::chrono::floor<std::chrono::seconds>(system_now());
    const std::string leaf =
        intermediate.issue(key, {.common_name = "a.example", .alt_names = {"DNS:a.example"}, .not_after = 10 * k_day});
    const SystemTime after = system_now();
    auto checked = check_issued_certificate(leaf + intermediate.certificate_pem() + root.certificate_pem(),
                                            CertificateExpectation{key, {"a.example"}, after});
    ASSERT_TRUE(checked) << checked.error().detail().value_or("");
    EXPECT_EQ(checked->leaf.issuer, "Leaf Issuer");
    // The intermediate ends in 90 days, the root in ten years.
    const auto end = parse_rfc3339(checked->leaf.not_after);
    ASSERT_TRUE(end) << checked->leaf.not_after;
    EXPECT_GE(*end, before + 10 * k_day);
    EXPECT_LE(*end, after + 10 * k_day);
}

// A text that holds no readable certificate is refused as a broken chain, saying which block.
TEST(CheckIssuedCertificate, NotACertificate)
{
    const struct {
        std::string_view text;
        std::string detail_start;
    } cases[] = {
        {"", "证书链中没有证书"},
        {"hello", "证书链中没有证书"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "证书链的第 1 段不是完整的证书："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto checked = check_issued_certificate(c.text, CertificateExpectation{"", {"a.example"}, system_now()});
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code(), ErrorCode::CertDownload);
        EXPECT_EQ(checked.error().message(), "下载的证书链无效");
        EXPECT_TRUE(checked.error().detail().value_or("").starts_with(c.detail_start))
            << checked.error().detail().value_or("");
    }
}

// Month names in another language must not change the result; March is "Mär" in German.
TEST(CheckIssuedCertificate, EndIndependentOfTheLocale)
{
    const Leaf leaf = a_example_leaf("20300305040715Z");
    test::ScopedLocale german("de_DE");
    if (!german.active())
        GTEST_SKIP() << "no German locale available";
    auto checked = checked_in_2025(leaf);
    ASSERT_TRUE(checked) << checked.error().detail().value_or("");
    EXPECT_EQ(checked->leaf.not_after, "2030-03-05T04:07:15+00:00");
}

// The authority's clock may be a few minutes ahead of ours; more is a certificate that does not
// serve yet. A certificate that has ended serves nobody, whatever the clocks say.
TEST(CheckIssuedCertificate, ValidNowGiveOrTakeTheClockSkewAtItsStart)
{
    const Leaf leaf = make_leaf("DNS:a.example,DNS:*.a.example", "20300101120000Z", "20300401120000Z");
    const struct {
        const char* now;
        std::string detail;
    } cases[] = {
        {"2030-02-01T00:00:00+00:00", ""},
        {"2030-01-01T11:56:00+00:00", ""},
        {"2030-04-01T11:59:00+00:00", ""},
        {"2030-04-01T12:00:00+00:00", ""},
        {"2030-01-01T11:54:00+00:00", "证书自 2030-01-01T12:00:00+00:00 起才生效"},
        {"2030-04-01T12:00:01+00:00", "证书已于 2030-04-01T12:00:00+00:00 过期"},
        {"2030-04-01T12:04:00+00:00", "证书已于 2030-04-01T12:00:00+00:00 过期"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        auto checked = check_issued_certificate(
            leaf.chain_pem, CertificateExpectation{leaf.key_pem, {"*.a.example", "A.example"}, *parse_rfc3339(c.now)});
        if (c.detail.empty()) {
            ASSERT_TRUE(checked) << checked.error().detail().value_or("");
            EXPECT_EQ(checked->leaf.not_after, "2030-04-01T12:00:00+00:00");
            EXPECT_EQ(checked->chain_pem, leaf.chain_pem);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code(), ErrorCode::CertDownload);
        EXPECT_EQ(checked.error().detail(), c.detail);
    }
}

TEST(CheckIssuedCertificate, NamesShownAreBoundedAndPrintable)
{
    std::string many;
    for (int i = 0; i < 12; ++i)
        many += (many.empty() ? "DNS:n" : ",DNS:n") + std::to_string(i) + ".example";
    const Leaf leaf = make_leaf(many, "20200101000000Z", "20991231000000Z");
    auto checked = check_issued_certificate(leaf.chain_pem,
                                            CertificateExpectation{leaf.key_pem, {"a.example"}, system_now()});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().detail(),
              "证书的域名（n0.example, n1.example, n10.example, n11.example, n2.example, n3.example, n4.example, "
              "n5.example 等 12 个）与申请的域名（a.example）不一致");
}

}  // namespace
}  // namespace ombri
