#include "storage/certificates.hpp"

#include <algorithm>
#include <chrono>

#include "storage/notifications.hpp"

namespace ombri {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view k_columns =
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

constexpr std::string_view k_insert_columns =
    "domain, alt_names, challenge_type, provider_id, directory, status, cert_chain_path, "
    "private_key_path, issuer, issued_at, expires_at, renew_after, last_renewal_at, last_error, "
    "order_url, contact_email";

constexpr std::int64_t k_due_window_seconds = 2'592'000;

std::string select_sql(std::string_view tail)
{
    return "SELECT " + std::string(k_columns) + " FROM certificates" + std::string(tail);
}

// The plain form the program writes itself: printable ASCII texts without escapes, read into
// `names` as parts of `text`. Anything else goes to the full reader, which gives the same result
// for this form.
bool read_plain_alt_names(std::string_view text, std::vector<std::string_view>& names)
{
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
                if (c < 0x20 || c > 0x7E || c == '\\')
                    return false;
                ++pos;
            }
            if (pos >= text.size())
                return false;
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
            return false;
        }
    }
    skip_blanks();
    return pos == text.size();
}

// The full reader, for any other form of the stored text.
std::optional<std::vector<std::string>> read_other_alt_names(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array())
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto& item : *parsed) {
        if (!item.is_string())
            return std::nullopt;
        names.push_back(item.get<std::string>());
    }
    return names;
}

std::optional<std::vector<std::string>> read_alt_names(std::string_view text)
{
    std::vector<std::string_view> plain;
    if (read_plain_alt_names(text, plain))
        return std::vector<std::string>(plain.begin(), plain.end());
    return read_other_alt_names(text);
}

using JsonMembers = std::vector<std::pair<const std::string, json::Json>>;

json::Json optional_json(std::optional<std::string>&& value)
{
    return value ? json::Json(std::move(*value)) : json::Json(nullptr);
}

// What a view shows of the stored status and expiry.
struct Shown {
    std::string_view status;
    std::int64_t days_remaining = 0;
};

Shown shown_status(CertificateStatus status, std::string_view expires_at, SystemTime now)
{
    const auto expiry = parse_rfc3339(expires_at);
    std::int64_t days = 0;
    if (expiry) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now).count();
        days = seconds / 86'400;  // integer division cuts toward zero, also for past times
    }
    const bool expired = status == CertificateStatus::Issued && expiry && days < 1;
    return Shown{expired ? std::string_view("expired") : certificate_status_name(status), days < 0 ? 0 : days};
}

// The texts of one row's view where the statement holds them, valid until its next step.
struct ViewTexts {
    std::int64_t id = 0;
    std::string_view domain;
    std::string_view alt_names;  // as stored
    std::string_view challenge_type;
    std::optional<std::int64_t> provider_id;
    std::string_view directory;
    std::string_view status;  // as stored
    std::string_view cert_chain_path;
    std::string_view private_key_path;
    std::optional<std::string_view> issuer;
    std::string_view issued_at;
    std::string_view expires_at;
    std::optional<std::string_view> renew_after;
    std::optional<std::string_view> last_renewal_at;
    std::optional<std::string_view> last_error;
    std::optional<std::string_view> order_url;
};

// Each reader refuses a value of the wrong type, which fails the row and the whole query.
#define OMBRI_TAKE(target, reader, column)               \
    do {                                                 \
        auto value = row.reader(column);                 \
        if (!value)                                      \
            return unexpected(std::move(value).error()); \
        target = std::move(*value);                      \
    } while (false)

