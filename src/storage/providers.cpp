/*
 * Reads and writes dns_providers rows and turns a row into the view the front end gets. Every read
 * goes through map_provider_row, which keeps a stored kind text that names none of the three kinds
 * in unknown_kind. to_provider_view parses config_json and drops the secret members, and to_json
 * writes that config with sorted member names. The statements share the k_select column list, and
 * list_provider_records skips unreadable rows rather than failing.
 */
#include "storage/providers.hpp"

#include <algorithm>

#include "common/try.hpp"
#include "logs/logger.hpp"

namespace ombri {

namespace {

constexpr std::string_view k_select = "SELECT id, kind, label, config_json, secret_ref, enabled, created_at FROM dns_providers";

// Rebuilds the value with each object's members inserted in std::sort order of their names. It
// recurses through objects and arrays, so nested objects are rebuilt too. Array elements keep
// their order, and scalars are returned unchanged.
json::Json sorted_members(const json::Json& value)
{
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (auto it = value.begin(); it != value.end(); ++it)
            keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        json::Json out = json::Json::object();
        for (const auto& key : keys)
            out[key] = sorted_members(value.at(key));
        return out;
    }
    if (value.is_array()) {
        json::Json out = json::Json::array();
        for (const auto& item : value)
            out.push_back(sorted_members(item));
        return out;
    }
    return value;
}

}  // namespace

std::string_view provider_kind_name(ProviderKind kind)
{
    switch (kind) {
    case ProviderKind::Aliyun:
        return "aliyun";
    case ProviderKind::Dnspod:
        return "dnspod";
    case ProviderKind::Cloudflare:
        return "cloudflare";
    }
    // Reached only for a value outside the three enumerators.
    return "dnspod";
}

ProviderKind parse_provider_kind(std::string_view text)
{
    if (text == "cloudflare")
        return ProviderKind::Cloudflare;
    if (text == "aliyun")
        return ProviderKind::Aliyun;
    return ProviderKind::Dnspod;
}

bool is_provider_secret_key(std::string_view key)
{
    return std::find(std::begin(k_provider_secret_keys), std::end(k_provider_secret_keys), key) !=
           std::end(k_provider_secret_keys);
}

std::string provider_kind_text(const ProviderRecord& record)
{
    return record.unknown_kind ? *record.unknown_kind : std::string(provider_kind_name(record.kind));
}

ProviderView to_provider_view(const ProviderRecord& record)
{
    // A config_json that does not parse becomes {}. One that parses to something other than an
    // object is kept whole, and no member is removed from it.
    auto parsed = json::parse(record.config_json);
    json::Json config = parsed ? std::move(*parsed) : json::Json::object();
    if (config.is_object()) {
        for (const auto key : k_provider_secret_keys)
            config.erase(std::string(key));
    }
    return ProviderView{record.id, provider_kind_text(record), record.label, std::move(config), record.enabled,
                        record.created_at};
}

json::Json to_json(const ProviderView& view)
{
    json::Json out = json::Json::object();
    out["id"] = view.id;
    out["kind"] = view.kind;
    out["label"] = view.label;
    out["config"] = sorted_members(view.config);
    out["enabled"] = view.enabled;
    out["created_at"] = view.created_at;
    return out;
}

DbResult<ProviderRecord> map_provider_row(const Statement& row)
{
    ProviderRecord r;
    auto id = OMBRI_TRY(row.i64("id"));
    r.id = id;
    auto kind = OMBRI_TRY(row.text("kind"));
    r.kind = parse_provider_kind(kind);
    // Round trip: a stored text such as "Cloudflare" parses to Dnspod, whose name "dnspod"
    // differs, so the text is kept in unknown_kind. The text "cloudflare" round-trips and leaves
    // unknown_kind empty.
    if (provider_kind_name(r.kind) != kind)
        r.unknown_kind = std::move(kind);
    // A failure on any of the four text reads fails the whole row, which list_provider_records
    // then leaves out.
    for (auto [field, column] : {std::pair{&r.label, "label"}, std::pair{&r.config_json, "config_json"},
                                 std::pair{&r.secret_ref, "secret_ref"}, std::pair{&r.created_at, "created_at"}}) {
        auto value = OMBRI_TRY(row.text(column));
        *field = std::move(value);
    }
    auto enabled = OMBRI_TRY(row.i64("enabled"));
    r.enabled = enabled != 0;
    return r;
}

