// What the issuance flow reads of a downloaded certificate chain.
#pragma once

#include <chrono>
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

// Reads the first certificate of the PEM chain; ERR_CERT_WRITE "证书解析失败" with OpenSSL's
// text as detail when there is none.
Result<ParsedCertificate> parse_issued_certificate(std::string_view chain_pem);

// How far the authority's clock and ours may be apart when a new certificate's validity is read.
inline constexpr std::chrono::minutes k_certificate_clock_skew{5};

// What a downloaded chain must fit before anything of it is stored.
struct CertificateExpectation {
    // The job's certificate key, PKCS#8 PEM.
    std::string_view key_pem;
    // The names the job asked for, normalised; their order does not matter.
    std::vector<std::string> names;
    SystemTime now;
};

// Reads the leaf as parse_issued_certificate does, and holds it to what the job asked for. The
// first PEM block must be a certificate (ERR_CERT_WRITE "证书解析失败" otherwise); its public key
// must be the job's key, its DNS names exactly the job's names (letter case aside) and it must
// be valid at `now`, give or take k_certificate_clock_skew. A certificate that fails one of these
// gives ERR_CERT_DOWNLOAD "下载的证书与申请不符" with a detail naming what is wrong.
Result<ParsedCertificate> check_issued_certificate(std::string_view chain_pem, const CertificateExpectation& expected);

}  // namespace ombri
