// The commands of the certificate page: one certificate, all of them, delete one with its
// files, and renew one at once whatever its expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/issue.hpp"
#include "error/backend_error.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"

namespace ombri {

// None for an unknown id.
Result<std::optional<CertificateView>> get_certificate(AppState& state, std::int64_t id);
// The views of all certificates, newest first, written as one JSON array.
Result<json::Encoded> list_certificates(AppState& state);
// Removes the row, then its certificate directory; a directory that cannot be removed is only
// logged. An unknown id is success.
Result<void> delete_certificate(AppState& state, std::int64_t id);
// Marks the certificate renewing and starts its renewal job; gives the job id. When the job
// cannot be started the certificate gets back the status it had, with the reason as its error.
Result<std::string> renew_now(AppState& state, const IssueServices& services, std::int64_t id);

}  // namespace ombri
