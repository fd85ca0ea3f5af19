#pragma once

#include <string>
#include <vector>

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

}  // namespace ombri::test
