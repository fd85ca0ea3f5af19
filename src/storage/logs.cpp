#include "storage/logs.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/time_format.hpp"
#include "common/try.hpp"

namespace ombri {

std::string_view job_log_status_name(JobLogStatus status)
{
    switch (status) {
    case JobLogStatus::Running:
        return "running";
    case JobLogStatus::Completed:
        return "completed";
    case JobLogStatus::Failed:
        return "failed";
    case JobLogStatus::Canceled:
        return "canceled";
    }
    return "running";
}

DbResult<std::int64_t> insert_job_log(Database& db, std::string_view job_type, const std::optional<std::string>& target)
{
    auto stmt = OMBRI_TRY(db.prepare(
        "INSERT INTO job_logs (job_type, target, status, started_at) VALUES (?1,?2,'running',?3)"));
    const std::string now = format_rfc3339_utc(system_now());
    for (auto bound : {stmt.bind(1, job_type), stmt.bind(2, target), stmt.bind(3, now)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    OMBRI_TRY(stmt.run());
    const std::int64_t id = db.last_insert_rowid();
    return id;
}

DbResult<std::int64_t> trim_job_logs(Database& db, std::int64_t most)
{
    // A job's own row stays while it runs: its end, its cool-down and its record are written
    // there. The newest rows are counted whatever their state, so that the bound holds.
    auto stmt = OMBRI_TRY(db.prepare(
        "DELETE FROM job_logs WHERE id IN (SELECT id FROM job_logs WHERE status <> 'running' AND "
        "id <= (SELECT MAX(id) FROM job_logs) - ?1 ORDER BY id LIMIT ?2)"));
    for (auto bound : {stmt.bind(1, k_kept_job_logs), stmt.bind(2, most)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    OMBRI_TRY(stmt.run());
    return db.changes();
}

DbResult<void> finish_job_log(Database& db, std::int64_t id, JobLogStatus status,
                              const std::optional<std::string>& error_code, const std::optional<std::string>& detail)
{
    auto stmt = OMBRI_TRY(db.prepare(
        "UPDATE job_logs SET status=?1, error_code=?2, detail=?3, finished_at=?4 WHERE id=?5"));
    const std::string now = format_rfc3339_utc(system_now());
    for (auto bound : {stmt.bind(1, job_log_status_name(status)), stmt.bind(2, error_code), stmt.bind(3, detail),
                       stmt.bind(4, now), stmt.bind(5, id)}) {
        if (!bound)
            return bound;
    }
    return stmt.run();
}

// When the process ended is not known; the job's start is the one time the row can vouch for,
// and it does not put the name into a cool-down that begins only now.
DbResult<std::int64_t> close_interrupted_job_logs(Database& db, std::string_view detail)
{
    auto stmt = OMBRI_TRY(db.prepare(
        "UPDATE job_logs SET status='failed', error_code='ERR_INTERNAL', detail=?1, finished_at=started_at "
        "WHERE status='running'"));
    OMBRI_TRY(stmt.bind(1, detail));
    OMBRI_TRY(stmt.run());
    return db.changes();
}

DbResult<std::optional<std::string>> last_failed_job_finished_at(Database& db, std::string_view job_type,
                                                                 std::string_view target)
{
    constexpr int first_exempt = 4;
    std::string exempt_places;
    for (std::size_t i = 0; i < k_cool_down_exempt_codes.size(); ++i)
        exempt_places += fmt::format("{}?{}", i ? "," : "", first_exempt + static_cast<int>(i));
    auto stmt = OMBRI_TRY(db.prepare(fmt::format(
        "SELECT finished_at FROM job_logs WHERE job_type=?1 AND target=?2 AND status='failed' AND "
        "(error_code IS NULL OR error_code NOT IN ({})) "
        // A job cut off by the end of the process, closed at the next start, tells nothing
        // about the authority, so it starts no cool-down.
        "AND detail IS NOT ?3 "
        "AND finished_at IS NOT NULL ORDER BY id DESC LIMIT 1",
        exempt_places)));
    for (auto bound : {stmt.bind(1, job_type), stmt.bind(2, target), stmt.bind(3, k_interrupted_job_detail)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    for (std::size_t i = 0; i < k_cool_down_exempt_codes.size(); ++i) {
        OMBRI_TRY(stmt.bind(first_exempt + static_cast<int>(i), error_code_name(k_cool_down_exempt_codes[i])));
    }
    return stmt.first_text();
}

}  // namespace ombri
