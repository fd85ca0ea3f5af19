// What the issuance flow reads of a downloaded certificate chain.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace ombri
