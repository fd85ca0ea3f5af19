/*
 * Turns a BackupPayload into compact JSON and back. Writing builds a tree from the per-record
 * to_json helpers and dumps it. Reading parses the whole document once, under a cap on its number
 * of values. It then opens the document as a record of the nine known fields and takes each field
 * out by moving it, so large texts such as the snapshot and the file data move from the tree
 * instead of being copied. Errors are plain strings passed up through OMBRI_TRY, and the first
 * failing field ends the read.
 */
#include "backup/payload.hpp"

#include <limits>

#include "common/json.hpp"
#include "common/try.hpp"

namespace ombri {
namespace {

using json::Json;

Json to_json(const CertFile& file)
{
    Json out = Json::object();
    out["name"] = file.name;
    out["data"] = file.data;
    return out;
}

Json to_json(const CertBundle& bundle)
{
    Json files = Json::array();
    for (const auto& file : bundle.files)
        files.push_back(to_json(file));
    Json out = Json::object();
    out["domain"] = bundle.domain;
    out["files"] = std::move(files);
    return out;
}

Json to_json(const SecretEntry& entry)
{
    Json out = Json::object();
    out["key"] = entry.key;
    out["value"] = entry.value;
    return out;
}

// The readers below take the parsed document apart: each text moves into the record instead
// of being copied, so a large payload is held once as a tree and once as the record at most.
template <class T, class Read>
Expected<std::vector<T>, std::string> read_list(json::Record& record, std::string_view key, Read read)
{
    // The mutable pointer lets each array item be taken apart in place, moving its texts out of
    // the tree.
    Json* value = record.find_mutable(key);
    if (!value)
        return unexpected(json::missing_field(key));
    if (!value->is_array())
        return unexpected(json::invalid_type(*value, "a sequence"));
    std::vector<T> out;
    // Reserving the array's size up front means the moves into `out` never reallocate midway.
    out.reserve(value->size());
    for (auto& item : *value) {
        // The first element that fails ends the whole list; no partial list is returned.
        auto element = OMBRI_TRY(read(item));
        out.push_back(std::move(element));
    }
    return out;
}

// Reads a two-text record; `first` and `second` are its members in declared order.
template <class T>
Expected<T, std::string> read_pair(Json& value, std::string_view name, std::string_view first,
                                   std::string_view second, std::string T::*first_member,
                                   std::string T::*second_member)
{
    // Opening names both fields so the record can be checked against them, and the first is taken
    // before the second so the earlier one is reported when both are missing.
    auto record = OMBRI_TRY(json::Record::open(value, name, {first, second}));
    T out;
    auto a = OMBRI_TRY(record.take_string(first));
    auto b = OMBRI_TRY(record.take_string(second));
    out.*first_member = std::move(a);
    out.*second_member = std::move(b);
    return out;
}

Expected<CertFile, std::string> read_cert_file(Json& value)
{
    return read_pair<CertFile>(value, "CertFile", "name", "data", &CertFile::name, &CertFile::data);
}

Expected<SecretEntry, std::string> read_secret_entry(Json& value)
{
    return read_pair<SecretEntry>(value, "SecretEntry", "key", "value", &SecretEntry::key, &SecretEntry::value);
}

Expected<CertBundle, std::string> read_cert_bundle(Json& value)
{
    // The domain is read before the files, so a bundle missing both reports the domain.
    auto record = OMBRI_TRY(json::Record::open(value, "CertBundle", {"domain", "files"}));
    CertBundle out;
    auto domain = OMBRI_TRY(record.take_string("domain"));
    out.domain = std::move(domain);
    auto files = OMBRI_TRY(read_list<CertFile>(record, "files", read_cert_file));
    out.files = std::move(files);
    return out;
}

}  // namespace

std::string serialize_backup_payload(const BackupPayload& payload)
{
    Json certs = Json::array();
    for (const auto& bundle : payload.certs)
        certs.push_back(to_json(bundle));
    Json secrets = Json::array();
    for (const auto& entry : payload.secrets)
        secrets.push_back(to_json(entry));
    Json out = Json::object();
    // "format" is inserted first because the import compares decrypted text against
    // k_backup_payload_start, which expects this key to lead the output.
    out["format"] = payload.format;
    out["formatVersion"] = payload.format_version;
    out["appVersion"] = payload.app_version;
    out["createdAt"] = payload.created_at;
    out["sourceHost"] = payload.source_host;
    out["db"] = payload.db;
    out["dbVersion"] = payload.db_version;
    out["certs"] = std::move(certs);
    out["secrets"] = std::move(secrets);
    return json::dump(out);
}

Expected<BackupPayload, std::string> deserialize_backup_payload(std::string_view bytes)
{
    // The JSON library skips a byte-order mark; the document must begin with a value.
    const auto start = bytes.find_first_not_of(" \t\r\n");
    // A first byte that cannot begin a JSON value is refused here; for example, "  x" gives start
    // 2 and "column 3". Input that is empty or only white space falls through to parse_document,
    // which reports it.
    if (start != std::string_view::npos && std::string_view("{[\"-0123456789tfn").find(bytes[start]) == std::string_view::npos)
        return unexpected("expected value at line 1 column " + std::to_string(start + 1));
    // Unknown keys may repeat, at any level; Record::open refuses a repeated field of a record.
    auto parsed = OMBRI_TRY(json::parse_document(bytes, json::k_max_depth, k_max_payload_values));
    auto record = OMBRI_TRY(json::Record::open(parsed, "BackupPayload",
                                               {"format", "formatVersion", "appVersion", "createdAt", "sourceHost",
                                                "db", "dbVersion", "certs", "secrets"}));

    BackupPayload out;
    // Fields are read in declared order, so the first missing or ill-typed one is reported.
    auto text = [&](std::string_view key, std::string& member) -> Expected<void, std::string> {
        auto value = OMBRI_TRY(record.take_string(key));
        member = std::move(value);
        return {};
    };
    OMBRI_TRY(text("format", out.format));
    auto format_version = OMBRI_TRY(record.integer("formatVersion"));
    // Any value from 0 to 255 is kept here, so 256 is refused while 0 passes and is left to the
    // import's own checks.
    if (format_version < 0 || format_version > std::numeric_limits<std::uint8_t>::max())
        return unexpected("invalid value: integer `" + std::to_string(format_version) + "`, expected u8");
    out.format_version = static_cast<std::uint8_t>(format_version);
    OMBRI_TRY(text("appVersion", out.app_version));
    OMBRI_TRY(text("createdAt", out.created_at));
    OMBRI_TRY(text("sourceHost", out.source_host));
    OMBRI_TRY(text("db", out.db));
    auto db_version = OMBRI_TRY(record.integer("dbVersion"));
    // dbVersion is kept as read, with no range check; the import decides whether it can use it.
    out.db_version = db_version;
    // Certificates are read before secrets, so a damaged certificate list is reported first.
    auto certs = OMBRI_TRY(read_list<CertBundle>(record, "certs", read_cert_bundle));
    out.certs = std::move(certs);
    auto secrets = OMBRI_TRY(read_list<SecretEntry>(record, "secrets", read_secret_entry));
    out.secrets = std::move(secrets);
    return out;
}

}  // namespace ombri
