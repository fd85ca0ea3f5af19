// The issuance flow: one job through the ACME protocol, from the directory to the downloaded
// chain. Writing files and rows and closing the job belong to the runner.
#pragma once

#include <string>

#include "acme/issue_job.hpp"
#include "error/backend_error.hpp"

namespace ombri {

struct IssuedCertificate {
    std::string chain_pem;
    // PKCS#8 PEM.
    std::string key_pem;
    std::string issuer;
    // RFC 3339 in UTC, or the crypto library's printed form when the time cannot be read.
    std::string not_after;
};

// ERR_CANCELED when the job was asked to stop; any other code when it failed.
Result<IssuedCertificate> run_issue_flow(IssueJob& job);

}  // namespace ombri
