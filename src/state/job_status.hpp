// The records of a job as the registry keeps them and the front end receives them: its state,
// its stage, its status record and the payload of a progress event. Optional members that are
// absent are left out of the JSON objects, never written as null.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ombri {

enum class JobState { Pending, Running, Failed, Canceled, Completed };

// The lower-case name: "pending", "running", ...
std::string_view job_state_name(JobState state);
// Pending and running; the other three are final.
bool is_active(JobState state);

enum class JobStage {
    InputValidated,
    DirectoryReady,
    AccountRegistered,
    OrderCreated,
    AuthorizationsFetched,
    ChallengePrepared,
    ChallengeServed,
    ValidationInProgress,
    Validated,
    CsrSubmitted,
    CertReady,
    CertDownloaded,
    CertInstalled,
    RecordUpdated,
    Completed,
};

inline constexpr std::size_t k_job_stage_count = 15;

// The name as written in JSON: "InputValidated", ...
std::string_view job_stage_name(JobStage stage);

// A record the user adds by hand; never removed by the program. A DNS console asks for the
// host part in front of the registrable domain (the zone), so both are given beside the full name.
struct ManualTxtRecord {
    std::string domain;
    std::string record_name;
    std::string value;
    std::string zone;
    std::string host_record;

    bool operator==(const ManualTxtRecord&) const = default;
};

struct JobStatus {
    std::string job_id;
    JobState state = JobState::Pending;
    std::optional<JobStage> stage;
    std::uint8_t percent = 0;
    std::optional<std::string> message;
    std::optional<std::string> error_code;
    std::optional<std::string> error_detail;
    std::optional<std::int64_t> cert_id;
    std::optional<std::string> domain;
    // The main name as a person reads it (an IDNA name in its Unicode form); absent when that is
    // `domain` itself.
    std::optional<std::string> display_domain;
    // The records a manual DNS-01 job waits for until the user confirms them. A page that starts
    // following the job after their announcement finds them here.
    std::vector<ManualTxtRecord> txt_records = {};
    // The job's ACME directory text, as its request has it: a staging issuance writes into
    // another folder than a production one of the same name. Not sent to the front end.
    std::optional<std::string> directory;
    // What the user must know of a completed job that is no plain success (Chinese).
    std::optional<std::string> warning;

    bool operator==(const JobStatus&) const = default;
};

// Payload of `acme://job-progress`.
struct JobProgress {
    std::string job_id;
    JobStage stage = JobStage::InputValidated;
    std::uint8_t percent = 0;
    std::string message;
    std::optional<std::string> detail;
    // While the job waits for something with a time limit (a TXT record to become visible): the
    // limit in whole seconds from this report, so that the page can show the time left.
    std::optional<std::uint32_t> wait_seconds;
};

// {"domain", "recordName", "value", "zone", "hostRecord"}
json::Json to_json(const ManualTxtRecord& record);
// Keys in declaration order; `txt_records` only while there are some; without `directory`.
json::Json to_json(const JobStatus& status);
json::Json to_json(const JobProgress& progress);

// Payload of `acme://job-finished` for a final status: the six keys in alphabetical order,
// absent values as null, and `warning` when the status has one.
json::Json job_finished_payload(const JobStatus& status);
// Payload of `acme://txt-needed`: {"jobId", "records"}, the records as to_json writes them.
json::Json txt_needed_payload(std::string_view job_id, const std::vector<ManualTxtRecord>& records);

}  // namespace ombri
