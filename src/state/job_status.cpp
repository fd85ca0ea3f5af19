/*
 * Turns job states, stages, statuses and progress into JSON objects. The state and stage names are
 * looked up in fixed tables, indexed by the enum's underlying value.
 */
#include "state/job_status.hpp"

#include <array>

namespace ombri {
namespace {

// The order must follow JobState, because job_state_name indexes this table by the enumerator's
// value.
constexpr std::array<std::string_view, 5> k_state_names = {"pending", "running", "failed", "canceled",
                                                           "completed"};

// A list longer than k_job_stage_count does not compile. The order must follow JobStage.
constexpr std::array<std::string_view, k_job_stage_count> k_stage_names = {
    "InputValidated", "DirectoryReady",  "AccountRegistered",    "OrderCreated", "AuthorizationsFetched",
    "ChallengePrepared", "ChallengeServed", "ValidationInProgress", "Validated",    "CsrSubmitted",
    "CertReady",      "CertDownloaded",  "CertInstalled",        "RecordUpdated", "Completed",
};

// Writes the key only when the value is present, so an absent field does not appear in the object
// at all.
template <class T>
void put_if(json::Json& out, const char* key, const std::optional<T>& value)
{
    if (value)
        out[key] = *value;
}

// Gives an explicit JSON null for an absent value, so the key is always present.
template <class T>
json::Json or_null(const std::optional<T>& value)
{
    return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace

std::string_view job_state_name(JobState state)
{
    // `state` must be one of the five enumerators, or the index falls outside the table.
    return k_state_names[static_cast<std::size_t>(state)];
}

bool is_active(JobState state)
{
    return state == JobState::Pending || state == JobState::Running;
}

std::string_view job_stage_name(JobStage stage)
{
    return k_stage_names[static_cast<std::size_t>(stage)];
}

json::Json to_json(const ManualTxtRecord& record)
{
    json::Json value = json::Json::object();
    value["domain"] = record.domain;
    value["recordName"] = record.record_name;
    value["value"] = record.value;
    value["zone"] = record.zone;
    value["hostRecord"] = record.host_record;
    return value;
}

json::Json to_json(const JobStatus& status)
{
    json::Json out = json::Json::object();
    out["job_id"] = status.job_id;
    out["state"] = job_state_name(status.state);
    // "stage" and each optional field are written only when set. "txt_records" appears only when
    // there is at least one record.
    if (status.stage)
        out["stage"] = job_stage_name(*status.stage);
    out["percent"] = status.percent;
    put_if(out, "message", status.message);
    put_if(out, "error_code", status.error_code);
    put_if(out, "error_detail", status.error_detail);
    put_if(out, "cert_id", status.cert_id);
    put_if(out, "domain", status.domain);
    put_if(out, "warning", status.warning);
    put_if(out, "display_domain", status.display_domain);
    if (!status.txt_records.empty()) {
        json::Json records = json::Json::array();
        for (const auto& record : status.txt_records)
            records.push_back(to_json(record));
        out["txt_records"] = std::move(records);
    }
    return out;
}

json::Json to_json(const JobProgress& progress)
{
    json::Json out = json::Json::object();
    out["job_id"] = progress.job_id;
    out["stage"] = job_stage_name(progress.stage);
    out["percent"] = progress.percent;
    out["message"] = progress.message;
    put_if(out, "detail", progress.detail);
    put_if(out, "wait_seconds", progress.wait_seconds);
    return out;
}

// Unlike to_json, this object always has "cert_id", "error_code" and "error_detail", set to null
// when absent. "ok" is true only for Completed.
json::Json job_finished_payload(const JobStatus& status)
{
    json::Json out = json::Json::object();
    out["cert_id"] = or_null(status.cert_id);
    out["error_code"] = or_null(status.error_code);
    out["error_detail"] = or_null(status.error_detail);
    out["job_id"] = status.job_id;
    out["ok"] = status.state == JobState::Completed;
    out["state"] = job_state_name(status.state);
    put_if(out, "warning", status.warning);
    return out;
}

// Uses the camelCase keys "jobId" and "records", like the record fields in
// to_json(ManualTxtRecord).
json::Json txt_needed_payload(std::string_view job_id, const std::vector<ManualTxtRecord>& records)
{
    json::Json written = json::Json::array();
    for (const auto& record : records)
        written.push_back(to_json(record));
    json::Json payload = json::Json::object();
    payload["jobId"] = job_id;
    payload["records"] = std::move(written);
    return payload;
}

}  // namespace ombri
