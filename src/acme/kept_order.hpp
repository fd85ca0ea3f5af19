// An order the authority has made valid, kept (storage/kept_orders.hpp, its key sealed in the
// vault) until its certificate is stored: the flow keeps it before the download, the runner
// forgets it in the transaction that stores the certificate, and a later job for the same names
// downloads the certificate from it instead of making a new order.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acme/account.hpp"
#include "acme/issue_job.hpp"
#include "error/backend_error.hpp"
#include "quillet/cert.hpp"
#include "storage/database.hpp"
#include "storage/kept_orders.hpp"

namespace ombri {

struct FlowOptions;
struct IssuedCertificate;

// What the runner forgets of a kept order once its certificate is stored.
struct KeptStep {
    std::int64_t id = 0;
    std::string key_secret;
};

// Keeps the order of `job` at `order_url`, which the authority holds ready (or valid), with the
// key its certificate is asked for with, just before the finalize request: from that request on
// the authority may sign at any moment. None (with a warning in the log) when the vault or the
// store refuses, and the job goes on as it would have without.
std::optional<KeptStep> keep_ready_order(const IssueJob& job, const std::string& order_url,
                                         const quillet::ApiOrder& order, const quillet::AcmeAccount& account,
                                         const quillet::PrivateKey& key, const std::string& key_type);

// Forgets a kept order of `domain`: its row, then its key, with a log line that says `why`.
// Errors are logged.
void forget_kept_order(SharedDatabase& db, SecretStore& secrets, const KeptStep& step, std::string_view domain,
                       std::string_view why);
void forget_kept_order(const IssueJob& job, const KeptStep& step, std::string_view why);
// The row alone, inside the caller's transaction (the database lock held); the key follows with
// forget_kept_order_key once the transaction is committed.
DbResult<void> forget_kept_order_row(Database& db, const KeptStep& step);
void forget_kept_order_key(const IssueJob& job, const KeptStep& step);

// The certificate of the kept order of the job's names, when there is one it can still be asked
// for: downloaded and held to the job as a new one is. None when there is no such order (or it
// was forgotten here: expired, of another account, its key gone, no longer served by the
// authority), and the job makes a new order. An error ends the job and keeps the order, except
// for a certificate that does not fit the job, which is forgotten.
std::optional<Result<IssuedCertificate>> finish_kept_order(IssueJob& job, const FlowOptions& options,
                                                           const JobAccount& account,
                                                           const std::vector<std::string>& names);

// Removes the kept keys of the vault that no row names any more (a kill between the vault's
// change and the row's); under the database lock for the list.
void remove_unkept_order_keys(SharedDatabase& db, SecretStore& secrets);

}  // namespace ombri