// Reads the columns in the order map_certificate_row does, so that a row it would refuse is
// refused here with the same error, also for the two columns that the view leaves out.
DbResult<ViewTexts> read_view_texts(const Statement& row)
{
    ViewTexts t;
    OMBRI_TAKE(t.id, column_i64, c_id);
    OMBRI_TAKE(t.domain, column_text_view, c_domain);
    OMBRI_TAKE(t.alt_names, column_text_view, c_alt_names);
    OMBRI_TAKE(t.challenge_type, column_text_view, c_challenge_type);
    OMBRI_TAKE(t.provider_id, column_optional_i64, c_provider_id);
    OMBRI_TAKE(t.directory, column_text_view, c_directory);
    OMBRI_TAKE(t.status, column_text_view, c_status);
    OMBRI_TAKE(t.cert_chain_path, column_text_view, c_cert_chain_path);
    OMBRI_TAKE(t.private_key_path, column_text_view, c_private_key_path);
    OMBRI_TAKE(t.issuer, column_optional_text_view, c_issuer);
    OMBRI_TAKE(t.issued_at, column_text_view, c_issued_at);
    OMBRI_TAKE(t.expires_at, column_text_view, c_expires_at);
    OMBRI_TAKE(t.renew_after, column_optional_text_view, c_renew_after);
    OMBRI_TAKE(t.last_renewal_at, column_optional_text_view, c_last_renewal_at);
    OMBRI_TAKE(t.last_error, column_optional_text_view, c_last_error);
    OMBRI_TAKE(t.order_url, column_optional_text_view, c_order_url);
    if (auto fail_streak = row.column_i64(c_fail_streak); !fail_streak)
        return unexpected(std::move(fail_streak).error());
    if (auto contact_email = row.column_optional_text_view(c_contact_email); !contact_email)
        return unexpected(std::move(contact_email).error());
    return t;
}

void append_optional_string(std::string& out, const std::optional<std::string_view>& text)
{
    if (text)
        json::append_string(out, *text);
    else
        out += "null"sv;
}

// The names a record would hold for the stored text (none when it is not an array of texts).
// `scratch` keeps its room from row to row.
void append_alt_names(std::string& out, std::string_view stored, std::vector<std::string_view>& scratch)
{
    out += '[';
    bool first = true;
    auto append = [&](std::string_view name) {
        if (!first)
            out += ',';
        first = false;
        json::append_string(out, name);
    };
    if (read_plain_alt_names(stored, scratch)) {
        for (std::string_view name : scratch)
            append(name);
    } else if (auto names = read_other_alt_names(stored)) {
        for (const std::string& name : *names)
            append(name);
    }
    out += ']';
}

// The same members, in the same order and written the same way, as to_json() of the row's view.
void append_view(std::string& out, const ViewTexts& t, SystemTime now, std::vector<std::string_view>& scratch)
{
    const Shown shown = shown_status(parse_certificate_status(t.status), t.expires_at, now);
    out += "{\"id\":"sv;
    json::append_integer(out, t.id);
    out += ",\"domain\":"sv;
    json::append_string(out, t.domain);
    out += ",\"alt_names\":"sv;
    append_alt_names(out, t.alt_names, scratch);
    out += ",\"challenge_type\":"sv;
    json::append_string(out, t.challenge_type);
    out += ",\"provider_id\":"sv;
    if (t.provider_id)
        json::append_integer(out, *t.provider_id);
    else
        out += "null"sv;
    out += ",\"directory\":"sv;
    json::append_string(out, t.directory);
    out += ",\"status\":"sv;
    json::append_string(out, shown.status);
    out += ",\"cert_chain_path\":"sv;
    json::append_string(out, t.cert_chain_path);
    out += ",\"private_key_path\":"sv;
    json::append_string(out, t.private_key_path);
    out += ",\"issuer\":"sv;
    append_optional_string(out, t.issuer);
    out += ",\"issued_at\":"sv;
    json::append_string(out, t.issued_at);
    out += ",\"expires_at\":"sv;
    json::append_string(out, t.expires_at);
    out += ",\"days_remaining\":"sv;
    json::append_integer(out, shown.days_remaining);
    out += ",\"renew_after\":"sv;
    append_optional_string(out, t.renew_after);
    out += ",\"last_renewal_at\":"sv;
    append_optional_string(out, t.last_renewal_at);
    out += ",\"last_error\":"sv;
    append_optional_string(out, t.last_error);
    out += ",\"order_url\":"sv;
    append_optional_string(out, t.order_url);
    out += '}';
}

}  // namespace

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
    return "issued";
}

CertificateStatus parse_certificate_status(std::string_view text)
{
    if (text == "renewing")
        return CertificateStatus::Renewing;
    if (text == "failed")
        return CertificateStatus::Failed;
    if (text == "expired")
        return CertificateStatus::Expired;
    if (text == "revoked")
        return CertificateStatus::Revoked;
    return CertificateStatus::Issued;
}

CertificateView to_certificate_view(const CertificateRecord& record, SystemTime now)
{
    return to_certificate_view(CertificateRecord(record), now);
}

