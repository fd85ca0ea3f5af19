#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct evp_pkey_st;
struct x509_st;

namespace ombri::test {

enum class TestKeyType { rsa2048, ec_p384 };

struct TestChain {
    std::string chain_pem;               // leaf first, then its issuers up to the root
    std::string leaf_key_pem;            // PKCS#8
    std::vector<std::string> certs_der;  // the chain's certificates, in the same order
};

// A fresh chain of `length` certificates (1: a self-signed leaf) for `domain`, made with
// OpenSSL for the test; nothing is checked in.
TestChain make_test_chain(int length, TestKeyType leaf_key, const std::string& domain = "example.com");

// What a certificate made by a TestAuthority holds besides its key and issuer.
struct TestCertificate {
    std::string common_name;
    // subjectAltName entries in OpenSSL's configuration form ("DNS:a.example", "IP:192.0.2.1",
    // "email:a@a.example", "URI:https://a.example/"); no extension when empty.
    std::vector<std::string> alt_names = {};
    // basicConstraints CA:TRUE (critical) or CA:FALSE; when unset, CA:FALSE for a certificate
    // issued to a key and CA:TRUE for an intermediate or a cross-sign.
    std::optional<bool> ca = {};
    // The pathLenConstraint of a CA; none when unset.
    std::optional<int> path_length = {};
    // extendedKeyUsage in OpenSSL's form ("serverAuth,clientAuth"); no extension when empty.
    std::string extended_key_usage = {};
    // Validity, counted from now.
    std::chrono::seconds not_before{-std::chrono::hours(1)};
    std::chrono::seconds not_after{std::chrono::hours(24 * 90)};
};

// A certificate authority of the test, a P-256 key with its certificate, made with OpenSSL.
class TestAuthority {
public:
    // A self-signed root named `name`, valid for ten years.
    explicit TestAuthority(const std::string& name);

    // A CA of a new key, certified by this one (`spec.ca` true unless set).
    TestAuthority intermediate(TestCertificate spec) const;
    // A certificate of `other`'s name and key, certified by this one (`spec.ca` true unless set):
    // a cross-sign, PEM.
    std::string cross_sign(const TestAuthority& other, TestCertificate spec) const;
    // A certificate of the public key in `key_pem` (a PUBLIC KEY or a private key PEM),
    // certified by this one, PEM.
    std::string issue(const std::string& key_pem, const TestCertificate& spec) const;

    // This authority's own certificate, PEM.
    const std::string& certificate_pem() const { return m_pem; }

private:
    TestAuthority(std::shared_ptr<evp_pkey_st> key, std::shared_ptr<x509_st> cert);

    std::shared_ptr<evp_pkey_st> m_key;
    std::shared_ptr<x509_st> m_cert;
    std::string m_pem;
};

}  // namespace ombri::test
