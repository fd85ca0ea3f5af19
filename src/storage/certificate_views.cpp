#include "storage/certificate_views.hpp"

#include <algorithm>
#include <chrono>

#include "common/domain_display.hpp"
#include "common/try.hpp"
#include "storage/certificate_columns.hpp"

namespace ombri {

namespace {

using namespace std::string_view_literals;
using namespace certificate_columns;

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

Shown shown_status(CertificateStatus status, std::string_view expires_at, SystemTime now, bool waits)
{
    const auto expiry = parse_rfc3339(expires_at);
    std::int64_t days = 0;
    if (expiry) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now).count();
        days = seconds / 86'400;  // integer division cuts toward zero, also for past times
    }
    // A certificate that lives hours (a private authority's twelve) is valid until its end,
    // with zero whole days left: only a passed end makes it expired.
    const bool expired = status == CertificateStatus::Issued && expiry && *expiry <= now;
    // Only a renewal that runs is "renewing": one that waits for its turn has nothing in flight.
    const bool waiting = waits && status == CertificateStatus::Renewing;
    const std::string_view shown = expired   ? std::string_view("expired")
                                   : waiting ? std::string_view("waiting")
                                             : certificate_status_name(status);
    return Shown{shown, days < 0 ? 0 : days};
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
void append_alt_names(std::string& out, std::string_view stored, std::vector<std::string_view>& scratch,
                      bool displayed = false)
{
    out += '[';
    bool first = true;
    auto append = [&](std::string_view name) {
        if (!first)
            out += ',';
        first = false;
        json::append_string(out, displayed ? display_domain(name) : std::string(name));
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
void append_view(std::string& out, const CertificateTexts& t, SystemTime now, const RenewalWait* wait,
                 std::vector<std::string_view>& scratch)
{
    if (t.status != CertificateStatus::Renewing)
        wait = nullptr;
    const Shown shown = shown_status(t.status, t.expires_at, now, wait != nullptr);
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
    out += ",\"renewal_job_id\":"sv;
    append_optional_string(out, wait ? std::optional<std::string_view>(wait->job_id) : std::nullopt);
    out += ",\"queue_place\":"sv;
    if (wait)
        json::append_integer(out, wait->place);
    else
        out += "null"sv;
    out += ",\"display_domain\":"sv;
    json::append_string(out, display_domain(t.domain));
    out += ",\"display_alt_names\":"sv;
    append_alt_names(out, t.alt_names, scratch, true);
    out += '}';
}

}  // namespace

CertificateView to_certificate_view(const CertificateRecord& record, SystemTime now,
                                    const std::optional<RenewalWait>& wait)
{
    return to_certificate_view(CertificateRecord(record), now, wait);
}

CertificateView to_certificate_view(CertificateRecord&& r, SystemTime now, const std::optional<RenewalWait>& wait)
{
    CertificateView v;
    const bool waits = wait && r.status == CertificateStatus::Renewing;
    const Shown shown = shown_status(r.status, r.expires_at, now, waits);
    v.id = r.id;
    v.display_domain = display_domain(r.domain);
    v.display_alt_names.reserve(r.alt_names.size());
    for (const std::string& name : r.alt_names)
        v.display_alt_names.push_back(display_domain(name));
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
    if (waits) {
        v.renewal_job_id = wait->job_id;
        v.queue_place = wait->place;
    }
    return v;
}

json::Json to_json(CertificateView v)
{
    // The members go straight to the end of the object's list, in their order: the keys are
    // known to differ, and a list answer builds this object once per row. The view's texts
    // move into the object.
    json::Json out = json::Json::object();
    auto& members = static_cast<JsonMembers&>(out.get_ref<json::Json::object_t&>());
    members.reserve(19);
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
    members.emplace_back("renewal_job_id", optional_json(std::move(v.renewal_job_id)));
    members.emplace_back("queue_place", v.queue_place ? json::Json(*v.queue_place) : json::Json(nullptr));
    members.emplace_back("display_domain", std::move(v.display_domain));
    json::Json shown_names = json::Json::array();
    for (auto& name : v.display_alt_names)
        shown_names.get_ref<json::Json::array_t&>().emplace_back(std::move(name));
    members.emplace_back("display_alt_names", std::move(shown_names));
    return out;
}

DbResult<json::Encoded> list_certificate_views_json(Database& db, SystemTime now, const RenewalWaits& waits)
{
    // The rows are read in the table's own order and put newest first here: SQLite would copy
    // every whole row into its sorter for the ORDER BY of the record list, for a sort that
    // needs only one short text per row. Creation times are whole seconds: a stable sort over
    // the rows read newest id first keeps rows made within one second newest first too.
    auto stmt = OMBRI_TRY(db.prepare(
        "SELECT " + std::string(k_columns) + ", created_at FROM certificates ORDER BY id DESC"));
    constexpr int c_created_at = c_contact_email + 1;
    struct Placed {
        std::uint32_t key_at, key_size, row_at, row_size;
    };
    std::vector<Placed> placed;
    std::string keys;
    std::string rows;
    std::vector<std::string_view> scratch;
    while (true) {
        auto row = OMBRI_TRY(stmt.step());
        if (!row)
            break;
        auto texts = read_certificate_texts(stmt);
        if (!texts) {
            (void)left_out_certificate(stmt, texts.error());
            continue;
        }
        // The record list reads no creation time: a row without one is listed there, and here
        // it sorts as the oldest.
        const std::string_view created_at = stmt.column_text_view(c_created_at).value_or(std::string_view());
        Placed p{static_cast<std::uint32_t>(keys.size()), static_cast<std::uint32_t>(created_at.size()),
                 static_cast<std::uint32_t>(rows.size()), 0};
        keys += created_at;
        const auto wait = waits.find(texts->id);
        append_view(rows, *texts, now, wait == waits.end() ? nullptr : &wait->second, scratch);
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


}  // namespace ombri
