// The dns_providers table and the provider view the front end receives, which never carries a
// secret or the name of one.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "storage/database.hpp"

namespace ombri {

enum class ProviderKind { Aliyun, Dnspod, Cloudflare };

std::string_view provider_kind_name(ProviderKind kind);
// Exact, case-sensitive; every text but "cloudflare" and "aliyun" gives Dnspod.
ProviderKind parse_provider_kind(std::string_view text);

// The form members that hold secrets, for every kind: they live in the vault, never in
// config_json, and never reach the front end.
inline constexpr std::string_view k_provider_secret_keys[] = {"api_token", "login_token", "access_key_secret"};
bool is_provider_secret_key(std::string_view key);

// Every vault name of a provider's secret begins with this; a random UUID v4 follows.
inline constexpr std::string_view k_provider_secret_prefix = "dns_provider:";

struct ProviderRecord {
    std::int64_t id = 0;
    ProviderKind kind = ProviderKind::Dnspod;
    // Set when the stored kind text names none of the three kinds (`kind` then means nothing):
    // such a row is shown with its own text and refused where a client would be made.
    std::optional<std::string> unknown_kind;
    std::string label;
    std::string config_json;
    std::string secret_ref;
    bool enabled = true;
    std::string created_at;
};

struct ProviderView {
    std::int64_t id = 0;
    // The kind text as stored.
    std::string kind;
    std::string label;
    json::Json config;
    bool enabled = true;
    std::string created_at;
};

// The kind text of the row as stored.
std::string provider_kind_text(const ProviderRecord& record);

// `config` is the JSON that config_json holds, or {} when it does not parse; secret members that
// an older version left in config_json are not part of it.
ProviderView to_provider_view(const ProviderRecord& record);
// Members of every object inside `config` are written in ascending byte order of their names.
json::Json to_json(const ProviderView& view);

DbResult<ProviderRecord> map_provider_row(const Statement& row);

// A row with a value of the wrong type (hand edits, another program): known by its id, and by its
// secret's name where that can be read, so that the secret is still known as owned.
struct UnreadableProvider {
    std::int64_t id = 0;
    std::optional<std::string> secret_ref;
    std::string reason;
};

// The caller holds the database lock for each of these. The list reads each row by itself: one
// that cannot be read is left out and logged, and given to `left_out` when the caller asks.
DbResult<std::optional<ProviderRecord>> get_provider_record(Database& db, std::int64_t id);
DbResult<std::vector<ProviderRecord>> list_provider_records(Database& db,
                                                            std::vector<UnreadableProvider>* left_out = nullptr);
DbResult<std::int64_t> insert_provider_record(Database& db, ProviderKind kind, std::string_view label,
                                              std::string_view config_json, std::string_view secret_ref);
// Without a secret name the row keeps its secret_ref.
DbResult<void> update_provider_record(Database& db, std::int64_t id, ProviderKind kind, std::string_view label,
                                      std::string_view config_json,
                                      const std::optional<std::string>& secret_ref);
DbResult<void> delete_provider_record(Database& db, std::int64_t id);

}  // namespace ombri
