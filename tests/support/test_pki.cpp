/*
 * Builds test keys and certificates with OpenSSL, all of them through make_signed(), which sets
 * serial, validity, names and extensions and signs with SHA-256. make_test_chain() builds a chain
 * from the root down and emits it leaf first as PEM and DER, along with the leaf's key.
 * TestAuthority keeps its key and certificate in shared pointers, so copies share them. A failed
 * OpenSSL step that is checked throws std::runtime_error.
 */
#include "support/test_pki.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/openssl_owner.hpp"

namespace ombri::test {
namespace {

using Key = OpenSslOwner<EVP_PKEY, EVP_PKEY_free>;
using Cert = OpenSslOwner<X509, X509_free>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test PKI: ") + what);
}

Key make_key(TestKeyType type)
{
    Key key(type == TestKeyType::rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-384"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The configuration parser is given the issuer and subject certificates; a self-signed
    // certificate passes itself as both.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // Index -1 appends; X509_add_ext stores a copy, so the local extension is freed afterwards.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate of `subject` (a name of the given common name when none) for `key`, certified by `issuer`
// (itself when none) with `issuer_key`.
Cert make_signed(const TestCertificate& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                 const X509_NAME* subject = nullptr)
{
    // The counter is shared by every certificate of the process: the first gets serial 1001, the
    // next 1002.
    static long serial = 1000;
    Cert cert(X509_new());
    check(cert && X509_set_version(cert.get(), 2), "certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // X509_gmtime_adj sets now plus the offset in seconds; with the defaults a certificate runs
    // from an hour ago to 90 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(spec.not_before.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.not_after.count()));
    if (subject) {
        check(X509_set_subject_name(cert.get(), subject) == 1, "subject");
    } else {
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    }
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get())),
          "issuer");
    check(X509_set_pubkey(cert.get(), key), "public key");
    X509* signer = issuer ? issuer : cert.get();
    // An unset ca reads as false here, and intermediate() and cross_sign() set it to true first.
    // Example: ca true with path_length 0 gives critical,CA:TRUE,pathlen:0.
    std::string constraints = spec.ca.value_or(false) ? "critical,CA:TRUE" : "CA:FALSE";
    if (spec.path_length)
        constraints += ",pathlen:" + std::to_string(*spec.path_length);
    add_extension(cert.get(), signer, NID_basic_constraints, constraints);
    std::string alt_names;
    for (const auto& name : spec.alt_names)
        alt_names += (alt_names.empty() ? "" : ",") + name;
    if (!alt_names.empty())
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    if (!spec.extended_key_usage.empty())
        add_extension(cert.get(), signer, NID_ext_key_usage, spec.extended_key_usage);
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
    return cert;
}

Cert make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca)
{
    // A not_before of zero starts validity at the moment of signing, while not_after keeps the
    // 90-day default.
    return make_signed(TestCertificate{.common_name = common_name, .ca = is_ca, .not_before = std::chrono::seconds(0)},
                       key, issuer, issuer_key);
}

std::string pem_of(X509* cert)
{
    OpenSslOwner<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO's data is not NUL-terminated, so the length it reports bounds the copy.
    return std::string(data, static_cast<std::size_t>(length));
}

std::string der_of(X509* cert)
{
    // The first call, with no output, only measures the encoding; the second writes it and
    // advances `out`.
    const int length = i2d_X509(cert, nullptr);
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return der;
}

std::string pkcs8_of(EVP_PKEY* key)
{
    OpenSslOwner<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

TestChain make_test_chain(int length, TestKeyType leaf_key, const std::string& domain)
{
    check(length >= 1, "chain length");
    // Built from the root down; the chain text lists the leaf first.
    std::vector<Cert> certs;
    std::vector<Key> keys;
    for (int level = 0; level < length; ++level) {
        const bool leaf = level == length - 1;
        // Every CA level gets a P-384 key; the caller chooses the key type of the leaf only.
        Key key = make_key(leaf ? leaf_key : TestKeyType::ec_p384);
        const std::string name = leaf ? domain : "Ombri Test CA " + std::to_string(level);
        X509* issuer = certs.empty() ? nullptr : certs.back().get();
        // The root has no issuer yet, so it signs itself with its own key. Example, length 3: CA 0
        // is self-signed, CA 1 is signed by CA 0, and the domain's leaf is signed by CA 1; the
        // text then lists leaf, CA 1, CA 0.
        EVP_PKEY* issuer_key = keys.empty() ? key.get() : keys.back().get();
        certs.push_back(make_cert(name, key.get(), issuer, issuer_key, !leaf));
        keys.push_back(std::move(key));
    }
    TestChain chain;
    for (auto it = certs.rbegin(); it != certs.rend(); ++it) {
        chain.chain_pem += pem_of(it->get());
        chain.certs_der.push_back(der_of(it->get()));
    }
    chain.leaf_key_pem = pkcs8_of(keys.back().get());
    return chain;
}

TestAuthority::TestAuthority(std::shared_ptr<evp_pkey_st> key, std::shared_ptr<x509_st> cert)
    : m_key(std::move(key)), m_cert(std::move(cert)), m_pem(pem_of(m_cert.get()))
{
}

TestAuthority::TestAuthority(const std::string& name)
{
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    TestCertificate spec{.common_name = name, .ca = true, .not_after = std::chrono::hours(24 * 3650)};
    Cert cert = make_signed(spec, key.get(), nullptr, key.get());
    m_pem = pem_of(cert.get());
    // The owners release into shared pointers that keep the same free function.
    m_key.reset(key.release(), Key::deleter_type());
    m_cert.reset(cert.release(), Cert::deleter_type());
}

TestAuthority TestAuthority::intermediate(TestCertificate spec) const
{
    spec.ca = spec.ca.value_or(true);
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    Cert cert = make_signed(spec, key.get(), m_cert.get(), m_key.get());
    return TestAuthority(std::shared_ptr<evp_pkey_st>(key.release(), Key::deleter_type()),
                         std::shared_ptr<x509_st>(cert.release(), Cert::deleter_type()));
}

std::string TestAuthority::cross_sign(const TestAuthority& other, TestCertificate spec) const
{
    spec.ca = spec.ca.value_or(true);
    // The result carries other's subject name and public key, with this authority's issuer name
    // and signature.
    Cert cert = make_signed(spec, other.m_key.get(), m_cert.get(), m_key.get(), X509_get_subject_name(other.m_cert.get()));
    return pem_of(cert.get());
}

std::string TestAuthority::issue(const std::string& key_pem, const TestCertificate& spec) const
{
    OpenSslOwner<BIO, BIO_free> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    // A PEM containing PRIVATE KEY is read as a private key and anything else as a public key;
    // either way only the public half enters the certificate.
    Key key(key_pem.find("PRIVATE KEY") != std::string::npos
                ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "public key of the request");
    Cert cert = make_signed(spec, key.get(), m_cert.get(), m_key.get());
    return pem_of(cert.get());
}

}  // namespace ombri::test
