// What the issuance flow reads of a downloaded certificate chain.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_format.hpp"
#include "error/backend_error.hpp"

namespace ombri {

struct ParsedCertificate {
    // The values of the issuer name's entries in the order of the name, joined with ", ".
    std::string issuer;
    // End of validity as RFC 3339 in UTC ("2026-12-15T04:07:15+00:00"); OpenSSL's printed form
    // unchanged when the time cannot be read.
    std::string not_after;
};

// How far the authority's clock may be ahead of ours when a new certificate's start is read.
inline constexpr std::chrono::minutes k_certificate_clock_skew{5};

// The most certificates a downloaded chain may hold, leaf included. Authorities send the leaf
// and one or two CAs, three with a cross-sign; ten leaves room for a deep hierarchy while a
// chain no client would build (OpenSSL stops at 100) is refused before its signatures are checked.
inline constexpr std::size_t k_max_chain_certificates = 10;

// What a downloaded chain must fit before anything of it is stored.
struct CertificateExpectation {
    // The job's certificate key, PKCS#8 PEM.
    std::string_view key_pem;
    // The names the job asked for, normalised; their order does not matter.
    std::vector<std::string> names;
    SystemTime now;
};

// A downloaded chain that fits the job.
struct CheckedCertificate {
    ParsedCertificate leaf;
    // The chain written anew from its certificates, leaf first, with LF line ends: what is stored,
    // since text around the blocks, and the line ends the authority chose, are not the chain.
    std::string chain_pem;
};

// Reads every PEM block of the chain (read_pem_chain) and holds it to what the job asked for,
// before anything of it is stored. A chain whose blocks do not all read as whole certificates,
// or whose certificates do not each name and carry the signature of the next one, or whose
// second certificate (the leaf's issuer, which every client needs) is not valid at `now`, gives
// ERR_CERT_DOWNLOAD "下载的证书链无效"; so does a chain of more than k_max_chain_certificates, one
// that holds a certificate twice, one with more CAs below a CA than its pathLenConstraint
// allows, or one with a CA whose extended key usage is present and does not hold serverAuth
// (anyExtendedKeyUsage alone does not do: TLS clients on OpenSSL refuse such a CA). Certificates
// further up are not held to a date, since a cross-sign there may have ended while clients build
// other paths. The leaf's public key must be the job's key, its subjectAltName exactly the job's DNS names (letter case aside) and nothing
// else; it must be valid at `now` (its start may be k_certificate_clock_skew ahead of us, its end
// not behind), no CA, and fit for a TLS server (serverAuth, or no extended key usage); otherwise
// ERR_CERT_DOWNLOAD "下载的证书与申请不符". The detail of each names what is wrong and where.
Result<CheckedCertificate> check_issued_certificate(std::string_view chain_pem, const CertificateExpectation& expected);

}  // namespace ombri
