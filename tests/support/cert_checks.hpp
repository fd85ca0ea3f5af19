// What end-to-end tests check of the files of an issued certificate, read with OpenSSL.
#pragma once

#include <string>
#include <vector>

namespace ombri::test {

// The private key belongs to the first certificate of the chain.
bool key_matches_certificate(const std::string& chain_pem, const std::string& key_pem);
// The dNSName entries of the first certificate's subjectAltName, in order.
std::vector<std::string> certificate_dns_names(const std::string& chain_pem);
// The number of certificates in the PEM text.
int certificate_count(const std::string& chain_pem);

struct Pkcs12Contents {
    bool opened = false;     // parsed and its MAC verified with the password
    bool key_matches = false;
    std::vector<std::string> dns_names;
    int extra_certificates = 0;
};
Pkcs12Contents open_pkcs12(const std::string& der, const std::string& password);

}  // namespace ombri::test
