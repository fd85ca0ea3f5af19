// The issuance flow: one issue or renewal job carried through the ACME protocol, from the
// directory to the downloaded chain, with its progress reports, its cancellation points, the
// publication of the proofs (challenge server, provider TXT records or records the user adds by
// hand) and their removal.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/issue_job.hpp"
#include "acme/kept_order.hpp"
#include "common/json.hpp"
#include "dns/propagation.hpp"
#include "error/backend_error.hpp"
#include "http01/self_check.hpp"
#include "http01/server.hpp"
#include "platform/event_sink.hpp"
#include "quillet/cert.hpp"
#include "quillet/error.hpp"
#include "quillet/order.hpp"
#include "runtime/runtime.hpp"
#include "state/job_status.hpp"

namespace ombri {

// A TXT record created through the job's provider; removed again before the flow returns,
// except on success, where the runner removes it once the certificate is stored.
struct CreatedTxtRecord {
    std::string record_name;
    std::string value;
    std::string domain;
};

// The flow's result, for the job runner.
struct IssuedCertificate {
    std::string chain_pem;
    // PKCS#8 PEM.
    std::string key_pem;
    std::string issuer;
    // RFC 3339 in UTC, or OpenSSL's printed form when it could not be read.
    std::string not_after;
    // The URL of the ACME order that produced it.
    std::string order_url;
    // The records still to remove: a certificate already issued must not wait for them.
    std::vector<CreatedTxtRecord> txt_records = {};
    // The kept order it came from, which the runner forgets once the certificate is stored.
    std::optional<KeptStep> kept = std::nullopt;
};

// The waits and intervals of the flow. The defaults are the product's; tests shorten them.
struct FlowTiming {
    // The longest pause between two reads of an authorization (and of an order being
    // finalised); the pauses start at 100 ms and double up to it.
    std::chrono::milliseconds poll_interval{std::chrono::seconds(5)};
    std::chrono::milliseconds poll_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds finalize_interval{std::chrono::seconds(5)};
    // How long after its last authorization turned valid an order may take to become ready and
    // its finalize request be taken; meanwhile it is read again, and the request sent again once
    // it reads ready, at the pauses of a poll (up to `poll_interval`).
    std::chrono::milliseconds order_ready_deadline{std::chrono::seconds(90)};
    // How long the certificate of a valid order is asked for again while its URL answers busy.
    std::chrono::milliseconds download_timeout{quillet::kDownloadTimeout};
    std::chrono::milliseconds manual_deadline{std::chrono::minutes(10)};
    std::chrono::milliseconds manual_pause{std::chrono::seconds(2)};
    PropagationTiming propagation;
};

// The HTTP-01 self-check; the flow passes host, token, port 80 and the job's cancel check.
using SelfCheck = std::function<Result<void>(const ChallengeServer& server, std::string_view host,
                                             std::string_view token, std::uint16_t port,
                                             const std::function<bool()>& canceled)>;

struct FlowOptions {
    FlowTiming timing;
    SelfCheck self_check = self_check_challenge;
    // The run time that drives the provider's operations; the process's when none is given.
    Runtime* runtime = nullptr;
};

// The percent from which the reports of the authorization at `index` start: 42, 50, 58, 66,
// then 70 for every further one.
std::uint8_t authorization_progress_base(std::size_t index);

// ERR_ORDER_CREATE unless every authorization names (as "dns", in any letter case) one of the
// request's names, a wildcard name by its base name.
Result<void> check_authorized_names(const std::vector<quillet::AcmeAuthorization>& authorizations,
                                    const IssueRequest& req);

// Carries the job to a downloaded certificate. ERR_CANCELED when the job was canceled at one of
// its check points; every TXT record created through the provider is removed again on every
// other way out (a certificate carries them to the runner instead), and the challenge server is
// stopped. When the authority refuses a request of the order for its account (it has closed the
// account since), the account is replaced and the order made again, once.
Result<IssuedCertificate> run_issue_flow(IssueJob& job);
// The same with other waits, self-check or run time (tests).
Result<IssuedCertificate> run_issue_flow_with(IssueJob& job, const FlowOptions& options);

// ERR_CANCELED when the job's cancel flag is set; otherwise logs the stage, replaces the job's
// status with a running one (holding `txt_records`, the manual records the job is about to wait
// for) and emits the progress event. The percent reported is never lower than the job's highest
// so far; reports from several threads of one job go out one after another. `wait_seconds` goes
// with the event when the job now waits that long at most.
Result<void> report_progress(IssueJob& job, JobStage stage, std::uint8_t percent, std::string message,
                             std::vector<ManualTxtRecord> txt_records = {},
                             std::optional<std::uint32_t> wait_seconds = std::nullopt);

Result<void> check_job_canceled(const IssueJob& job);

// The record to add by hand for `domain` (the name without a wildcard's "*."), with its zone by
// the Public Suffix List, as the provider clients find it, and the host part in front of it.
ManualTxtRecord manual_txt_record(std::string domain, std::string record_name, std::string value);

// Blocks the calling thread (never one of the run time's workers) until the provider has
// answered.
Result<void> create_txt_record_blocking(DnsProvider& provider, Runtime& runtime, std::string_view domain,
                                        std::string_view record_name, std::string_view value);

// Removes the records in creation order; a failure is logged and the next record follows. Gives
// the names of the records it could not remove.
std::vector<std::string> cleanup_txt_records(DnsProvider* provider, Runtime& runtime,
                                             const std::vector<CreatedTxtRecord>& records);

// Until the confirmation flag is set: ERR_CANCELED when the cancel flag is set first,
// ERR_DNS_PROPAGATION_TIMEOUT after the deadline. Looks at the flags after each pause.
Result<void> wait_manual_txt_confirmation(const Flag& cancel_flag, const Flag& confirm_flag,
                                          const FlowTiming& timing = {});

// ERR_FINALIZE_FAILED with the error's text as detail: "证书颁发机构拒绝签发此订单" for an order
// the authority has set to invalid (quillet::is_order_refused), "证书签发失败" for any other.
BackendError map_finalize_error(const quillet::Error& error);
BackendError map_download_error(const quillet::Error& error);

}  // namespace ombri
