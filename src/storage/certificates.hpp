// The certificates table: its records and the queries of issuance, renewal and backup. The view
// the front end receives is in certificate_views.hpp, when a row is due in renewal_policy.hpp.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time_format.hpp"
#include "storage/database.hpp"

namespace ombri {

enum class CertificateStatus { Issued, Renewing, Failed, Expired, Revoked };

std::string_view certificate_status_name(CertificateStatus status);
// Exact, case-sensitive; none for any other text, which makes its row unreadable: a status that
// no release writes tells nothing of whether the certificate is due or busy.
std::optional<CertificateStatus> parse_certificate_status(std::string_view text);

struct CertificateRecord {
    std::int64_t id = 0;
    std::string domain;
    std::vector<std::string> alt_names;
    // False when the stored text is not a JSON array of texts; `alt_names` is then empty and
    // must not be taken for the certificate's names.
    bool alt_names_readable = true;
    std::string challenge_type;
    std::optional<std::int64_t> provider_id;
    std::string directory;
    CertificateStatus status = CertificateStatus::Issued;
    std::string cert_chain_path;
    std::string private_key_path;
    std::optional<std::string> issuer;
    std::string issued_at;
    std::string expires_at;
    std::optional<std::string> renew_after;
    std::optional<std::string> last_renewal_at;
    std::optional<std::string> last_error;
    std::optional<std::string> order_url;
    std::int64_t fail_streak = 0;
    std::optional<std::string> contact_email;
};

// Reads the current row of a statement that selected the certificate column list, in its order.
DbResult<CertificateRecord> map_certificate_row(const Statement& row);

// A row with a value of the wrong type or an unknown status (hand edits, another program): known
// by its id, and by its name, directory and expiry where those can be read, so that its folder is
// still known as owned and its files as the row's.
struct UnreadableCertificate {
    std::int64_t id = 0;
    std::optional<std::string> domain;
    std::optional<std::string> directory;
    std::optional<std::string> expires_at;
    std::string reason;
};

// The caller holds the database lock for each of these. The lists read each row by itself: one
// that cannot be read is left out and logged, and given to `left_out` when the caller asks.
DbResult<std::optional<CertificateRecord>> get_certificate_record(Database& db, std::int64_t id);
DbResult<std::vector<CertificateRecord>> list_certificate_records(
    Database& db, std::vector<UnreadableCertificate>* left_out = nullptr);
DbResult<std::optional<CertificateRecord>> find_latest_certificate(Database& db, std::string_view domain,
                                                                   std::string_view directory);
// Issued rows whose expiry sorts before now + 30 days, soonest first: the rows the expiry
// reminders look at, and those among which renewal_due (renewal_policy.hpp) finds the ones to
// renew.
DbResult<std::vector<CertificateRecord>> list_due_certificates(
    Database& db, SystemTime now, std::vector<UnreadableCertificate>* left_out = nullptr);

// What the renewal scheduler times its next pass by, over the issued and renewing rows: the
// earliest expiry, and the earliest renewal date (renew_after) still after `now`; none where no
// row has one.
struct ScheduleMarks {
    std::optional<std::string> earliest_expiry;
    std::optional<std::string> next_renewal;
};
DbResult<ScheduleMarks> read_schedule_marks(Database& db, SystemTime now);
// Whether two rows of one directory have names that differ only in ASCII case: one query over
// two columns, so that a start with thousands of rows reads them whole only when some do.
DbResult<bool> has_case_only_twins(Database& db);
DbResult<std::int64_t> increment_fail_streak(Database& db, std::int64_t id);
DbResult<std::int64_t> count_certificates_for_provider(Database& db, std::int64_t provider_id);
// Sets the status and last_error (NULL when none) of one row; fail_streak stays as it is.
DbResult<void> set_certificate_status(Database& db, std::int64_t id, CertificateStatus status,
                                      const std::optional<std::string>& last_error);
// The same only while the row's status is `from`: true when the row was changed. Two writers
// that each read the row earlier can then never both take it over.
DbResult<bool> change_certificate_status(Database& db, std::int64_t id, CertificateStatus from, CertificateStatus to,
                                         const std::optional<std::string>& last_error);
// Ends a renewal that produced no new certificate: status "issued" and the given last_error
// (NULL when none); fail_streak stays as it is. False when no row has the id.
DbResult<bool> return_certificate_to_issued(Database& db, std::int64_t id, const std::optional<std::string>& last_error);

// What a renewal replaces in its row: the new certificate's files, issuer, dates and order.
struct RenewedCertificate {
    std::string cert_chain_path;
    std::string private_key_path;
    std::string issuer;
    std::string issued_at;
    std::string expires_at;
    std::optional<std::string> renew_after;
    std::optional<std::string> order_url;
    // The kept order (kept_orders.hpp) the certificate came from, deleted in the same transaction.
    std::optional<std::int64_t> kept_order_id = std::nullopt;
};
// Also sets last_renewal_at to now, status "issued", last_error NULL and fail_streak 0. False,
// with nothing changed, when no row has the id (it was deleted while it renewed).
DbResult<bool> mark_certificate_issued(Database& db, std::int64_t id, const RenewedCertificate& renewed);
// Writes every field but `id` and `fail_streak`; gives the new row's id.
DbResult<std::int64_t> insert_certificate_record(Database& db, const CertificateRecord& record);
// Deletes the rows of this domain and directory, which own the one folder a new certificate of
// that name is written to; gives their ids. Part of the new row's transaction.
DbResult<std::vector<std::int64_t>> delete_certificates_sharing_folder(Database& db, std::string_view domain,
                                                                       std::string_view directory);
// Deletes the row of `id`; no row of that id is no error.
DbResult<void> delete_certificate_record(Database& db, std::int64_t id);
// Sets the row's cert_chain_path and private_key_path, both in one statement, so that a row
// never names two folders; nothing else of it changes. No row of that id is no error.
DbResult<void> set_certificate_file_paths(Database& db, std::int64_t id, std::string_view chain_path,
                                          std::string_view key_path);

}  // namespace ombri
