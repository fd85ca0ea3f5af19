// The column list of the certificates table as its queries select it, read by position, and the
// reading of its stored alt_names: shared by the records and the view encoder, which must read a
// row alike.
#pragma once

#include "layer/foundation.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Each reader refuses a value of the wrong type, which fails the row and the whole query.
#define OMBRI_TAKE_COLUMN(target, reader, column)               \
    do {                                                 \
        auto value = row.reader(column);                 \
        if (!value)                                      \
            return unexpected(std::move(value).error()); \
        target = std::move(*value);                      \
    } while (false)
