/*
 * Reads and writes the rows of the certificates table through the Database and Statement wrappers.
 * Each row is mapped into an owned CertificateRecord. The lists map rows one at a time, so a row
 * that cannot be read is set aside as an UnreadableCertificate instead of failing the whole list.
 * Status is stored as the text from certificate_status_name and compared against the same literals
 * inside the SQL. Writes are single statements that report "no such row" through db.changes(),
 * except mark_certificate_issued, which groups the reminder cleanup, the row update and the
 * kept-order delete in one transaction.
 */
#include "storage/certificates.hpp"

#include <algorithm>
#include <chrono>

#include "common/try.hpp"
#include "storage/certificate_columns.hpp"
#include "storage/kept_orders.hpp"
#include "storage/notifications.hpp"
#include "storage/renewal_policy.hpp"

namespace ombri {

namespace {

using namespace certificate_columns;

// The order must match the bind numbers ?1 to ?16 in insert_certificate_record. id and fail_streak
// are not listed, so the insert never writes them.
constexpr std::string_view k_insert_columns =
    "domain, alt_names, challenge_type, provider_id, directory, status, cert_chain_path, "
    "private_key_path, issuer, issued_at, expires_at, renew_after, last_renewal_at, last_error, "
    "order_url, contact_email";

}  // namespace

// These texts are what the status column holds, and the queries below compare against them as
// literals ('issued', 'renewing'). Renaming one makes existing rows unreadable and those queries
// miss rows.
std::string_view certificate_status_name(CertificateStatus status)
{
    switch (status) {
    case CertificateStatus::Issued:
        return "issued";
    case CertificateStatus::Renewing:
        return "renewing";
    case CertificateStatus::Failed:
        return "failed";
    case CertificateStatus::Expired:
        return "expired";
    case CertificateStatus::Revoked:
        return "revoked";
    }
    // Reached only for a value outside the five enumerators, such as an integer cast to the enum;
    // it is written as "issued".
    return "issued";
}

std::optional<CertificateStatus> parse_certificate_status(std::string_view text)
{
    // Matching by round trip through certificate_status_name keeps the two functions in step.
    // "Issued" with a capital letter matches nothing and gives none.
    for (auto status : {CertificateStatus::Issued, CertificateStatus::Renewing, CertificateStatus::Failed,
                        CertificateStatus::Expired, CertificateStatus::Revoked}) {
        if (text == certificate_status_name(status))
            return status;
    }
    return std::nullopt;
}

DbResult<CertificateRecord> map_certificate_row(const Statement& row)
{
    // Any column of the wrong type or an unknown status fails the row here, before anything is
    // copied.
    auto texts = OMBRI_TRY(read_certificate_texts(row));
    const CertificateTexts& t = texts;
    // The texts are views into the statement's current row, so each one is copied into an owned
    // string before the next step.
    auto text = [](std::optional<std::string_view> v) {
        return v ? std::optional<std::string>(std::string(*v)) : std::optional<std::string>();
    };
    CertificateRecord r;
    r.id = t.id;
    r.domain = std::string(t.domain);
    // An unreadable alt_names column does not fail the row: it gives an empty list with
    // alt_names_readable false.
    auto names = read_alt_names(t.alt_names);
    r.alt_names_readable = names.has_value();
    r.alt_names = std::move(names).value_or(std::vector<std::string>());
    r.challenge_type = std::string(t.challenge_type);
    r.provider_id = t.provider_id;
    r.directory = std::string(t.directory);
    r.status = t.status;
    r.cert_chain_path = std::string(t.cert_chain_path);
    r.private_key_path = std::string(t.private_key_path);
    r.issuer = text(t.issuer);
    r.issued_at = std::string(t.issued_at);
    r.expires_at = std::string(t.expires_at);
    r.renew_after = text(t.renew_after);
    r.last_renewal_at = text(t.last_renewal_at);
    r.last_error = text(t.last_error);
    r.order_url = text(t.order_url);
    r.fail_streak = t.fail_streak;
    r.contact_email = text(t.contact_email);
    return r;
}


DbResult<std::optional<CertificateRecord>> get_certificate_record(Database& db, std::int64_t id)
{
    auto stmt = OMBRI_TRY(db.prepare(select_sql(" WHERE id=?1")));
    OMBRI_TRY(stmt.bind(1, id));
    // No matching row gives an empty optional, not an error.
    return read_first_row(stmt, map_certificate_row);
}

namespace {

// Reads the rows of `stmt`, each by itself.
DbResult<std::vector<CertificateRecord>> read_certificate_rows(Statement& stmt,
                                                               std::vector<UnreadableCertificate>* left_out,
                                                               std::size_t expected_rows = 0)
{
    // The expected count only sizes the result ahead of time; zero leaves it to grow as rows are
    // read.
    return read_rows_apart(
        stmt, map_certificate_row,
        [&](const Statement& row, const DbError& error) {
            // The record of the bad row is built whether or not the caller asked for it; it is
            // kept only when left_out is given.
            auto bad = left_out_certificate(row, error);
            if (left_out)
                left_out->push_back(std::move(bad));
        },
        expected_rows);
}

}  // namespace

DbResult<std::vector<CertificateRecord>> list_certificate_records(Database& db,
                                                                  std::vector<UnreadableCertificate>* left_out)
{
    // The count is taken under the same lock hold as the rows, so it is their number. Growing
    // the list row by row instead moves every record several times over.
    auto count_stmt = OMBRI_TRY(db.prepare("SELECT COUNT(*) FROM certificates"));
    // The count is used only to reserve space for the result.
    auto count = OMBRI_TRY(count_stmt.single_i64());
    // Creation times are whole seconds: of rows made within one, the later one (higher id) is newer.
    auto stmt = OMBRI_TRY(db.prepare(select_sql(" ORDER BY created_at DESC, id DESC")));
    // The std::max stops a negative count from becoming a huge size_t through the cast.
    return read_certificate_rows(stmt, left_out, static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
}


DbResult<std::optional<CertificateRecord>> find_latest_certificate(Database& db, std::string_view domain,
                                                                   std::string_view directory)
{
    // Of rows with the same domain and directory, the highest id is taken as the latest.
    auto stmt = OMBRI_TRY(db.prepare(select_sql(" WHERE domain=?1 AND directory=?2 ORDER BY id DESC")));
    OMBRI_TRY(stmt.bind(1, domain));
    OMBRI_TRY(stmt.bind(2, directory));
    return read_first_row(stmt, map_certificate_row);
}


DbResult<std::vector<CertificateRecord>> list_due_certificates(Database& db, SystemTime now,
                                                               std::vector<UnreadableCertificate>* left_out)
{
    // Text comparison: both sides are RFC 3339 in UTC with the +00:00 offset.
    const std::string cutoff = due_cutoff_text(now);
    // Because the timestamps have a fixed width and the same offset, sorting the text also sorts
    // by time. ORDER BY expires_at therefore puts the soonest expiry first.
    auto stmt = OMBRI_TRY(db.prepare(select_sql(" WHERE status='issued' AND expires_at < ?1 ORDER BY expires_at")));
    OMBRI_TRY(stmt.bind(1, cutoff));
    return read_certificate_rows(stmt, left_out);
}


DbResult<ScheduleMarks> read_schedule_marks(Database& db, SystemTime now)
{
    // A renewing row still counts: its job may fail and leave it to the next pass. Text
    // comparison, as in the due list: the stored times are RFC 3339 in UTC with +00:00.
    auto stmt = OMBRI_TRY(db.prepare(
        "SELECT (SELECT MIN(expires_at) FROM certificates WHERE status IN ('issued','renewing')), "
        "(SELECT MIN(renew_after) FROM certificates WHERE status IN ('issued','renewing') AND renew_after > ?1)"));
    // now must be formatted exactly like the stored renew_after values, or the text comparison in
    // the query would not follow time order.
    OMBRI_TRY(stmt.bind(1, format_rfc3339_utc(now)));
    // MIN over no matching rows gives NULL, which is read as an absent mark.
    auto marks = read_first_row(stmt, [](const Statement& row) -> DbResult<ScheduleMarks> {
        auto expiry = OMBRI_TRY(row.column_optional_text(0));
        auto renewal = OMBRI_TRY(row.column_optional_text(1));
        return ScheduleMarks{std::move(expiry), std::move(renewal)};
    });
    // The returned value holds a row-or-none optional; only an error is passed on here.
    if (!marks)
        return unexpected(std::move(marks).error());
    // Both MIN()s always give their one row.
    return marks->value_or(ScheduleMarks{});
}

DbResult<bool> has_case_only_twins(Database& db)
{
    // SQLite's lower() changes ASCII letters only, as the names' own comparison does.
    auto stmt = OMBRI_TRY(db.prepare(
        "SELECT EXISTS (SELECT 1 FROM certificates GROUP BY lower(domain), directory "
        "HAVING count(DISTINCT domain) > 1)"));
    // EXISTS gives exactly 0 or 1.
    auto found = OMBRI_TRY(stmt.single_i64());
    return found != 0;
}

DbResult<std::int64_t> increment_fail_streak(Database& db, std::int64_t id)
{
    auto stmt = OMBRI_TRY(db.prepare(
        "UPDATE certificates SET fail_streak = fail_streak + 1, updated_at=datetime('now') WHERE id=?1 "
        "RETURNING fail_streak"));
    OMBRI_TRY(stmt.bind(1, id));
    // RETURNING yields the new count on the first step. A missing id yields no row, and single_i64
    // turns that into the "no rows" error.
    auto streak = stmt.single_i64();
    if (!streak)
        return streak;
    // Step to the end so the update is complete before the statement is finalized.
    OMBRI_TRY(stmt.run());
    return streak;
}

DbResult<std::int64_t> count_certificates_for_provider(Database& db, std::int64_t provider_id)
{
    auto stmt = OMBRI_TRY(db.prepare("SELECT COUNT(*) FROM certificates WHERE provider_id=?1"));
    OMBRI_TRY(stmt.bind(1, provider_id));
    return stmt.single_i64();
}

DbResult<void> set_certificate_status(Database& db, std::int64_t id, CertificateStatus status,
                                      const std::optional<std::string>& last_error)
{
    auto stmt = OMBRI_TRY(db.prepare(
        "UPDATE certificates SET status=?1, last_error=?2, updated_at=datetime('now') WHERE id=?3"));
    // The initializer list evaluates every bind before the loop runs. The loop then returns the
    // first failure, in bind order.
    for (auto bound : {stmt.bind(1, certificate_status_name(status)), stmt.bind(2, last_error), stmt.bind(3, id)}) {
        if (!bound)
            return bound;
    }
    // A missing id updates nothing and is not an error.
    return stmt.run();
}

DbResult<bool> change_certificate_status(Database& db, std::int64_t id, CertificateStatus from, CertificateStatus to,
                                         const std::optional<std::string>& last_error)
{
    auto stmt = OMBRI_TRY(db.prepare(
        "UPDATE certificates SET status=?1, last_error=?2, updated_at=datetime('now') WHERE id=?3 AND status=?4"));
    // Binds ?4 to the expected old status, so the WHERE clause matches only while the row still
    // holds it.
    for (auto bound : {stmt.bind(1, certificate_status_name(to)), stmt.bind(2, last_error), stmt.bind(3, id),
                       stmt.bind(4, certificate_status_name(from))}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    OMBRI_TRY(stmt.run());
    // Zero when the id is gone or the status was no longer `from`. In both cases nothing was
    // written.
    return db.changes() > 0;
}

DbResult<bool> return_certificate_to_issued(Database& db, std::int64_t id, const std::optional<std::string>& last_error)
{
    OMBRI_TRY(set_certificate_status(db, id, CertificateStatus::Issued, last_error));
    // set_certificate_status matches on id alone, so a changes() count of zero means only that the
    // row is missing.
    return db.changes() > 0;
}

DbResult<bool> mark_certificate_issued(Database& db, std::int64_t id, const RenewedCertificate& renewed)
{
    // The reminders are forgotten only together with the expiry that they were sent for.
    auto transaction = OMBRI_TRY(Transaction::begin(db));
    // The reminder cleanup runs inside the transaction, so it is rolled back if the update below
    // finds no row or fails.
    OMBRI_TRY(forget_stale_expiry_reminders(db, id, renewed.expires_at));
    auto stmt = OMBRI_TRY(db.prepare(
        "UPDATE certificates SET cert_chain_path=?1, private_key_path=?2, issuer=?3, issued_at=?4, expires_at=?5, "
        "renew_after=?6, order_url=?7, last_renewal_at=?8, status='issued', last_error=NULL, fail_streak=0, "
        "updated_at=datetime('now') WHERE id=?9"));
    // The renewal time is the clock at the moment of writing, not renewed.issued_at.
    const std::string renewed_at = format_rfc3339_utc(system_now());
    for (auto bound : {stmt.bind(1, renewed.cert_chain_path), stmt.bind(2, renewed.private_key_path),
                       stmt.bind(3, renewed.issuer), stmt.bind(4, renewed.issued_at),
                       stmt.bind(5, renewed.expires_at), stmt.bind(6, renewed.renew_after),
                       stmt.bind(7, renewed.order_url), stmt.bind(8, renewed_at), stmt.bind(9, id)}) {
        // Returning here destroys the Transaction, and its destructor rolls back the reminder
        // cleanup.
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    OMBRI_TRY(stmt.run());
    // No row: the transaction rolls back as it goes, reminders included.
    if (db.changes() == 0)
        return false;
    // The kept order the certificate came from goes with it.
    if (renewed.kept_order_id) {
        // If the delete fails, the error return also rolls back the row update.
        OMBRI_TRY(delete_kept_order(db, *renewed.kept_order_id));
    }
    // If the commit fails, the error is returned and the Transaction destructor issues the
    // ROLLBACK.
    OMBRI_TRY(transaction.commit());
    return true;
}

DbResult<std::int64_t> insert_certificate_record(Database& db, const CertificateRecord& r)
{
    auto stmt = OMBRI_TRY(db.prepare("INSERT INTO certificates (" + std::string(k_insert_columns) +
                                     ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)"));
    // Preset to "[]" so that a throwing dump() still leaves valid JSON to store.
    std::string alt_names = "[]";
    try {
        alt_names = json::Json(r.alt_names).dump();
    } catch (const std::exception&) {
        alt_names = "[]";  // a name that is not UTF-8 cannot be written as JSON
    }
    for (auto bound : {stmt.bind(1, r.domain), stmt.bind(2, alt_names), stmt.bind(3, r.challenge_type),
                       stmt.bind(4, r.provider_id), stmt.bind(5, r.directory),
                       stmt.bind(6, certificate_status_name(r.status)), stmt.bind(7, r.cert_chain_path),
                       stmt.bind(8, r.private_key_path), stmt.bind(9, r.issuer), stmt.bind(10, r.issued_at),
                       stmt.bind(11, r.expires_at), stmt.bind(12, r.renew_after),
                       stmt.bind(13, r.last_renewal_at), stmt.bind(14, r.last_error),
                       stmt.bind(15, r.order_url), stmt.bind(16, r.contact_email)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    OMBRI_TRY(stmt.run());
    // This is the rowid of the connection's latest insert, which is this row's because the
    // statement has just run.
    return db.last_insert_rowid();
}

DbResult<std::vector<std::int64_t>> delete_certificates_sharing_folder(Database& db, std::string_view domain,
                                                                       std::string_view directory)
{
    auto stmt = OMBRI_TRY(db.prepare("DELETE FROM certificates WHERE domain=?1 AND directory=?2 RETURNING id"));
    OMBRI_TRY(stmt.bind(1, domain));
    OMBRI_TRY(stmt.bind(2, directory));
    // One id is returned per deleted row. No match gives an empty vector.
    return read_all_rows(stmt, [](const Statement& row) { return row.column_i64(0); });
}

DbResult<void> delete_certificate_record(Database& db, std::int64_t id)
{
    auto stmt = OMBRI_TRY(db.prepare("DELETE FROM certificates WHERE id=?1"));
    // A missing id deletes nothing and is not an error.
    if (auto bound = stmt.bind(1, id); !bound)
        return bound;
    return stmt.run();
}

DbResult<void> set_certificate_file_paths(Database& db, std::int64_t id, std::string_view chain_path,
                                          std::string_view key_path)
{
    // No change-count check is made, so a missing id passes silently.
    auto stmt = OMBRI_TRY(db.prepare("UPDATE certificates SET cert_chain_path=?1, private_key_path=?2 WHERE id=?3"));
    for (auto bound : {stmt.bind(1, chain_path), stmt.bind(2, key_path), stmt.bind(3, id)}) {
        if (!bound)
            return bound;
    }
    return stmt.run();
}

}  // namespace ombri
