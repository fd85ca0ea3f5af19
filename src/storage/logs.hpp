// The job log: one row per issuance or renewal job, and the cool-down query that reads it.
#pragma once

#include "layer/foundation.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/backend_error.hpp"
#include "storage/database.hpp"

namespace ombri {

enum class JobLogStatus { Running, Completed, Failed, Canceled };

std::string_view job_log_status_name(JobLogStatus status);

// The jobs the log keeps: trim_job_logs drops the ended ones more than this many rows older
// than the newest. The cool-down
// reads only its last ten minutes, in which the renewals' turns allow far fewer jobs; a log
// that grew for ever would grow the file, and the connection's page cache (32 MiB) with it, in
// a process that renews for months.
inline constexpr std::int64_t k_kept_job_logs = 5'000;

// The caller holds the database lock for each of these. Times are written as the current UTC
// time in RFC 3339 form.
DbResult<std::int64_t> insert_job_log(Database& db, std::string_view job_type,
                                      const std::optional<std::string>& target);
// Deletes at most `most` rows of ended jobs (not "running") that lie more than k_kept_job_logs
// rows before the newest, oldest first, in one statement; gives how many it deleted. A log
// that an earlier release left with a million rows is trimmed in such steps, each under its own
// hold of the lock, so that no command waits for the whole of it.
inline constexpr std::int64_t k_job_log_trim_step = 2'000;
DbResult<std::int64_t> trim_job_logs(Database& db, std::int64_t most = k_job_log_trim_step);
DbResult<void> finish_job_log(Database& db, std::int64_t id, JobLogStatus status,
                              const std::optional<std::string>& error_code, const std::optional<std::string>& detail);
// Closes every row still "running" as failed with ERR_INTERNAL and `detail`, its `finished_at`
// set to its `started_at`; for the start-up, when no job of this process can own such a row.
// Returns the number of rows closed.
// The detail of a job-log row that was still running when the process ended.
inline constexpr std::string_view k_interrupted_job_detail = "任务中断：应用在任务进行中退出";
DbResult<std::int64_t> close_interrupted_job_logs(Database& db, std::string_view detail);
// After a failed job a new request for the same main name waits this long, unless the failure
// was one of the exempt codes, which say nothing against trying again at once. The front end's
// copy (frontend/src/coolDownRules.js) is held to these by a test.
inline constexpr std::chrono::seconds k_cool_down{600};
inline constexpr std::array<ErrorCode, 4> k_cool_down_exempt_codes = {
    ErrorCode::DnsPropagationTimeout, ErrorCode::OrderCreate, ErrorCode::Http01Privilege, ErrorCode::Http01PortBusy};

// `finished_at` of the newest failed job of that type and target whose error code starts a
// cool-down (none, or any code but the exempt ones).
DbResult<std::optional<std::string>> last_failed_job_finished_at(Database& db, std::string_view job_type,
                                                                 std::string_view target);

}  // namespace ombri
