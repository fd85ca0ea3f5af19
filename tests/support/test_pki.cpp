#include "support/test_pki.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ombri::test {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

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

Cert make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
               long serial, bool is_ca)
{
    Cert cert(X509_new());
    check(cert && X509_set_version(cert.get(), 2), "certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 90L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name), "issuer");
    check(X509_set_pubkey(cert.get(), key), "public key");
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                              is_ca ? "critical,CA:TRUE" : "CA:FALSE");
    check(ext != nullptr, "extension");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
    return cert;
}

std::string pem_of(X509* cert)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string der_of(X509* cert)
{
    const int length = i2d_X509(cert, nullptr);
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return der;
}

std::string pkcs8_of(EVP_PKEY* key)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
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
        Key key = make_key(leaf ? leaf_key : TestKeyType::ec_p384);
        const std::string name = leaf ? domain : "Ombri Test CA " + std::to_string(level);
        X509* issuer = certs.empty() ? nullptr : certs.back().get();
        EVP_PKEY* issuer_key = keys.empty() ? key.get() : keys.back().get();
        certs.push_back(make_cert(name, key.get(), issuer, issuer_key, level + 1, !leaf));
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

}  // namespace ombri::test
