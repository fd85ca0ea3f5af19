// Opening ssl_cert.db and bringing its schema to the current version.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <filesystem>

#include "storage/database.hpp"

namespace ombri {

inline constexpr std::int64_t k_schema_version = 3;
// The release before this one numbered its table of TXT records to remove as a schema step of its
// own; its files (and its backups) are of this schema with that table.
inline constexpr std::int64_t k_txt_table_schema_version = 4;

// Whether a file (or a backup's snapshot) of that version is one this program reads.
bool is_known_schema_version(std::int64_t version);

// Creates the parent directory, opens (or creates) the file, sets a 5-second busy time-out,
// checks the pages (SQLite's quick_check), sets WAL and foreign keys, migrates, and prepares what
// is no step of the schema: the table of TXT records to remove and the job log's index by
// target. On failure the connection is closed again and the error names the file; a damaged
// file is not written.
DbResult<Database> open_database(const std::filesystem::path& path);

// Runs every step above the file's user_version. Each step commits together with its new
// version, so a step that fails part-way leaves the file at the previous version, unchanged.
// A file of the release that numbered the TXT table as step 4 is given this version again; a file
// from a later program (a higher version) is left as it is.
DbResult<void> migrate_database(Database& db);

// SQLite's quick_check; its findings (the first five) as an error of code SQLITE_CORRUPT.
DbResult<void> check_database_pages(Database& db);

DbResult<std::int64_t> schema_version(Database& db);
DbResult<void> set_schema_version(Database& db, std::int64_t version);

}  // namespace ombri
