// The commands of the certificate page: one certificate, all of them, delete one with its
// files, and renew one at once whatever its expiry.
#pragma once

#include "layer/application.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/issue.hpp"
#include "error/backend_error.hpp"
#include "state/app_state.hpp"
#include "storage/certificate_views.hpp"
#include "storage/certificates.hpp"

namespace ombri {

// None for an unknown id.
Result<std::optional<CertificateView>> get_certificate(AppState& state, std::int64_t id);
// The views of all certificates, newest first, written as one JSON array.
Result<json::Encoded> list_certificates(AppState& state);
// The refusal of a delete while the certificate renews.
inline constexpr std::string_view k_delete_while_renewing = "该证书正在续期中，请等续期结束后再删除";
// The refusal of a delete while a new certificate of its name is applied for (it writes into the
// same folder).
inline constexpr std::string_view k_delete_while_issuing = "该域名的证书正在申请中，请等申请结束后再删除";
// The refusal of a delete whose files can neither be set aside nor removed.
inline constexpr std::string_view k_delete_files_not_removed = "无法删除证书文件，证书未删除";
// The detail added when the row's delete failed on the disk and may still take effect.
inline constexpr std::string_view k_delete_undecided =
    "证书是否已删除要待数据库恢复写入或程序下次启动时才能确定，证书目录已暂时移到一旁";

// Removes the row and its certificate directory (set aside first, removed after the row); a
// directory set aside that cannot be removed is only logged. A directory that cannot be set
// aside loses the program's own files in place before the row goes; when they cannot be removed
// either, refused with ERR_CERT_WRITE k_delete_files_not_removed (the file and the OS text as
// detail) and the row stays. An unknown id is success. Refused with ERR_DUPLICATE_CERT
// k_delete_while_renewing (also as detail, which the page shows) while the certificate is
// renewing or a job for it is pending or running. A folder that is another certificate's too, or
// whose path led elsewhere after its check (a link put in its place or in the place of the
// certificates directory), refuses the delete and loses nothing. When the row's delete fails on
// the disk it may still take effect at the next start: the folder then stays set aside until the
// row reads back for sure (ERR_DB, k_delete_undecided added to the detail).
Result<void> delete_certificate(AppState& state, std::int64_t id);
// Marks the certificate renewing and starts its renewal job; gives the job id. When the job
// cannot be started the certificate gets back the status it had, with the reason as its error
// (see undo_renewal_mark: the cool-down, a backup and a renewal already running leave the error as it was).
Result<std::string> renew_now(AppState& state, const IssueServices& services, std::int64_t id);

}  // namespace ombri