DbResult<std::optional<ProviderRecord>> get_provider_record(Database& db, std::int64_t id)
{
    auto stmt = OMBRI_TRY(db.prepare(std::string(k_select) + " WHERE id=?1"));
    OMBRI_TRY(stmt.bind(1, id));
    return read_first_row(stmt, map_provider_row);
}

DbResult<std::vector<ProviderRecord>> list_provider_records(Database& db, std::vector<UnreadableProvider>* left_out)
{
    auto stmt = OMBRI_TRY(db.prepare(std::string(k_select) + " ORDER BY id"));
    return read_rows_apart(stmt, map_provider_row, [&](const Statement& row, const DbError& error) {
        // If even these columns do not read, the id falls back to 0 and secret_ref stays empty.
        // The warning is logged whether or not the caller passed left_out.
        UnreadableProvider bad;
        // The id is the table's rowid, always a number.
        bad.id = row.i64("id").value_or(0);
        if (auto secret_ref = row.text("secret_ref"))
            bad.secret_ref = std::move(*secret_ref);
        bad.reason = error.text();
        log_warn("DNS provider row {} cannot be read: {}; it is left out", bad.id, bad.reason);
        if (left_out)
            left_out->push_back(std::move(bad));
    });
}

DbResult<std::int64_t> insert_provider_record(Database& db, ProviderKind kind, std::string_view label,
                                              std::string_view config_json, std::string_view secret_ref)
{
    auto stmt = OMBRI_TRY(db.prepare(
        "INSERT INTO dns_providers (kind, label, config_json, secret_ref, enabled) VALUES (?1,?2,?3,?4,1)"));
    // The same bind-all-then-check pattern as elsewhere. The kind is always stored as its
    // canonical lowercase name, and enabled starts at 1.
    for (auto bound : {stmt.bind(1, provider_kind_name(kind)), stmt.bind(2, label), stmt.bind(3, config_json),
                       stmt.bind(4, secret_ref)}) {
        if (!bound)
            return unexpected(std::move(bound).error());
    }
    OMBRI_TRY(stmt.run());
    // The new row's id, read from the connection after the insert.
    return db.last_insert_rowid();
}

DbResult<void> update_provider_record(Database& db, std::int64_t id, ProviderKind kind, std::string_view label,
                                      std::string_view config_json, const std::optional<std::string>& secret_ref)
{
    // Two statements, because the id's placeholder moves: ?5 when secret_ref is replaced, ?4 when
    // that column is left alone. The binds below follow the same split.
    auto stmt = OMBRI_TRY(
        secret_ref ? db.prepare("UPDATE dns_providers SET kind=?1, label=?2, config_json=?3, secret_ref=?4, "
                                "updated_at=datetime('now') WHERE id=?5")
                   : db.prepare("UPDATE dns_providers SET kind=?1, label=?2, config_json=?3, "
                                "updated_at=datetime('now') WHERE id=?4"));
    for (auto bound : {stmt.bind(1, provider_kind_name(kind)), stmt.bind(2, label), stmt.bind(3, config_json)}) {
        if (!bound)
            return bound;
    }
    if (secret_ref) {
        if (auto bound = stmt.bind(4, *secret_ref); !bound)
            return bound;
        if (auto bound = stmt.bind(5, id); !bound)
            return bound;
    } else if (auto bound = stmt.bind(4, id); !bound) {
        return bound;
    }
    return stmt.run();
}

DbResult<void> delete_provider_record(Database& db, std::int64_t id)
{
    auto stmt = OMBRI_TRY(db.prepare("DELETE FROM dns_providers WHERE id=?1"));
    if (auto bound = stmt.bind(1, id); !bound)
        return bound;
    return stmt.run();
}

}  // namespace ombri
