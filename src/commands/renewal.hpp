// The renewal check: finds the issued certificates that are due (renewal_due: 30 days before
// they expire, never in the first third of their lifetime) and starts one renewal job for each
// through start_issue, without waiting for the jobs. Reached by the page
// (`check_renewals`), the tray's check item (always forced) and the scheduler's passes.
#pragma once

#include "layer/application.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/request.hpp"
#include "commands/issue.hpp"
#include "common/json.hpp"
#include "common/time_format.hpp"
#include "error/backend_error.hpp"
#include "notify/renewal_result.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/renewal_policy.hpp"

namespace ombri {

// The messages of the outcomes (a failure's own error gives the others).
inline constexpr std::string_view k_manual_dns_outcome =
    "该证书为手动 DNS 验证，请在证书列表点击「立即续期」并手动添加 TXT 记录";
inline constexpr std::string_view k_busy_outcome = "已有续期任务进行中";
// A backup being imported holds every job off until it ends; the next pass renews.
inline constexpr std::string_view k_backup_busy_outcome = "备份导入进行中，续期留待下次检查";
inline constexpr std::string_view k_started_outcome = "已触发续期";
// A stored list of alternative names that is not a JSON array of texts: renewing with the
// names that could be read would silently drop the others from the new certificate.
inline constexpr std::string_view k_unreadable_alt_names = "证书的备用域名记录已损坏，无法续期，请删除后重新申请";

// The renewal request of a certificate: its names, challenge, provider (none for manual DNS)
// and directory, and its own contact e-mail unless that is blank, else the setting
// `contact_email` (the empty text when it cannot be read). The caller holds the lock of `db`.
IssueRequest renewal_request(Database& db, const CertificateRecord& record, bool dns_manual);

// Undoes the caller's own change of `record` to renewing when its job could not start: back to
// the status `record` holds, only while the row is still renewing, with the refusal's message as
// last_error, or with the last_error it had when the refusal is another renewal of the same
// certificate, a backup that holds jobs off or the cool-down (nothing failed then, and the
// error that started the cool-down stays readable). True when the row was changed. A write that fails is owed in `owed` (see
// settle_put_backs), so that the row does not stay renewing without a job.
DbResult<bool> undo_renewal_mark(Database& db, OwedPutBacks* owed, const CertificateRecord& record,
                                 const RefusedStart& refusal);

// First makes the owed put-backs of renewals (settle_put_backs). Then, unless `force`, an empty
// list while the setting `auto_renew` is "false" (nothing logged, `last_check_at` not written).
// Otherwise one result per due certificate, soonest expiry first, and `last_check_at` = `now`.
// Fails only when the due list cannot be read. Two checks never run at once: a second one waits
// and then sees the first one's certificates as renewing. Each listed row is read again under
// the database lock before it is acted on: a row deleted or replaced (by an import) since the
// list, or no longer issued and due, gives no result; one that renew_now has taken over
// meanwhile is busy. The jobs it starts take turns (job_turns.hpp) and their failures join
// `notices` (the check's own when none is given), so that the desktop is told once for them.
Result<std::vector<RenewalResult>> check_renewals(AppState& state, bool force, const IssueServices& services,
                                                  SystemTime now = system_now(),
                                                  std::shared_ptr<RenewalPassNotices> notices = nullptr);

}  // namespace ombri
