// The back half of an import: the safety copy of the current state, then the replacement of
// the database's providers, certificates and settings, the certificate files and the secrets
// by those of a checked backup, all of it or none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/payload.hpp"
#include "common/json.hpp"
#include "error/backend_error.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"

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

// Points inside a restore at which a test can make it fail, to see that nothing changes, or
// end the process, to see that the next start finishes or puts back what it left.
enum class RestoreStep {
    safety_copied,      // the safety copy made; nothing live changed yet
    files_staged,       // every new file written beside its target, under a name of its own
    database_replaced,  // the tables replaced inside the still open transaction
    secrets_written,    // after the secrets, all written in one change of the vault
    file_moved,         // after each file moved over its target, or taken away
    committed,          // after the commit; a failure given here is ignored, the import counts
};
using RestoreFault = std::function<Result<void>(RestoreStep)>;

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

// The hook every later restore of the process runs when its caller gives no fault (the headless
// driver's way of ending itself at a named step); gives the one it replaces.
RestoreFault set_restore_step_hook(RestoreFault hook);

// A recursive copy; a missing source copies nothing. Links to files are copied as the files,
// links to folders in `source` itself followed (certificate folders kept elsewhere), deeper ones
// and links to nothing kept as links.
Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// Settings that belong to this machine and are never taken from a backup.
bool is_local_only_setting(std::string_view key);

// The rows whose bundle name (the domain, "@staging" added for staging) no bundle carries.
std::uint64_t count_certs_without_files(const std::vector<CertificateRecord>& records,
                                        const BackupPayload& payload);

}  // namespace ombri
