// The txt_cleanups table: the TXT records a job asked a DNS provider to create and that are not
// known to be removed yet. A row is written before the create request goes out and deleted once
// the provider has removed the record, so that a record the process could not remove (killed,
// logged out, cut off by a quit) is removed at the next start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.hpp"

namespace ombri {

struct TxtCleanupRow {
    std::int64_t id = 0;
    std::int64_t provider_id = 0;
    std::string domain;
    std::string record_name;
    std::string value;
};

// The caller holds the database lock. Gives the new row's id.
DbResult<std::int64_t> insert_txt_cleanup(Database& db, std::int64_t provider_id, std::string_view domain,
                                          std::string_view record_name, std::string_view value);
// Deletes the rows of that record at that provider (a record created twice is removed once).
DbResult<void> delete_txt_cleanup(Database& db, std::int64_t provider_id, std::string_view record_name,
                                  std::string_view value);
// Every row, oldest first.
DbResult<std::vector<TxtCleanupRow>> list_txt_cleanups(Database& db);

}  // namespace ombri
