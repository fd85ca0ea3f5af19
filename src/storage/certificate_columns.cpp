/*
 * Reads one certificates row by column position into views over the statement's texts, turns a row
 * that fails to read into a logged summary, and parses the stored alt_names JSON, first by a quick
 * scan of the plain form and otherwise by the full JSON parser.
 */
#include "storage/certificate_columns.hpp"

#include "common/json.hpp"
#include "common/try.hpp"
#include "logs/logger.hpp"

namespace ombri::certificate_columns {

DbResult<CertificateTexts> read_certificate_texts(const Statement& row)
{
    CertificateTexts t;
    t.id = OMBRI_TRY(row.column_i64(c_id));
    t.domain = OMBRI_TRY(row.column_text_view(c_domain));
    t.alt_names = OMBRI_TRY(row.column_text_view(c_alt_names));
    t.challenge_type = OMBRI_TRY(row.column_text_view(c_challenge_type));
    t.provider_id = OMBRI_TRY(row.column_optional_i64(c_provider_id));
    t.directory = OMBRI_TRY(row.column_text_view(c_directory));
    const std::string_view status = OMBRI_TRY(row.column_text_view(c_status));
    auto known = parse_certificate_status(status);
    // A status text outside the known set refuses the row, with a DbError code of 0.
    if (!known)
        return unexpected(DbError{0, "unknown status \"" + std::string(status) + "\""});
    t.status = *known;
    t.cert_chain_path = OMBRI_TRY(row.column_text_view(c_cert_chain_path));
    t.private_key_path = OMBRI_TRY(row.column_text_view(c_private_key_path));
    t.issuer = OMBRI_TRY(row.column_optional_text_view(c_issuer));
    t.issued_at = OMBRI_TRY(row.column_text_view(c_issued_at));
    t.expires_at = OMBRI_TRY(row.column_text_view(c_expires_at));
    t.renew_after = OMBRI_TRY(row.column_optional_text_view(c_renew_after));
    t.last_renewal_at = OMBRI_TRY(row.column_optional_text_view(c_last_renewal_at));
    t.last_error = OMBRI_TRY(row.column_optional_text_view(c_last_error));
    t.order_url = OMBRI_TRY(row.column_optional_text_view(c_order_url));
    t.fail_streak = OMBRI_TRY(row.column_i64(c_fail_streak));
    t.contact_email = OMBRI_TRY(row.column_optional_text_view(c_contact_email));
    return t;
}


UnreadableCertificate left_out_certificate(const Statement& row, const DbError& error)
{
    UnreadableCertificate bad;
    // The id is the table's rowid, always a number.
    bad.id = row.column_i64(c_id).value_or(0);
    // Each further field is kept only when it reads as text, so the summary holds what the refused
    // row still gives.
    if (auto domain = row.column_text(c_domain))
        bad.domain = std::move(*domain);
    if (auto directory = row.column_text(c_directory))
        bad.directory = std::move(*directory);
    if (auto expires_at = row.column_text(c_expires_at))
        bad.expires_at = std::move(*expires_at);
    bad.reason = error.text();
    log_warn("certificate row {} ({}) cannot be read: {}; it is left out", bad.id, bad.domain.value_or("unknown name"),
             bad.reason);
    return bad;
}

std::optional<std::vector<std::string>> read_other_alt_names(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array())
        return std::nullopt;
    std::vector<std::string> names;
    // One item that is not a text refuses the whole array; "[]" gives an empty list.
    for (const auto& item : *parsed) {
        if (!item.is_string())
            return std::nullopt;
        names.push_back(item.get<std::string>());
    }
    return names;
}

std::string select_sql(std::string_view tail)
{
    // tail follows the table name directly, so it must begin with a space, as " WHERE id = ?1".
    return "SELECT " + std::string(k_columns) + " FROM certificates" + std::string(tail);
}

bool read_plain_alt_names(std::string_view text, std::vector<std::string_view>& names)
{
    // Cleared first; on false, names may still hold the parts read before the refusal.
    names.clear();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t pos = 0;
    auto skip_blanks = [&] {
        while (pos < text.size() && blank(text[pos]))
            ++pos;
    };
    skip_blanks();
    if (pos >= text.size() || text[pos] != '[')
        return false;
    ++pos;
    skip_blanks();
    if (pos < text.size() && text[pos] == ']') {
        ++pos;
    } else {
        for (;;) {
            if (pos >= text.size() || text[pos] != '"')
                return false;
            const std::size_t start = ++pos;
            while (pos < text.size() && text[pos] != '"') {
                const auto c = static_cast<unsigned char>(text[pos]);
                // Control characters, bytes outside printable ASCII and backslashes go to the full
                // reader: without them, the text between the quotes is the decoded name itself, so
                // a view of it suffices.
                if (c < 0x20 || c > 0x7E || c == '\\')
                    return false;
                ++pos;
            }
            if (pos >= text.size())
                return false;
            // Example: for ["a.example", "b.example"] this adds views of a.example and b.example.
            names.emplace_back(text.substr(start, pos - start));
            ++pos;
            skip_blanks();
            if (pos < text.size() && text[pos] == ',') {
                ++pos;
                skip_blanks();
                continue;
            }
            if (pos < text.size() && text[pos] == ']') {
                ++pos;
                break;
            }
            // Anything but a comma or ']' after a name fails here; a trailing comma fails at the
            // quote check, since the loop then expects another name.
            return false;
        }
    }
    skip_blanks();
    // Only blanks may follow the closing bracket.
    return pos == text.size();
}

std::optional<std::vector<std::string>> read_alt_names(std::string_view text)
{
    std::vector<std::string_view> plain;
    if (read_plain_alt_names(text, plain))
        return std::vector<std::string>(plain.begin(), plain.end());
    return read_other_alt_names(text);
}

}  // namespace ombri::certificate_columns
