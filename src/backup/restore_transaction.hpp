// The database's part of an import: its providers, certificates and settings replaced by the
// backup's in one transaction, with the secrets and the certificate files changed before its
// commit.
#pragma once

#include "layer/domain.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/payload.hpp"
#include "backup/restore_journal.hpp"
#include "backup/restore_plan.hpp"
#include "backup/restore_steps.hpp"
#include "error/backend_error.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/database.hpp"

namespace ombri {

// What the transaction replaced, and what it warns of once the import counts.
struct ReplacedState {
    std::int64_t cert_count = 0;
    std::int64_t provider_count = 0;
    std::uint64_t missing_files = 0;
    std::vector<std::string> warnings;
};

// The transaction, with the database lock held and `bak` attached. The secrets and the files
// are changed before the commit, and the commit writes the journal's id: until it has, a cut
// off restore is put back, from it on the import counts.
Result<ReplacedState> replace_state(AppState& state, Database& db, const BackupPayload& payload,
                                    const std::vector<PlannedFile>& files,
                                    const std::vector<std::filesystem::path>& removed, const RestoreJournal& journal,
                                    const std::vector<std::string>& dropped_secrets, const HeldCertFolders& held,
                                    const RestoreFault& fault);

// Settings that belong to this machine and are never taken from a backup.
bool is_local_only_setting(std::string_view key);

// The rows whose bundle name (the domain, "@staging" added for staging) no bundle carries.
std::uint64_t count_certs_without_files(const std::vector<CertificateRecord>& records,
                                        const BackupPayload& payload);

}  // namespace ombri