CertificateView to_certificate_view(CertificateRecord&& r, SystemTime now)
{
    CertificateView v;
    const Shown shown = shown_status(r.status, r.expires_at, now);
    v.id = r.id;
    v.domain = std::move(r.domain);
    v.alt_names = std::move(r.alt_names);
    v.challenge_type = std::move(r.challenge_type);
    v.provider_id = r.provider_id;
    v.directory = std::move(r.directory);
    v.status = std::string(shown.status);
    v.cert_chain_path = std::move(r.cert_chain_path);
    v.private_key_path = std::move(r.private_key_path);
    v.issuer = std::move(r.issuer);
    v.issued_at = std::move(r.issued_at);
    v.expires_at = std::move(r.expires_at);
    v.days_remaining = shown.days_remaining;
    v.renew_after = std::move(r.renew_after);
    v.last_renewal_at = std::move(r.last_renewal_at);
    v.last_error = std::move(r.last_error);
    v.order_url = std::move(r.order_url);
    return v;
}

json::Json to_json(CertificateView v)
{
    // The members go straight to the end of the object's list, in their order: the keys are
    // known to differ, and a list answer builds this object once per row. The view's texts
    // move into the object.
    json::Json out = json::Json::object();
    auto& members = static_cast<JsonMembers&>(out.get_ref<json::Json::object_t&>());
    members.reserve(17);
    members.emplace_back("id", v.id);
    members.emplace_back("domain", std::move(v.domain));
    json::Json names = json::Json::array();
    auto& name_list = names.get_ref<json::Json::array_t&>();
    name_list.reserve(v.alt_names.size());
    for (auto& name : v.alt_names)
        name_list.emplace_back(std::move(name));
    members.emplace_back("alt_names", std::move(names));
    members.emplace_back("challenge_type", std::move(v.challenge_type));
    members.emplace_back("provider_id", v.provider_id ? json::Json(*v.provider_id) : json::Json(nullptr));
    members.emplace_back("directory", std::move(v.directory));
    members.emplace_back("status", std::move(v.status));
    members.emplace_back("cert_chain_path", std::move(v.cert_chain_path));
    members.emplace_back("private_key_path", std::move(v.private_key_path));
    members.emplace_back("issuer", optional_json(std::move(v.issuer)));
    members.emplace_back("issued_at", std::move(v.issued_at));
    members.emplace_back("expires_at", std::move(v.expires_at));
    members.emplace_back("days_remaining", v.days_remaining);
    members.emplace_back("renew_after", optional_json(std::move(v.renew_after)));
    members.emplace_back("last_renewal_at", optional_json(std::move(v.last_renewal_at)));
    members.emplace_back("last_error", optional_json(std::move(v.last_error)));
    members.emplace_back("order_url", optional_json(std::move(v.order_url)));
    return out;
}

json::Json serialize_certificate_view(const CertificateView& view)
{
    return to_json(view);
}

json::Json serialize_certificate_views(const std::vector<CertificateView>& views)
{
    json::Json out = json::Json::array();
    for (const auto& view : views)
        out.push_back(to_json(view));
    return out;
}

DbResult<CertificateRecord> map_certificate_row(const Statement& row)
{
    CertificateRecord r;
    OMBRI_TAKE(r.id, column_i64, c_id);
    OMBRI_TAKE(r.domain, column_text, c_domain);
    auto alt_names = row.column_text_view(c_alt_names);
    if (!alt_names)
        return unexpected(std::move(alt_names).error());
    auto names = read_alt_names(*alt_names);
    r.alt_names_readable = names.has_value();
    r.alt_names = std::move(names).value_or(std::vector<std::string>());
    OMBRI_TAKE(r.challenge_type, column_text, c_challenge_type);
    OMBRI_TAKE(r.provider_id, column_optional_i64, c_provider_id);
    OMBRI_TAKE(r.directory, column_text, c_directory);
    auto status = row.column_text_view(c_status);
    if (!status)
        return unexpected(std::move(status).error());
    r.status = parse_certificate_status(*status);
    OMBRI_TAKE(r.cert_chain_path, column_text, c_cert_chain_path);
    OMBRI_TAKE(r.private_key_path, column_text, c_private_key_path);
    OMBRI_TAKE(r.issuer, column_optional_text, c_issuer);
    OMBRI_TAKE(r.issued_at, column_text, c_issued_at);
    OMBRI_TAKE(r.expires_at, column_text, c_expires_at);
    OMBRI_TAKE(r.renew_after, column_optional_text, c_renew_after);
    OMBRI_TAKE(r.last_renewal_at, column_optional_text, c_last_renewal_at);
    OMBRI_TAKE(r.last_error, column_optional_text, c_last_error);
    OMBRI_TAKE(r.order_url, column_optional_text, c_order_url);
    OMBRI_TAKE(r.fail_streak, column_i64, c_fail_streak);
    OMBRI_TAKE(r.contact_email, column_optional_text, c_contact_email);
    return r;
}

