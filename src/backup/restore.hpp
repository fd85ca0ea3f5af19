// The back half of an import: the safety copy of the current state, then the replacement of
// the database's providers, certificates and settings, the certificate files and the secrets
// by those of a checked backup, all of it or none.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

#include "backup/payload.hpp"
#include "backup/restore_steps.hpp"
#include "backup/restore_transaction.hpp"
#include "common/json.hpp"
#include "error/backend_error.hpp"
#include "state/app_state.hpp"

namespace ombri {

struct ImportResult {
    std::int64_t cert_count = 0;
    std::int64_t provider_count = 0;
    std::uint64_t secret_count = 0;
    std::uint64_t missing_files = 0;
    std::string created_at;
    std::string source_host;
    std::string safety_dir;
};

// {"certCount":…, "providerCount":…, "secretCount":…, "missingFiles":…, "createdAt":…,
//  "sourceHost":…, "safetyDir":…}
json::Json to_json(const ImportResult& result);

// Replaces the state with the backup's. Every name and the snapshot's version and rows are
// checked before anything changes; then a journal (restore_journal.hpp) records what will be
// replaced, the safety copy "pre-import-<local time>" is made in the data directory (a new
// directory for every import) and the new files are staged beside their targets. A failure
// after that puts back what was done and removes the copy: the tables, the certificate files
// and the secrets stay as they were; should the put-back itself fail, the error says what to
// do, and the next start or import goes on with it. After the commit the vault entries of
// providers no row keeps are gone, the certificate folders no row owns are moved into the
// safety copy, and so are the files of a folder that would hold another certificate than its
// rows' (a restored row without files of the backup keeps only its own leaf's files; a
// cert.pfx stays only beside the chain it came with).
Result<ImportResult> restore_backup(AppState& state, const std::filesystem::path& import_db,
                                    const BackupPayload& payload, const RestoreFault& fault = {});

}  // namespace ombri
