#include "commands/providers.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "acme/remembered_txt.hpp"
#include "backup/job_gate.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "dns/provider.hpp"
#include "logs/logger.hpp"
#include "runtime/step_hook.hpp"
#include "storage/certificates.hpp"
#include "storage/txt_cleanups.hpp"

namespace ombri {
namespace {

constexpr std::string_view k_known_kinds[] = {"aliyun", "dnspod", "cloudflare"};

BackendError provider_not_found()
{
    return BackendError(ErrorCode::Db, "Provider 不存在");
}

bool is_blank(std::string_view text)
{
    return utf8::is_valid(text) && utf8::trim_white_space(text).empty();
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

StepHook<ProviderStep> g_step_hook;

void reach_provider_step(ProviderStep step)
{
    g_step_hook.reach(step);
}

std::string new_secret_name()
{
    return std::string(k_provider_secret_prefix) + uuid_v4();
}

void remove_unowned_secret(AppState& state, const std::string& secret_ref, std::string_view whose)
{
    // Left for the next start, which removes the provider secrets that no row names.
    if (auto removed = state.secrets()->delete_secret(secret_ref); !removed)
        log_warn("provider save: cannot remove the secret of {}: {}", whose, removed.error().to_text());
}

// What a save changes in the row: a new row when `row` is none, else that row.
struct RowChange {
    const ProviderRecord* row = nullptr;
    ProviderKind kind = ProviderKind::Dnspod;
    std::string_view label;
    std::string_view config_json;
};

// A save as one decision, the commit of the row. Secrets are never written over the entry that
// a committed row names: they go under a new name first, inside the row's transaction, and the
// row takes that name when it commits. A kill or failure before the commit leaves the provider
// as it was (a new entry that no row names, removed here or at the next start); after it the
// former entry is what no row names.
Result<std::int64_t> commit_provider(AppState& state, Database& db, const RowChange& change,
                                     const std::optional<std::string>& secret_json)
{
    auto transaction = Transaction::begin(db);
    if (!transaction)
        return unexpected(BackendError::from_db(transaction.error().text()));
    std::optional<std::string> secret_ref;
    if (secret_json)
        secret_ref = new_secret_name();
    std::int64_t id = 0;
    if (change.row) {
        id = change.row->id;
        if (auto updated = update_provider_record(db, id, change.kind, change.label, change.config_json, secret_ref);
            !updated)
            return unexpected(BackendError::from_db(updated.error().text()));
    } else {
        auto inserted = insert_provider_record(db, change.kind, change.label, change.config_json, *secret_ref);
        if (!inserted)
            return unexpected(BackendError::from_db(inserted.error().text()));
        id = *inserted;
    }
    if (secret_ref) {
        OMBRI_TRY(state.secrets()->set_secret(*secret_ref, *secret_json));
        reach_provider_step(ProviderStep::secret_written);
    }
    if (auto committed = transaction->commit(); !committed) {
        if (secret_ref)
            remove_unowned_secret(state, *secret_ref, "a provider that was not stored");
        return unexpected(BackendError::from_db(committed.error().text()));
    }
    reach_provider_step(ProviderStep::row_committed);
    // The credentials of records still to remove stay until those are gone; the next start
    // removes them then.
    if (secret_ref && change.row) {
        auto needed = txt_cleanups_use_secret(db, change.row->secret_ref);
        if (needed && !*needed)
            remove_unowned_secret(state, change.row->secret_ref, "the provider's former save");
    }
    return id;
}

}  // namespace

json::Json to_json(const ProviderTestResult& result)
{
    json::Json out = json::Json::object();
    out["ok"] = result.ok;
    out["message"] = result.message;
    out["detail"] = result.detail ? json::Json(*result.detail) : json::Json(nullptr);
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

Result<std::int64_t> save_provider(AppState& state, const ProviderInput& input)
{
    if (std::find(std::begin(k_known_kinds), std::end(k_known_kinds), input.kind) == std::end(k_known_kinds))
        return unexpected(unknown_provider_kind(input.kind));
    const ProviderKind kind = parse_provider_kind(input.kind);
    const SplitProviderConfig split = split_provider_config(input.config);
    OMBRI_TRY(check_credential_fields(input.config, split));
    auto hold = OMBRI_TRY(hold_off_backups(state));
    const std::string config_json = json::dump(split.plain);
    const std::string secret_json = json::dump(split.secret);

    std::int64_t id = 0;
    {
        // Held through the vault write, so that two saves cannot interleave row and secret.
        auto db = state.db()->lock();
        std::optional<ProviderRecord> row;
        if (input.id) {
            auto found = get_provider_record(*db, *input.id);
            if (!found)
                return unexpected(BackendError::from_db(found.error().text()));
            if (!*found)
                return unexpected(provider_not_found());
            row = std::move(*found);
            const bool kind_changes = row->unknown_kind || row->kind != kind;
            if (kind_changes && split.secret.empty())
                return unexpected(
                    BackendError(ErrorCode::InvalidSetting, "切换 DNS 服务商类型时必须重新填写新类型的密钥"));
        }
        // A new provider always gets its entry, "{}" when the form held no secret; an edit
        // without one keeps the stored entry.
        const bool writes_secret = !row || !split.secret.empty();
        id = OMBRI_TRY(commit_provider(state, *db, RowChange{row ? &*row : nullptr, kind, input.label, config_json},
                                       writes_secret ? std::optional(secret_json) : std::nullopt));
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

ProviderStepHook set_provider_step_hook(ProviderStepHook hook)
{
    return g_step_hook.set(std::move(hook));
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
    auto client = OMBRI_TRY(build_dns_provider(*record, *state.secrets()));
    auto tested = client->test_credentials().wait(runtime);

    log_info("provider test: id={} ok={}", id, tested ? "true" : "false");
    if (tested)
        return ProviderTestResult{true, "配置有效，可正常管理解析记录", std::nullopt};
    const BackendError& error = tested.error();
    std::optional<std::string> reason;
    if (error.detail() && !error.detail()->empty())
        reason = utf8::excerpt_within(utf8::to_lossy(*error.detail()), k_peer_reason_max_bytes);
    if (reason)
        log_warn("provider test failed: id={} code={} message={} detail={}", id, error_code_name(error.code()),
                 error.message(), *reason);
    else
        log_warn("provider test failed: id={} code={} message={}", id, error_code_name(error.code()), error.message());
    if (error.code() == ErrorCode::DnsTxtNotFound)
        return ProviderTestResult{false, "凭证有效，但账户下未找到域名区域", std::move(reason)};
    return ProviderTestResult{false, error.message(), std::move(reason)};
}

Result<std::vector<std::string>> delete_provider(AppState& state, std::int64_t id)
{
    auto hold = OMBRI_TRY(hold_off_backups(state));
    std::string secret_ref;
    std::string label;
    std::vector<std::string> stay;
    // The row as it is under the lock, unless it is gone or in use.
    auto deletable = [&](Database& db) -> Result<std::optional<ProviderRecord>> {
        auto found = get_provider_record(db, id);
        if (!found)
            return unexpected(BackendError::from_db(found.error().text()));
        if (!*found)
            return std::optional<ProviderRecord>();
        auto users = count_certificates_for_provider(db, id);
        if (!users)
            return unexpected(BackendError::from_db(users.error().text()));
        if (*users > 0)
            return unexpected(BackendError(ErrorCode::DnsProviderApi,
                                           fmt::format("该服务商正被 {} 张证书使用，请先删除这些证书", *users)));
        return std::move(*found);
    };
    {
        std::optional<ProviderRecord> before;
        {
            auto db = state.db()->lock();
            auto checked = OMBRI_TRY(deletable(*db));
            if (!checked)
                return stay;
            before = std::move(*checked);
        }
        // While its credentials are at hand: the records they made are removed now, and those
        // that stay are named in the answer and the log for the user to remove by hand.
        stay = remove_provider_txt_records(state, *before);
        if (!stay.empty())
            log_warn("provider deleted with {} TXT record(s) left at it: {}", stay.size(), fmt::join(stay, ", "));
    }
    {
        auto db = state.db()->lock();
        auto found = OMBRI_TRY(deletable(*db));
        if (!found)
            return stay;
        if (auto deleted = delete_provider_record(*db, id); !deleted)
            return unexpected(BackendError::from_db(deleted.error().text()));
        secret_ref = std::move(found->secret_ref);
        label = std::move(found->label);
    }
    reach_provider_step(ProviderStep::row_deleted);
    OMBRI_TRY(state.secrets()->delete_secret(secret_ref));
    log_info("provider deleted: id={} label={}", id, label);
    return stay;
}

}  // namespace ombri