#undef OMBRI_TAKE

DbResult<std::optional<CertificateRecord>> get_certificate_record(Database& db, std::int64_t id)
{
    auto stmt = db.prepare(select_sql(" WHERE id=?1"));
    if (!stmt)
        return unexpected(std::move(stmt).error());
    if (auto bound = stmt->bind(1, id); !bound)
        return unexpected(std::move(bound).error());
    return read_first_row(*stmt, map_certificate_row);
}

DbResult<std::vector<CertificateRecord>> list_certificate_records(Database& db)
{
    // The count is taken under the same lock hold as the rows, so it is their number. Growing
    // the list row by row instead moves every record several times over.
    auto count_stmt = db.prepare("SELECT COUNT(*) FROM certificates");
    if (!count_stmt)
        return unexpected(std::move(count_stmt).error());
    auto count = count_stmt->single_i64();
    if (!count)
        return unexpected(std::move(count).error());
    // Creation times are whole seconds: of rows made within one, the later one (higher id) is newer.
    auto stmt = db.prepare(select_sql(" ORDER BY created_at DESC, id DESC"));
    if (!stmt)
        return unexpected(std::move(stmt).error());
    return read_all_rows(*stmt, map_certificate_row, static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)));
}

DbResult<json::Encoded> list_certificate_views_json(Database& db, SystemTime now)
{
    // The rows are read in the table's own order and put newest first here: SQLite would copy
    // every whole row into its sorter for the ORDER BY of the record list, for a sort that
    // needs only one short text per row. Creation times are whole seconds: a stable sort over
    // the rows read newest id first keeps rows made within one second newest first too.
    auto stmt = db.prepare("SELECT " + std::string(k_columns) + ", created_at FROM certificates ORDER BY id DESC");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    constexpr int c_created_at = c_contact_email + 1;
    struct Placed {
        std::uint32_t key_at, key_size, row_at, row_size;
    };
    std::vector<Placed> placed;
    std::string keys;
    std::string rows;
    std::vector<std::string_view> scratch;
    while (true) {
        auto row = stmt->step();
        if (!row)
            return unexpected(std::move(row).error());
        if (!*row)
            break;
        auto texts = read_view_texts(*stmt);
        if (!texts)
            return unexpected(std::move(texts).error());
        auto created_at = stmt->column_text_view(c_created_at);
        if (!created_at)
            return unexpected(std::move(created_at).error());
        Placed p{static_cast<std::uint32_t>(keys.size()), static_cast<std::uint32_t>(created_at->size()),
                 static_cast<std::uint32_t>(rows.size()), 0};
        keys += *created_at;
        append_view(rows, *texts, now, scratch);
        p.row_size = static_cast<std::uint32_t>(rows.size() - p.row_at);
        placed.push_back(p);
    }
    const std::string_view all_keys(keys);
    std::stable_sort(placed.begin(), placed.end(), [&](const Placed& a, const Placed& b) {
        return all_keys.substr(b.key_at, b.key_size) < all_keys.substr(a.key_at, a.key_size);
    });
    json::Encoded out;
    out.text.reserve(rows.size() + placed.size() + 2);
    out.text += '[';
    for (std::size_t i = 0; i < placed.size(); ++i) {
        if (i)
            out.text += ',';
        out.text.append(rows, placed[i].row_at, placed[i].row_size);
    }
    out.text += ']';
    return out;
}

