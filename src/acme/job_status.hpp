// The status of one issue or renewal job, as the job registry holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error/backend_error.hpp"

namespace ombri {

enum class JobState { Pending, Running, Failed, Canceled, Completed };

struct JobStatus {
    std::string job_id;
    JobState state = JobState::Pending;
    std::string stage;
    std::uint8_t percent = 0;
    std::string message;
    std::optional<ErrorCode> error_code;
    std::optional<std::string> error_detail;
    std::optional<std::int64_t> cert_id;
    std::string domain;
};

}  // namespace ombri
