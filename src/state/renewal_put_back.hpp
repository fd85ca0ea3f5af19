// Renewals put back to `issued`: those an earlier run left `renewing`, and those that ended (or
// never started) while their row could not be written, which stay owed until it can.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "state/guarded.hpp"
#include "storage/certificates.hpp"
#include "storage/database.hpp"

namespace ombri {

class AppState;

// What a renewal that ended (or never started) meant to write back into its row.
struct OwedPutBack {
    CertificateStatus status = CertificateStatus::Issued;
    std::optional<std::string> last_error;
};
// Certificates whose row could not be written back from `renewing` (a full disk, say) when
// their renewal ended or could not start, by id. Locked only while the database lock is held,
// so that the writer that adds an entry and the command that settles it take turns.
using OwedPutBacks = Guarded<std::unordered_map<std::int64_t, OwedPutBack>>;

inline constexpr std::string_view k_interrupted_renewal_error = "续期任务中断（应用曾退出），将在下次检查时自动重试";

// Ends a renewal that produced no new certificate: the row back to issued with `last_error`
// (return_certificate_to_issued). When that write fails, the put-back is owed in `owed` (if
// any) and made by the next settle_put_backs, so that the row does not stay `renewing` until
// the next start. The caller holds the lock of `db`.
DbResult<bool> put_renewal_back(Database& db, OwedPutBacks* owed, std::int64_t cert_id,
                                const std::optional<std::string>& last_error);
// Notes a put-back that failed, for settle_put_backs; does nothing without `owed`. The caller
// holds the database lock.
void owe_put_back(OwedPutBacks* owed, std::int64_t cert_id, OwedPutBack put_back, const DbError& failure);
// Makes the owed put-backs whose rows can be written again, each only while its row is still
// `renewing` and no job for it is pending or running; one that still fails stays owed. Run by
// the certificate commands and the scheduled pass before they read a status. The caller holds
// the database lock; the jobs lock is taken inside it.
void settle_put_backs(AppState& state, Database& db);

// Resets the certificates left `renewing` by an interrupted run to `issued` with
// k_interrupted_renewal_error, for callers inside a transaction of their own (the start-up's
// recovery and an import); gives the number of rows it changed.
DbResult<std::int64_t> repair_interrupted_renewals(Database& db);

}  // namespace ombri
