#include "acme/issued_certificate.hpp"

#include <clocale>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include "support/scoped_locale.hpp"
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/time_format.hpp"

namespace ombri {
namespace {

struct Entry {
    const char* field;
    std::string value;
};

// A self-signed certificate with the given issuer entries (subject alike) and end of validity
// in ASN.1 text form ("YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ"), as PEM.
std::string make_certificate(const std::vector<Entry>& issuer, const std::string& not_after)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    EXPECT_TRUE(key);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_NAME* name = X509_NAME_new();
    for (const Entry& e : issuer)
        EXPECT_EQ(X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(e.value.c_str()), -1, -1, 0),
                  1);
    X509_set_issuer_name(cert.get(), name);
    X509_set_subject_name(cert.get(), name);
    X509_NAME_free(name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), not_after.c_str()), 1);
    X509_set_pubkey(cert.get(), key.get());
    EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

TEST(ParseIssuedCertificate, IssuerValuesInNameOrder)
{
    std::string pem = make_certificate({{"C", "US"}, {"O", "Let's Encrypt"}, {"CN", "R11"}}, "20301231235959Z");
    auto parsed = parse_issued_certificate(pem);
    ASSERT_TRUE(parsed) << parsed.error().detail().value_or("");
    EXPECT_EQ(parsed->issuer, "US, Let's Encrypt, R11");
    EXPECT_EQ(parsed->not_after, "2030-12-31T23:59:59+00:00");
}

TEST(ParseIssuedCertificate, NonAsciiIssuerAsUtf8)
{
    std::string pem = make_certificate({{"O", "测试机构"}, {"CN", "Zertifizierungsstelle Ü"}}, "20300101000000Z");
    auto parsed = parse_issued_certificate(pem);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->issuer, "测试机构, Zertifizierungsstelle Ü");
}

TEST(ParseIssuedCertificate, EndOfValidityForms)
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
        auto parsed = parse_issued_certificate(make_certificate({{"CN", "Test CA"}}, c.asn1));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->not_after, c.rfc3339);
    }
}

TEST(ParseIssuedCertificate, OnlyTheFirstCertificateOfTheChain)
{
    std::string chain = make_certificate({{"CN", "Leaf Issuer"}}, "20300101000000Z") +
                        make_certificate({{"CN", "Root"}}, "20400101000000Z");
    auto parsed = parse_issued_certificate(chain);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->issuer, "Leaf Issuer");
    EXPECT_EQ(parsed->not_after, "2030-01-01T00:00:00+00:00");
}

TEST(ParseIssuedCertificate, NotACertificate)
{
    for (std::string_view text : {std::string_view(""), std::string_view("hello"),
                                  std::string_view("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
        SCOPED_TRACE(text);
        auto parsed = parse_issued_certificate(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(parsed.error().message(), "证书解析失败");
        ASSERT_TRUE(parsed.error().detail());
        EXPECT_FALSE(parsed.error().detail()->empty());
    }
}

// Month names in another language must not change the result; March is "Mär" in German.
TEST(ParseIssuedCertificate, IndependentOfTheLocale)
{
    std::string pem = make_certificate({{"CN", "Test CA"}}, "20300305040715Z");
    test::ScopedLocale german("de_DE");
    if (!german.active())
        GTEST_SKIP() << "no German locale available";
    auto parsed = parse_issued_certificate(pem);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->not_after, "2030-03-05T04:07:15+00:00");
}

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
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    write(bio.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// A leaf with the given dNSNames ("DNS:a,DNS:b"), valid between the two ASN.1 times, followed by
// the CA that issued it (valid from 2020 to 2099).
Leaf make_leaf(const std::string& alt_names, const std::string& not_before, const std::string& not_after)
{
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
    auto certificate = [](EVP_PKEY* key, const char* name, X509* issuer, const std::string& from, const std::string& to) {
        Cert cert(X509_new(), &X509_free);
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer ? 2 : 1);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
        EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), from.c_str()), 1);
        EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), to.c_str()), 1);
        X509_set_pubkey(cert.get(), key);
        return cert;
    };
    Key ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    Cert ca = certificate(ca_key.get(), "Test CA", nullptr, "20200101000000Z", "20991231000000Z");
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    EXPECT_GT(X509_sign(ca.get(), ca_key.get(), EVP_sha256()), 0);
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    Cert cert = certificate(key.get(), "leaf", ca.get(), not_before, not_after);
    add_extension(cert.get(), ca.get(), NID_subject_alt_name, alt_names.c_str());
    EXPECT_GT(X509_sign(cert.get(), ca_key.get(), EVP_sha256()), 0);
    return Leaf{pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }) +
                    pem([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); }),
                pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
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
