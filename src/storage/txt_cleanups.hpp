// The txt_cleanups table: the TXT records a job asked a DNS provider to create and that are not
// known to be removed yet. A row is written before the create request goes out and deleted once
// the provider has removed the record, so that a record the process could not remove (killed,
// logged out, cut off by a quit) is removed at the next start.
//
// The rows are this machine's own business, not the user's state: the table is no step of the
// numbered schema (every opening makes it what this program needs) and stays out of backups. A
// row names the credentials that made its record (the provider's kind, configuration and vault
// secret as they were then), not only the provider's id, which an import or a new save may give
// to other credentials.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.hpp"
#include "storage/providers.hpp"

namespace ombri {

struct TxtCleanupRow {
    std::int64_t id = 0;
    // The provider as it was when the record was made; its secret_ref names the credentials.
    ProviderRecord owner;
    std::string domain;
    std::string record_name;
    std::string value;
    std::string created_at;
    // The removals begun for it so far.
    std::int64_t tries = 0;
    // The provider has answered that the record is made: no create of it can land later.
    bool made = false;
    // Seconds since it was written, by the clock of the moment it was listed (0 when the clock
    // went back).
    std::int64_t age_seconds = 0;
};

// A row with a value of the wrong type (hand edits, another program): known by its id alone, and
// by its record's name where that can be read.
struct UnreadableTxtCleanup {
    std::int64_t id = 0;
    std::optional<std::string> record_name;
    std::string reason;
};

// The rows, each read by itself: one that cannot be read stops none of the others.
struct TxtCleanupList {
    std::vector<TxtCleanupRow> rows;
    std::vector<UnreadableTxtCleanup> unreadable;
};

// Creates the table, or brings the one an earlier release made to its columns, and gives every
// row without owner (no secret name: an earlier release's) the credentials of the provider with
// its id (and its kind, where it names one). The caller holds the database lock; one transaction.
DbResult<void> prepare_txt_cleanups(Database& db);

// The caller holds the database lock. Gives the new row's id.
DbResult<std::int64_t> insert_txt_cleanup(Database& db, const ProviderRecord& owner, std::string_view domain,
                                          std::string_view record_name, std::string_view value);
// Deletes the rows of that record made with those credentials (a record created twice is
// removed once).
DbResult<void> delete_txt_cleanup(Database& db, std::string_view secret_ref, std::string_view record_name,
                                  std::string_view value);
DbResult<void> note_txt_cleanup_made(Database& db, std::int64_t id);
DbResult<void> delete_txt_cleanup_row(Database& db, std::int64_t id);
// One more removal begun for each of these rows.
DbResult<void> count_txt_cleanup_tries(Database& db, const std::vector<std::int64_t>& ids);
// Every row, oldest first.
DbResult<TxtCleanupList> list_txt_cleanups(Database& db);
// The rows made with the credentials of the vault name `gone` (no longer in the vault) by the
// provider `current` has the id and kind of take its credentials; gives how many did.
DbResult<std::int64_t> adopt_txt_cleanups(Database& db, std::string_view gone, const ProviderRecord& current);
// Whether a row still needs the credentials of that vault name.
DbResult<bool> txt_cleanups_use_secret(Database& db, std::string_view secret_ref);
// The vault names the rows need.
DbResult<std::vector<std::string>> txt_cleanup_secret_refs(Database& db);

}  // namespace ombri
