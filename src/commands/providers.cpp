#include "commands/providers.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "backup/job_gate.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "dns/provider.hpp"
#include "logs/logger.hpp"
#include "storage/certificates.hpp"

namespace ombri {
namespace {

constexpr std::string_view k_secret_name_prefix = "dns_provider:";
constexpr std::string_view k_known_kinds[] = {"aliyun", "dnspod", "cloudflare"};

BackendError provider_not_found()
{
    return BackendError(ErrorCode::Db, "Provider 不存在");
}

bool is_blank(std::string_view text)
{
    return utf8::is_valid(text) && utf8::trim_white_space(text).empty();
}

std::string optional_detail_for_log(const std::optional<std::string>& detail)
{
    return detail ? fmt::format("Some({})", quoted_for_log(*detail)) : std::string("None");
}

// The secrets that will be stored and the two key ids: none may hold a control character,
// which would end the header or form field it is sent in.
Result<void> check_credential_fields(const json::Json& config, const SplitProviderConfig& split)
{
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (!is_provider_credential_key(it.key()) || !it->is_string())
            continue;
        const bool stored = !is_provider_secret_key(it.key()) || split.secret.contains(it.key());
        if (stored && has_control_character(it->get_ref<const std::string&>()))
            return unexpected(credential_with_control_character(it.key()));
    }
    return {};
}

void remove_unowned_secret(AppState& state, const std::string& secret_ref)
{
    if (auto removed = state.secrets()->delete_secret(secret_ref); !removed)
        log_warn("provider save: cannot remove the secret of a provider that was not stored: {}",
                 removed.error().to_text());
}

// A new provider: its row is stored first, then its secret; should the vault refuse, the row
// goes again. A failure can so leave at worst a row without its secret, which the page shows
// and can delete, never credentials that nothing names.
Result<std::int64_t> insert_provider(AppState& state, Database& db, ProviderKind kind, std::string_view label,
                                     std::string_view config_json, std::string_view secret_json)
{
    const std::string secret_ref = std::string(k_secret_name_prefix) + uuid_v4();
    auto inserted = insert_provider_record(db, kind, label, config_json, secret_ref);
    if (!inserted)
        return unexpected(BackendError::from_db(inserted.error().text()));
    if (auto stored = state.secrets()->set_secret(secret_ref, secret_json); !stored) {
        if (auto undone = delete_provider_record(db, *inserted); !undone)
            log_warn("provider save: cannot remove the provider whose secret was not stored: {}",
                     undone.error().text());
        return unexpected(std::move(stored).error());
    }
    return *inserted;
}

// An edit. The row changes in a transaction that ends only after the vault write, so a refused
// secret leaves the row as it was. A new kind's secret goes under a new name: the row names the
// old secret, which stays whole, until the row itself has changed.
Result<void> update_provider(AppState& state, Database& db, const ProviderRecord& row, bool kind_changes,
                             const ProviderInput& input, ProviderKind kind, std::string_view config_json,
                             const std::optional<std::string>& secret_json)
{
    auto transaction = Transaction::begin(db);
    if (!transaction)
        return unexpected(BackendError::from_db(transaction.error().text()));
    std::optional<std::string> secret_ref;
    if (secret_json)
        secret_ref = kind_changes ? std::string(k_secret_name_prefix) + uuid_v4() : row.secret_ref;
    if (auto updated = update_provider_record(db, row.id, kind, input.label, config_json, secret_ref); !updated)
        return unexpected(BackendError::from_db(updated.error().text()));
    if (secret_ref) {
        if (auto stored = state.secrets()->set_secret(*secret_ref, *secret_json); !stored)
            return unexpected(std::move(stored).error());
    }
    if (auto committed = transaction->commit(); !committed) {
        if (secret_ref && *secret_ref != row.secret_ref)
            remove_unowned_secret(state, *secret_ref);
        return unexpected(BackendError::from_db(committed.error().text()));
    }
    if (secret_ref && *secret_ref != row.secret_ref) {
        if (auto removed = state.secrets()->delete_secret(row.secret_ref); !removed)
            log_warn("provider save: cannot remove the secret of the provider's former kind: {}",
                     removed.error().to_text());
    }
    return {};
}

}  // namespace

json::Json to_json(const ProviderTestResult& result)
{
    json::Json out = json::Json::object();
    out["ok"] = result.ok;
    out["message"] = result.message;
    out["zone"] = nullptr;
    return out;
}

SplitProviderConfig split_provider_config(const json::Json& config)
{
    std::map<std::string, const json::Json*> plain;
    std::map<std::string, const json::Json*> secret;
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (!is_provider_secret_key(it.key())) {
            plain[it.key()] = &it.value();
            continue;
        }
        if (it->is_string() && !is_blank(it->get_ref<const std::string&>()))
            secret[it.key()] = &it.value();
    }
    SplitProviderConfig out;
    for (const auto& [key, value] : plain)
        out.plain[key] = *value;
    for (const auto& [key, value] : secret)
        out.secret[key] = *value;
    return out;
}

