// The kept_orders table: orders the authority has made valid (it has signed their certificate)
// whose certificate is not stored yet. A row is written once an order is valid, before its
// certificate is downloaded, and deleted in the transaction that stores the certificate, so
// that a quit, a kill or a download that does not come in time never costs a certificate the
// authority has issued: the next start, or the next try for the same names, downloads it from
// the kept order instead of asking for another.
//
// The new certificate's key is not in the row: it is sealed in the vault under `key_secret`.
// Like txt_cleanups the table is this machine's own business (no step of the numbered schema,
// made at every opening, out of backups).
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.hpp"

namespace ombri {

// The prefix of the vault names of kept certificate keys.
inline constexpr std::string_view k_kept_order_key_prefix = "kept_order_key:";

struct KeptOrder {
    std::int64_t id = 0;
    // What the job asked for, as its request had it.
    std::string domain;
    std::vector<std::string> alt_names;
    std::string challenge_type;
    std::optional<std::int64_t> provider_id;
    bool dns_manual = false;
    std::string directory;
    std::string contact_email;
    // The certificate a renewal renews; none for a new certificate.
    std::optional<std::int64_t> cert_id;
    std::string key_type;
    std::string order_url;
    std::optional<std::string> certificate_url;
    // The account the order belongs to; requests for it must be signed by that account.
    std::string account_url;
    // The vault name of the certificate key (PKCS#8 PEM).
    std::string key_secret;
    // The order's own expiry, as the authority gave it (RFC 3339), when it gave one.
    std::optional<std::string> expires;
    std::string kept_at;
    // The later starts or tries that asked for its certificate.
    std::int64_t tries = 0;
};

// Creates the table when it is not there. The caller holds the database lock.
DbResult<void> prepare_kept_orders(Database& db);

// Each of these under the database lock. Gives the new row's id.
DbResult<std::int64_t> insert_kept_order(Database& db, const KeptOrder& order);
DbResult<void> delete_kept_order(Database& db, std::int64_t id);
DbResult<void> count_kept_order_try(Database& db, std::int64_t id);
// The newest kept order of that name and directory.
DbResult<std::optional<KeptOrder>> find_kept_order(Database& db, std::string_view domain, std::string_view directory);
// Every row, oldest first.
DbResult<std::vector<KeptOrder>> list_kept_orders(Database& db);

}  // namespace ombri
