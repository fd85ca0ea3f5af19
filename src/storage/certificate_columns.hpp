// The column list of the certificates table as its queries select it, read by position, and the
// reading of its stored alt_names: shared by the records and the view encoder, which must read a
// row alike.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/certificates.hpp"

namespace ombri::certificate_columns {

inline constexpr std::string_view k_columns =
    "id, domain, alt_names, challenge_type, provider_id, directory, status, cert_chain_path, "
    "private_key_path, issuer, issued_at, expires_at, renew_after, last_renewal_at, last_error, "
    "order_url, fail_streak, contact_email";

// The positions of k_columns: rows are read by position, since looking each name up again in
// every row costs more than the rest of the read.
enum Column : int {
    c_id,
    c_domain,
    c_alt_names,
    c_challenge_type,
    c_provider_id,
    c_directory,
    c_status,
    c_cert_chain_path,
    c_private_key_path,
    c_issuer,
    c_issued_at,
    c_expires_at,
    c_renew_after,
    c_last_renewal_at,
    c_last_error,
    c_order_url,
    c_fail_streak,
    c_contact_email,
};

// "SELECT <k_columns> FROM certificates" followed by `tail`.
std::string select_sql(std::string_view tail);

// One row as the statement holds it, valid until its next step: the one reading of a row, for
// the records and for the views written straight from the rows, so that both refuse alike.
struct CertificateTexts {
    std::int64_t id = 0;
    std::string_view domain;
    std::string_view alt_names;  // as stored
    std::string_view challenge_type;
    std::optional<std::int64_t> provider_id;
    std::string_view directory;
    CertificateStatus status = CertificateStatus::Issued;
    std::string_view cert_chain_path;
    std::string_view private_key_path;
    std::optional<std::string_view> issuer;
    std::string_view issued_at;
    std::string_view expires_at;
    std::optional<std::string_view> renew_after;
    std::optional<std::string_view> last_renewal_at;
    std::optional<std::string_view> last_error;
    std::optional<std::string_view> order_url;
    std::int64_t fail_streak = 0;
    std::optional<std::string_view> contact_email;
};

// Each reader refuses a value of the wrong type, which makes the row unreadable.
DbResult<CertificateTexts> read_certificate_texts(const Statement& row);
// What can still be told of a row read_certificate_texts refused with `error`; logs it.
UnreadableCertificate left_out_certificate(const Statement& row, const DbError& error);

// The plain form the program writes itself: printable ASCII texts without escapes, read into
// `names` as parts of `text`. False for anything else, which read_alt_names reads in full with
// the same result for this form.
bool read_plain_alt_names(std::string_view text, std::vector<std::string_view>& names);
// The full reader, for any other form of the stored text: none when it is not a JSON array of
// texts.
std::optional<std::vector<std::string>> read_other_alt_names(std::string_view text);
// The names of a stored alt_names text, by whichever reader fits; none when it is not a JSON
// array of texts.
std::optional<std::vector<std::string>> read_alt_names(std::string_view text);

}  // namespace ombri::certificate_columns