std::string quoted_for_log(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F)
                out += fmt::format("\\u{{{:x}}}", byte);
            else
                out += c;
        }
    }
    out += '"';
    return out;
}

Result<std::int64_t> save_provider(AppState& state, const ProviderInput& input)
{
    if (std::find(std::begin(k_known_kinds), std::end(k_known_kinds), input.kind) == std::end(k_known_kinds))
        return unexpected(unknown_provider_kind(input.kind));
    const ProviderKind kind = parse_provider_kind(input.kind);
    const SplitProviderConfig split = split_provider_config(input.config);
    if (auto checked = check_credential_fields(input.config, split); !checked)
        return unexpected(std::move(checked).error());
    auto hold = hold_off_backups(state);
    if (!hold)
        return unexpected(std::move(hold).error());
    const std::string config_json = json::dump(split.plain);
    const std::string secret_json = json::dump(split.secret);

    std::int64_t id = 0;
    {
        // Held through the vault write, so that two saves cannot interleave row and secret.
        // The writes are ordered so that no failure leaves a secret that no row names, nor a
        // row whose secret was replaced by one of another kind.
        auto db = state.db()->lock();
        if (input.id) {
            auto found = get_provider_record(*db, *input.id);
            if (!found)
                return unexpected(BackendError::from_db(found.error().text()));
            if (!*found)
                return unexpected(provider_not_found());
            const ProviderRecord& row = **found;
            const bool kind_changes = row.unknown_kind || row.kind != kind;
            if (kind_changes && split.secret.empty())
                return unexpected(
                    BackendError(ErrorCode::InvalidSetting, "切换 DNS 服务商类型时必须重新填写新类型的密钥"));
            if (auto saved = update_provider(state, *db, row, kind_changes, input, kind, config_json,
                                             split.secret.empty() ? std::nullopt : std::optional(secret_json));
                !saved)
                return unexpected(std::move(saved).error());
            id = *input.id;
        } else {
            auto inserted = insert_provider(state, *db, kind, input.label, config_json, secret_json);
            if (!inserted)
                return unexpected(std::move(inserted).error());
            id = *inserted;
        }
    }
    log_info("provider saved: id={} kind={} label={}", id, input.kind, input.label);
    return id;
}

Result<std::vector<ProviderView>> list_providers(AppState& state)
{
    auto db = state.db()->lock();
    auto records = list_provider_records(*db);
    if (!records)
        return unexpected(BackendError::from_db(records.error().text()));
    std::vector<ProviderView> views;
    views.reserve(records->size());
    for (const auto& record : *records)
        views.push_back(to_provider_view(record));
    return views;
}

Result<ProviderTestResult> test_provider(AppState& state, Runtime& runtime, std::int64_t id)
{
    std::optional<ProviderRecord> record;
    {
        auto db = state.db()->lock();
        auto found = get_provider_record(*db, id);
        if (!found)
            return unexpected(BackendError::from_db(found.error().text()));
        if (!*found)
            return unexpected(provider_not_found());
        record = std::move(*found);
    }
    auto client = build_dns_provider(*record, *state.secrets());
    if (!client)
        return unexpected(std::move(client).error());
    auto tested = (*client)->test_credentials().wait(runtime);

    log_info("provider test: id={} ok={}", id, tested ? "true" : "false");
    if (tested)
        return ProviderTestResult{true, "配置有效，可正常管理解析记录"};
    const BackendError& error = tested.error();
    log_warn("provider test failed: id={} code={} message={} detail={}", id, error_code_name(error.code()),
             error.message(), optional_detail_for_log(error.detail()));
    if (error.code() == ErrorCode::DnsTxtNotFound)
        return ProviderTestResult{false, "凭证有效，但账户下未找到域名区域"};
    return ProviderTestResult{false, error.message()};
}

Result<void> delete_provider(AppState& state, std::int64_t id)
{
    auto hold = hold_off_backups(state);
    if (!hold)
        return unexpected(std::move(hold).error());
    std::string secret_ref;
    std::string label;
    {
        auto db = state.db()->lock();
        auto found = get_provider_record(*db, id);
        if (!found)
            return unexpected(BackendError::from_db(found.error().text()));
        if (!*found)
            return {};
        auto users = count_certificates_for_provider(*db, id);
        if (!users)
            return unexpected(BackendError::from_db(users.error().text()));
        if (*users > 0)
            return unexpected(BackendError(ErrorCode::DnsProviderApi,
                                           fmt::format("该服务商正被 {} 张证书使用，请先删除这些证书", *users)));
        if (auto deleted = delete_provider_record(*db, id); !deleted)
            return unexpected(BackendError::from_db(deleted.error().text()));
        secret_ref = std::move((*found)->secret_ref);
        label = std::move((*found)->label);
    }
    if (auto removed = state.secrets()->delete_secret(secret_ref); !removed)
        return unexpected(std::move(removed).error());
    log_info("provider deleted: id={} label={}", id, label);
    return {};
}

}  // namespace ombri
