// Opening the application state as the program starts: the database, then the repair of what an
// earlier run left cut off (renewals, job-log rows, an import, provider secrets, certificate
// folders, temporaries), before anything else can reach them.
#pragma once

#include "layer/application.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include "error/backend_error.hpp"
#include "platform/data_protection.hpp"
#include "secret/keyring.hpp"
#include "state/app_state.hpp"
#include "storage/database.hpp"

namespace ombri {

// Opens and migrates ssl_cert.db in `data_dir`, repairs renewals cut off by an earlier exit and
// fixes the vault's path (the vault file is not touched). Fails with ERR_DB.
Result<std::shared_ptr<AppState>> open_app_state(const std::filesystem::path& data_dir, std::string platform,
                                                 bool launched_by_autostart,
                                                 std::shared_ptr<platform::DataProtection> protection);

// Resets certificates left `renewing` by an interrupted run to `issued` with an explanatory
// error (repair_interrupted_renewals); logs what it did. Part of open_app_state, on the new
// connection.
void recover_interrupted_renewals(Database& db);
// Removes the provider secrets (vault names beginning "dns_provider:") that no provider row
// names: what a save or a delete cut off by a kill left. Not while an import's journal remains,
// since the rows and the vault may then belong to two states; failures are only logged. Part of
// open_app_state, after the recovery of an import.
void remove_unowned_provider_secrets(const std::filesystem::path& data_dir, Database& db, SecretStore& vault);
// Rows whose names differ only in ASCII case (an earlier release's import took them as they
// stood) share the one folder a renewal of that name writes into: each such group keeps one row,
// that of the name in its normal form where there is one, else the newest. The other rows go;
// their folders stay as they are, with their files. Part of open_app_state.
void merge_case_only_duplicates(Database& db, const std::filesystem::path& certs_dir);
// Closes the job-log rows left "running" by an earlier run as failed with
// k_interrupted_job_detail; logs what it did. Part of open_app_state.
void recover_interrupted_jobs(Database& db);

}  // namespace ombri
