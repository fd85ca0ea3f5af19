// The commands of the certificate page: one certificate, all of them, delete one with its
// files, and renew one at once whatever its expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// The refusal of a delete while the certificate renews.
inline constexpr std::string_view k_delete_while_renewing = "该证书正在续期中，请等续期结束后再删除";

// Removes the row and its certificate directory (set aside first, removed after the row); a
// directory that cannot be removed is only logged. An unknown id is success. Refused with
// ERR_DUPLICATE_CERT k_delete_while_renewing while the certificate is renewing or a job for it
// is pending or running.
Result<void> delete_certificate(AppState& state, std::int64_t id);
// Marks the certificate renewing and starts its renewal job; gives the job id. When the job
// cannot be started the certificate gets back the status it had, with the reason as its error.
Result<std::string> renew_now(AppState& state, const IssueServices& services, std::int64_t id);

}  // namespace ombri
