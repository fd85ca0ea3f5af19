// The first check of an import: the backup's database snapshot, read on a connection of its own
// before anything changes.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/backend_error.hpp"
#include "storage/database.hpp"

namespace ombri {

struct SnapshotRow {
    std::filesystem::path dir;  // the row's certificate folder, of its name's normal form
    std::string expires_at;
};

struct CheckedSnapshot {
    std::vector<std::string> secret_refs;  // of its providers
    std::vector<SnapshotRow> rows;
};

// The snapshot's structure, its version, that every certificate row names a directory inside
// the certificates directory, that its names have a normal form (imported_name) and that no two
// rows written differently come to one folder, the rows' folders (of the normal forms) and
// expiries, and the secret names of its providers. The work is bounded by the file's size; a
// snapshot that takes more is refused.
Result<CheckedSnapshot> check_snapshot(const std::filesystem::path& import_db, const std::filesystem::path& certs_dir);

// That the snapshot's schema (of the database `schema` names on this connection: "main", or the
// attached "bak") is of a version this program reads.
Result<void> check_snapshot_version(Database& db, std::string_view schema);

// The secret names of a database's providers.
DbResult<std::vector<std::string>> provider_secret_refs(Database& db);

}  // namespace ombri
