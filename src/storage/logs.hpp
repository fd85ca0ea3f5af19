// The job log: one row per issuance or renewal job, and the cool-down query that reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.hpp"

namespace ombri {

enum class JobLogStatus { Running, Completed, Failed, Canceled };

std::string_view job_log_status_name(JobLogStatus status);

// The caller holds the database lock for each of these. Times are written as the current UTC
// time in RFC 3339 form.
DbResult<std::int64_t> insert_job_log(Database& db, std::string_view job_type,
                                      const std::optional<std::string>& target);
DbResult<void> finish_job_log(Database& db, std::int64_t id, JobLogStatus status,
                              const std::optional<std::string>& error_code, const std::optional<std::string>& detail);
// Closes every row still "running" as failed with ERR_INTERNAL and `detail`, its `finished_at`
// set to its `started_at`; for the start-up, when no job of this process can own such a row.
// Returns the number of rows closed.
DbResult<std::int64_t> close_interrupted_job_logs(Database& db, std::string_view detail);
// `finished_at` of the newest failed job of that type and target whose error code starts a
// cool-down (none, or any code but the four exempt ones).
DbResult<std::optional<std::string>> last_failed_job_finished_at(Database& db, std::string_view job_type,
                                                                 std::string_view target);

}  // namespace ombri
