// What end-to-end tests check of the files of an issued certificate, read with OpenSSL.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombri::test {

// The private key belongs to the first certificate of the chain.
bool key_matches_certificate(const std::string& chain_pem, const std::string& key_pem);
// The dNSName entries of the first certificate's subjectAltName, in order.
std::vector<std::string> certificate_dns_names(const std::string& chain_pem);
// The number of certificates in the PEM text.
int certificate_count(const std::string& chain_pem);

// The DER bytes of the first certificate of the chain; empty when there is none.
std::string first_certificate_der(const std::string& chain_pem);
// The end of validity of the first certificate; none when there is none.
std::optional<std::time_t> first_certificate_not_after(const std::string& chain_pem);

// What Debian's nginx says when its configuration test (`nginx -t`) loads the two files into a
// TLS server; empty when it loads them. nginx's own files go into `scratch`.
std::string nginx_refusal(const std::filesystem::path& chain_file, const std::filesystem::path& key_file,
                          const std::filesystem::path& scratch);
// What `openssl verify -purpose sslserver` says of the chain file's leaf with `root_file` trusted
// and the chain's other certificates offered as intermediates; empty when it verifies.
std::string openssl_verify_refusal(const std::filesystem::path& chain_file, const std::filesystem::path& root_file,
                                   const std::filesystem::path& scratch);

struct Pkcs12Contents {
    bool opened = false;     // parsed and its MAC verified with the password
    bool key_matches = false;
    std::vector<std::string> dns_names;
    int extra_certificates = 0;
    std::string leaf_der;    // the certificate that goes with the key
};
Pkcs12Contents open_pkcs12(const std::string& der, const std::string& password);

}  // namespace ombri::test