DbResult<std::optional<CertificateRecord>> find_latest_certificate(Database& db, std::string_view domain,
                                                                   std::string_view directory)
{
    auto stmt = db.prepare(select_sql(" WHERE domain=?1 AND directory=?2 ORDER BY id DESC"));
    if (!stmt)
        return unexpected(std::move(stmt).error());
    if (auto bound = stmt->bind(1, domain); !bound)
        return unexpected(std::move(bound).error());
    if (auto bound = stmt->bind(2, directory); !bound)
        return unexpected(std::move(bound).error());
    return read_first_row(*stmt, map_certificate_row);
}

std::string due_cutoff_text(SystemTime now)
{
    return format_rfc3339_utc(now + std::chrono::seconds(k_due_window_seconds));
}

DbResult<std::vector<CertificateRecord>> list_due_certificates(Database& db, SystemTime now)
{
    // Text comparison: both sides are RFC 3339 in UTC with the +00:00 offset.
    const std::string cutoff = due_cutoff_text(now);
    auto stmt = db.prepare(select_sql(" WHERE status='issued' AND expires_at < ?1 ORDER BY expires_at"));
    if (!stmt)
        return unexpected(std::move(stmt).error());
    if (auto bound = stmt->bind(1, cutoff); !bound)
        return unexpected(std::move(bound).error());
    return read_all_rows(*stmt, map_certificate_row);
}

SystemTime renewal_date(SystemTime issued_at, SystemTime expires_at)
{
    const SystemTime before_end = expires_at - std::chrono::seconds(k_due_window_seconds);
    const SystemTime after_first_third = issued_at + (expires_at - issued_at) / 3;
    return std::max(before_end, after_first_third);
}

bool renewal_due(const CertificateRecord& record, SystemTime now)
{
    if (record.status != CertificateStatus::Issued || !(record.expires_at < due_cutoff_text(now)))
        return false;
    const auto issued = parse_rfc3339(record.issued_at);
    const auto expires = parse_rfc3339(record.expires_at);
    return !issued || !expires || now > renewal_date(*issued, *expires);
}

DbResult<std::optional<std::string>> earliest_issued_expiry(Database& db)
{
    auto stmt = db.prepare("SELECT MIN(expires_at) FROM certificates WHERE status='issued'");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    // MIN() always yields its one row; a NULL there means no issued certificate.
    auto expiry = read_first_row(*stmt, [](const Statement& row) { return row.column_optional_text(0); });
    if (!expiry)
        return unexpected(std::move(expiry).error());
    return expiry->value_or(std::nullopt);
}

DbResult<std::int64_t> increment_fail_streak(Database& db, std::int64_t id)
{
    auto stmt = db.prepare(
        "UPDATE certificates SET fail_streak = fail_streak + 1, updated_at=datetime('now') WHERE id=?1 "
        "RETURNING fail_streak");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    if (auto bound = stmt->bind(1, id); !bound)
        return unexpected(std::move(bound).error());
    auto streak = stmt->single_i64();
    if (!streak)
        return streak;
    // Step to the end so the update is complete before the statement is finalized.
    if (auto done = stmt->run(); !done)
        return unexpected(std::move(done).error());
    return streak;
}

DbResult<std::int64_t> count_certificates_for_provider(Database& db, std::int64_t provider_id)
{
    auto stmt = db.prepare("SELECT COUNT(*) FROM certificates WHERE provider_id=?1");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    if (auto bound = stmt->bind(1, provider_id); !bound)
        return unexpected(std::move(bound).error());
    return stmt->single_i64();
}

DbResult<void> set_certificate_status(Database& db, std::int64_t id, CertificateStatus status,
                                      const std::optional<std::string>& last_error)
{
    auto stmt = db.prepare("UPDATE certificates SET status=?1, last_error=?2, updated_at=datetime('now') WHERE id=?3");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    for (auto bound : {stmt->bind(1, certificate_status_name(status)), stmt->bind(2, last_error), stmt->bind(3, id)}) {
        if (!bound)
            return bound;
    }
    return stmt->run();
}

