/*
 * Returns certificates stuck in renewing to a final status. repair_interrupted_renewals resets all
 * of them in one statement, while put_renewal_back writes one row and, when that write fails,
 * owe_put_back records it in a shared map that settle_put_backs later replays.
 */
#include "state/renewal_put_back.hpp"

#include "common/try.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"

namespace ombri {

DbResult<std::int64_t> repair_interrupted_renewals(Database& db)
{
    auto stmt = OMBRI_TRY(db.prepare(
        "UPDATE certificates SET status='issued', last_error=?1, updated_at=datetime('now') "
        "WHERE status='renewing'"));
    OMBRI_TRY(stmt.bind(1, k_interrupted_renewal_error));
    OMBRI_TRY(stmt.run());
    // The count of changed rows as db.changes() reports it right after run().
    return db.changes();
}

DbResult<bool> put_renewal_back(Database& db, OwedPutBacks* owed, std::int64_t cert_id,
                                const std::optional<std::string>& last_error)
{
    auto back = return_certificate_to_issued(db, cert_id, last_error);
    if (!back)
        owe_put_back(owed, cert_id, OwedPutBack{CertificateStatus::Issued, last_error}, back.error());
    return back;
}

void owe_put_back(OwedPutBacks* owed, std::int64_t cert_id, OwedPutBack put_back, const DbError& failure)
{
    if (!owed)
        return;
    log_warn("certificate {} stays renewing until its row can be written: {}", cert_id, failure.text());
    // insert_or_assign: a later failure for the same certificate replaces the earlier put-back.
    owed->lock()->insert_or_assign(cert_id, std::move(put_back));
}

void settle_put_backs(AppState& state, Database& db)
{
    std::unordered_map<std::int64_t, OwedPutBack> owed;
    {
        auto map = state.owed_put_backs()->lock();
        if (map->empty())
            return;
        // A copy, so the owed map's lock is not held across the jobs lock and the row writes
        // below.
        owed = *map;
    }
    for (const auto& [id, put_back] : owed) {
        bool job_active = false;
        {
            auto jobs = state.jobs()->lock();
            for (const auto& [job_id, status] : *jobs)
                job_active = job_active || (status.cert_id == id && is_active(status.state));
        }
        // The job that owes it has not ended yet; it is settled at the next turn.
        if (job_active)
            continue;
        auto back = change_certificate_status(db, id, CertificateStatus::Renewing, put_back.status, put_back.last_error);
        // A failed write leaves the entry owed for the next call.
        if (!back)
            continue;
        if (*back)
            log_info("certificate {} put back to {} after its renewal", id, certificate_status_name(put_back.status));
        // Not renewing any more (deleted, or replaced by an import): nothing is owed.
        state.owed_put_backs()->lock()->erase(id);
    }
}

}  // namespace ombri