DbResult<bool> change_certificate_status(Database& db, std::int64_t id, CertificateStatus from, CertificateStatus to,
                                         const std::optional<std::string>& last_error)
{
    auto stmt = db.prepare(
        "UPDATE certificates SET status=?1, last_error=?2, updated_at=datetime('now') WHERE id=?3 AND status=?4");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    for (auto bound : {stmt->bind(1, certificate_status_name(to)), stmt->bind(2, last_error), stmt->bind(3, id),
                       stmt->bind(4, certificate_status_name(from))}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    if (auto ran = stmt->run(); !ran)
        return unexpected(std::move(ran).error());
    return db.changes() > 0;
}

DbResult<bool> return_certificate_to_issued(Database& db, std::int64_t id, const std::optional<std::string>& last_error)
{
    if (auto set = set_certificate_status(db, id, CertificateStatus::Issued, last_error); !set)
        return unexpected(std::move(set).error());
    return db.changes() > 0;
}

DbResult<bool> mark_certificate_issued(Database& db, std::int64_t id, const RenewedCertificate& renewed)
{
    // The reminders are forgotten only together with the expiry that they were sent for.
    auto transaction = Transaction::begin(db);
    if (!transaction)
        return unexpected(std::move(transaction).error());
    if (auto forgotten = forget_stale_expiry_reminders(db, id, renewed.expires_at); !forgotten)
        return unexpected(std::move(forgotten).error());
    auto stmt = db.prepare(
        "UPDATE certificates SET cert_chain_path=?1, private_key_path=?2, issuer=?3, issued_at=?4, expires_at=?5, "
        "renew_after=?6, order_url=?7, last_renewal_at=?8, status='issued', last_error=NULL, fail_streak=0, "
        "updated_at=datetime('now') WHERE id=?9");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    const std::string renewed_at = format_rfc3339_utc(system_now());
    for (auto bound : {stmt->bind(1, renewed.cert_chain_path), stmt->bind(2, renewed.private_key_path),
                       stmt->bind(3, renewed.issuer), stmt->bind(4, renewed.issued_at),
                       stmt->bind(5, renewed.expires_at), stmt->bind(6, renewed.renew_after),
                       stmt->bind(7, renewed.order_url), stmt->bind(8, renewed_at), stmt->bind(9, id)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    if (auto ran = stmt->run(); !ran)
        return unexpected(std::move(ran).error());
    // No row: the transaction rolls back as it goes, reminders included.
    if (db.changes() == 0)
        return false;
    if (auto committed = transaction->commit(); !committed)
        return unexpected(std::move(committed).error());
    return true;
}

DbResult<std::int64_t> insert_certificate_record(Database& db, const CertificateRecord& r)
{
    auto stmt = db.prepare("INSERT INTO certificates (" + std::string(k_insert_columns) +
                           ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    std::string alt_names = "[]";
    try {
        alt_names = json::Json(r.alt_names).dump();
    } catch (const std::exception&) {
        alt_names = "[]";  // a name that is not UTF-8 cannot be written as JSON
    }
    for (auto bound : {stmt->bind(1, r.domain), stmt->bind(2, alt_names), stmt->bind(3, r.challenge_type),
                       stmt->bind(4, r.provider_id), stmt->bind(5, r.directory),
                       stmt->bind(6, certificate_status_name(r.status)), stmt->bind(7, r.cert_chain_path),
                       stmt->bind(8, r.private_key_path), stmt->bind(9, r.issuer), stmt->bind(10, r.issued_at),
                       stmt->bind(11, r.expires_at), stmt->bind(12, r.renew_after),
                       stmt->bind(13, r.last_renewal_at), stmt->bind(14, r.last_error),
                       stmt->bind(15, r.order_url), stmt->bind(16, r.contact_email)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    if (auto ran = stmt->run(); !ran)
        return unexpected(std::move(ran).error());
    return db.last_insert_rowid();
}

DbResult<std::vector<std::int64_t>> delete_certificates_sharing_folder(Database& db, std::string_view domain,
                                                                       std::string_view directory)
{
    auto stmt = db.prepare("DELETE FROM certificates WHERE domain=?1 AND directory=?2 RETURNING id");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    if (auto bound = stmt->bind(1, domain); !bound)
        return unexpected(std::move(bound).error());
    if (auto bound = stmt->bind(2, directory); !bound)
        return unexpected(std::move(bound).error());
    return read_all_rows(*stmt, [](const Statement& row) { return row.column_i64(0); });
}

DbResult<void> delete_certificate_record(Database& db, std::int64_t id)
{
    auto stmt = db.prepare("DELETE FROM certificates WHERE id=?1");
    if (!stmt)
        return unexpected(std::move(stmt).error());
    if (auto bound = stmt->bind(1, id); !bound)
        return bound;
    return stmt->run();
}

}  // namespace ombri
