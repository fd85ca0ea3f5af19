#include "acme/remembered_txt.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "acme/txt_removal.hpp"
#include "common/http_client.hpp"
#include "common/main_thread.hpp"
#include "logs/logger.hpp"
#include "storage/txt_cleanups.hpp"
#include "common/try.hpp"
#include "common/waits.hpp"

namespace ombri {
namespace {

using RecordKey = std::tuple<std::string, std::string, std::string>;  // credentials, name, value

RecordKey key_of(const TxtCleanupRow& row)
{
    return {row.owner.secret_ref, row.record_name, row.value};
}

// What the process does with the records: the creates under way, which a removal of the same
// record waits for; the records a removal has taken, which no other pass takes again; and the
// rows whose creates the provider answered in this process (the store may not have it yet).
struct Records {
    std::mutex mutex;
    Condition changed;
    std::multiset<RecordKey> creating;
    std::multiset<RecordKey> removing;
    std::set<std::pair<std::int64_t, RecordKey>> made;  // row id and record
};

Records& records()
{
    static Records all;
    return all;
}

// How often a wait looks at its thread's abort scope.
constexpr std::chrono::milliseconds k_wait_slice{50};

// Waits under the registry's lock until `ended` holds; false when the calling thread's abort
// scope (a job's cancel, a removal's time limit) ends the wait first.
template <class Ended>
bool wait_unless_aborted(std::unique_lock<std::mutex>& lock, Ended ended)
{
    http::AbortScope* scope = http::AbortScope::current();
    while (!ended()) {
        if (scope && scope->abort_wait())
            return false;
        records().changed.wait_for(lock, k_wait_slice);
    }
    return true;
}

// A record taken by a removal, until the removal has ended with it.
class Claim {
public:
    explicit Claim(RecordKey key) : m_key(std::move(key)) {}
    Claim(Claim&& other) noexcept : m_key(std::move(other.m_key)) { other.m_key.reset(); }
    Claim& operator=(Claim&&) = delete;
    ~Claim()
    {
        if (!m_key)
            return;
        {
            std::lock_guard lock(records().mutex);
            records().removing.erase(records().removing.find(*m_key));
        }
        records().changed.notify_all();
    }

    // Taken unless another removal has it.
    static std::optional<Claim> take(const RecordKey& key)
    {
        std::lock_guard lock(records().mutex);
        if (records().removing.contains(key))
            return std::nullopt;
        records().removing.insert(key);
        return Claim(key);
    }
    // Taken once no other removal has it; none when the calling thread's abort scope ends the
    // wait first.
    static std::optional<Claim> take_when_free(const RecordKey& key)
    {
        expect_off_main_thread("a wait for a TXT record that another removal holds");
        std::unique_lock lock(records().mutex);
        if (!wait_unless_aborted(lock, [&] { return !records().removing.contains(key); }))
            return std::nullopt;
        records().removing.insert(key);
        return Claim(key);
    }
    // Taken whether or not another removal has it.
    static Claim join(const RecordKey& key)
    {
        std::lock_guard lock(records().mutex);
        records().removing.insert(key);
        return Claim(key);
    }

private:
    std::optional<RecordKey> m_key;
};

// Sleeps `pause` unless the calling thread's abort scope ends it first (false then).
bool pause_unless_aborted(std::chrono::milliseconds pause)
{
    http::AbortScope* scope = http::AbortScope::current();
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (scope && scope->abort_wait())
            return false;
        sleep_for(k_wait_slice);
    }
    return true;
}

std::string owner_text(const ProviderRecord& owner)
{
    return fmt::format("DNS provider {} \"{}\" ({})", owner.id, owner.label, provider_kind_text(owner));
}

enum class Outcome { removed, left, given_up };

struct TryRules {
    // Not found, looked for again until k_txt_landing_time after it was noted, unless the
    // provider has answered its create.
    bool look_again = true;
    // No later try comes (the credentials go): a failure gives the record up at once.
    bool last_try = false;
};

void give_up(SharedDatabase& db, const TxtCleanupRow& row, std::string_view reason)
{
    log_warn("TXT record {} with value \"{}\" (for {}), made with {}, is given up after {} removal(s) since {}: {}; "
             "remove it at the provider by hand",
             row.record_name, row.value, row.domain, owner_text(row.owner), row.tries + 1, row.created_at, reason);
    auto locked = db.lock();
    if (auto forgot = delete_txt_cleanup_row(*locked, row.id); !forgot)
        log_warn("TXT record {} is given up, but the store still lists it: {}", row.record_name, forgot.error().text());
}

// A failed try: the record stays listed for the next start or quit until its bounds have passed.
Outcome failed_try(SharedDatabase& db, const TxtCleanupRow& row, const TryRules& rules, std::string_view reason)
{
    const bool spent = row.tries + 1 >= k_txt_max_tries ||
                       std::chrono::seconds(row.age_seconds) >= std::chrono::seconds(k_txt_max_age);
    if (rules.last_try || spent) {
        give_up(db, row, reason);
        return Outcome::given_up;
    }
    log_warn("TXT record {} ({}) was not removed: {}; it is tried again at the next start or quit", row.record_name,
             owner_text(row.owner), reason);
    return Outcome::left;
}

void forget(SharedDatabase& db, const TxtCleanupRow& row)
{
    auto locked = db.lock();
    if (auto forgot = delete_txt_cleanup_row(*locked, row.id); !forgot)
        log_warn("TXT record {} was removed, but the store still lists it: {}", row.record_name, forgot.error().text());
}

// One try of each listed record of one set of credentials through `client` (made with them), on
// the calling thread, whose abort scope bounds it. A record not found whose create the provider
// never answered may still land (the request was in flight when its run ended, or timed out):
// all such records are looked for again in turn until none of them can land any more. Gives the
// outcome of each, in order.
std::vector<Outcome> try_rows(SharedDatabase& db, DnsProvider& client, const std::vector<const TxtCleanupRow*>& rows,
                              const TryRules& rules)
{
    const auto listed_at = std::chrono::steady_clock::now();
    std::vector<Outcome> outcomes(rows.size(), Outcome::left);
    auto remove = [&](const TxtCleanupRow& row) {
        return client.remove_txt_record(row.domain, row.record_name, row.value).run_here();
    };
    struct Looking {
        std::size_t index;
        std::chrono::steady_clock::time_point landed_by;
    };
    std::vector<Looking> looking;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TxtCleanupRow& row = *rows[i];
        bool made = row.made;
        {
            std::unique_lock lock(records().mutex);
            if (!wait_unless_aborted(lock, [&] { return !records().creating.contains(key_of(row)); })) {
                lock.unlock();
                outcomes[i] = failed_try(db, row, rules, "its create request has not ended");
                continue;
            }
            made = made || records().made.contains({row.id, key_of(row)});
        }
        auto removed = remove(row);
        if (!removed) {
            outcomes[i] = failed_try(db, row, rules, removed.error().to_text());
            continue;
        }
        const auto landed_by =
            listed_at + std::max(std::chrono::seconds(0), k_txt_landing_time - std::chrono::seconds(row.age_seconds));
        if (rules.look_again && !made && std::chrono::steady_clock::now() < landed_by) {
            looking.push_back({i, landed_by});
            continue;
        }
        forget(db, row);
        outcomes[i] = Outcome::removed;
    }
    while (!looking.empty()) {
        if (!pause_unless_aborted(k_txt_look_again_pause)) {
            for (const auto& one : looking)
                log_info("TXT record {} is looked for again at the next start", rows[one.index]->record_name);
            break;
        }
        std::vector<Looking> still;
        for (const auto& one : looking) {
            const TxtCleanupRow& row = *rows[one.index];
            auto removed = remove(row);
            if (!removed) {
                outcomes[one.index] = failed_try(db, row, rules, removed.error().to_text());
            } else if (std::chrono::steady_clock::now() >= one.landed_by) {
                forget(db, row);
                outcomes[one.index] = Outcome::removed;
            } else {
                still.push_back(one);
            }
        }
        looking = std::move(still);
    }
    return outcomes;
}

// The rows to try now, each taken from other removals, their tries counted.
struct TakenRow {
    TxtCleanupRow row;
    Claim claim;
};

void count_tries(SharedDatabase& db, const std::vector<TxtCleanupRow>& rows)
{
    std::vector<std::int64_t> ids;
    for (const auto& row : rows)
        ids.push_back(row.id);
    auto locked = db.lock();
    if (auto counted = count_txt_cleanup_tries(*locked, ids); !counted)
        log_warn("the tries of {} TXT record(s) cannot be counted: {}", ids.size(), counted.error().text());
}

std::vector<TakenRow> take_rows(SharedDatabase& db, std::vector<TxtCleanupRow> listed)
{
    std::vector<TakenRow> taken;
    std::vector<TxtCleanupRow> counted;
    for (auto& row : listed) {
        auto claim = Claim::take(key_of(row));
        if (!claim)
            continue;
        counted.push_back(row);
        taken.push_back({std::move(row), std::move(*claim)});
    }
    count_tries(db, counted);
    return taken;
}

// A row that cannot be read can never be removed: it is given up at once, named by its id.
void give_up_unreadable(SharedDatabase& db, const std::vector<UnreadableTxtCleanup>& unreadable)
{
    for (const auto& bad : unreadable) {
        log_warn("TXT clean-up row {} (record {}) cannot be read: {}; it is given up: remove its record at the "
                 "provider by hand",
                 bad.id, bad.record_name.value_or("unknown"), bad.reason);
        auto locked = db.lock();
        if (auto forgot = delete_txt_cleanup_row(*locked, bad.id); !forgot)
            log_warn("TXT clean-up row {} is given up, but the store still lists it: {}", bad.id,
                     forgot.error().text());
    }
}

// Rows whose credentials are gone from the vault (removed, or the vault set aside as damaged)
// take the current ones of the provider with their id and kind, which is where the user is asked
// to enter them again. The store names the new owner, so that the provider's deletion and the
// vault's sweep count the rows as its.
void adopt_current_credentials(AppState& state, std::vector<TxtCleanupRow>& rows)
{
    std::vector<std::string> refs;
    for (const auto& row : rows) {
        if (!row.owner.secret_ref.empty() && std::find(refs.begin(), refs.end(), row.owner.secret_ref) == refs.end())
            refs.push_back(row.owner.secret_ref);
    }
    if (refs.empty())
        return;
    // A vault that cannot be read says nothing of what is gone.
    auto stored = state.secrets()->get_secrets(refs);
    if (!stored)
        return;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if ((*stored)[i])
            continue;
        const std::string& gone = refs[i];
        std::set<std::pair<std::int64_t, std::string>> owners;  // id and kind
        for (const auto& row : rows) {
            if (row.owner.secret_ref == gone)
                owners.insert({row.owner.id, provider_kind_text(row.owner)});
        }
        for (const auto& [id, kind] : owners) {
            std::optional<ProviderRecord> current;
            {
                auto db = state.db()->lock();
                auto found = get_provider_record(*db, id);
                if (found && *found && provider_kind_text(**found) == kind && (*found)->secret_ref != gone)
                    current = std::move(**found);
            }
            if (!current)
                continue;
            auto present = state.secrets()->get_secret(current->secret_ref);
            if (!present || !*present)
                continue;
            DbResult<std::int64_t> adopted = 0;
            {
                auto db = state.db()->lock();
                adopted = adopt_txt_cleanups(*db, gone, *current);
            }
            if (!adopted) {
                log_warn("TXT clean-up: the records of {} whose credentials are gone cannot take its current ones: {}",
                         owner_text(*current), adopted.error().text());
                continue;
            }
            for (auto& row : rows) {
                if (row.owner.secret_ref == gone && row.owner.id == id && provider_kind_text(row.owner) == kind)
                    row.owner = *current;
            }
            log_info("TXT clean-up: the credentials that made {} record(s) of {} are gone from the vault; they are "
                     "removed with its current credentials",
                     *adopted, owner_text(*current));
        }
    }
}

// The rows of records made with those credentials, as the store lists them now.
std::optional<std::vector<TxtCleanupRow>> rows_made_with(AppState& state, const std::string& secret_ref)
{
    DbResult<TxtCleanupList> listed = TxtCleanupList{};
    {
        auto locked = state.db()->lock();
        listed = list_txt_cleanups(*locked);
    }
    if (!listed) {
        log_warn("the TXT records left to remove cannot be read: {}", listed.error().text());
        return std::nullopt;
    }
    adopt_current_credentials(state, listed->rows);
    std::erase_if(listed->rows, [&](const TxtCleanupRow& row) { return row.owner.secret_ref != secret_ref; });
    return std::move(listed->rows);
}

std::vector<const TxtCleanupRow*> rows_of(const std::vector<TakenRow>& taken)
{
    std::vector<const TxtCleanupRow*> rows;
    for (const auto& one : taken)
        rows.push_back(&one.row);
    return rows;
}

// A client made with the credentials that made the rows; an error that says why there is none.
Result<std::shared_ptr<DnsProvider>> client_of(AppState& state, const ProviderRecord& owner)
{
    if (owner.secret_ref.empty())
        return unexpected(BackendError(ErrorCode::DnsProviderApi, "the credentials that made it are unknown"));
    auto built = OMBRI_TRY(build_dns_provider(owner, *state.secrets()));
    return std::shared_ptr<DnsProvider>(std::move(built));
}

}  // namespace

RememberingDnsProvider::RememberingDnsProvider(std::shared_ptr<DnsProvider> inner, std::shared_ptr<SharedDatabase> db,
                                               ProviderRecord owner)
    : m_inner(std::move(inner)), m_db(std::move(db)), m_owner(std::move(owner))
{
}

DnsOperation RememberingDnsProvider::add_txt_record(std::string_view domain_view, std::string_view name_view,
                                                    std::string_view value_view)
{
    return DnsOperation([this, domain = std::string(domain_view), name = std::string(name_view),
                         value = std::string(value_view)]() -> Result<void> {
        const RecordKey key{m_owner.secret_ref, name, value};
        std::int64_t row_id = 0;
        {
            auto db = m_db->lock();
            auto noted = insert_txt_cleanup(*db, m_owner, domain, name, value);
            if (!noted)
                return unexpected(BackendError::from_db(noted.error().text()));
            row_id = *noted;
            // Under the database lock still, so that no pass lists the row before its create
            // counts as under way.
            std::lock_guard lock(records().mutex);
            records().creating.insert(key);
        }
        struct Outcome {
            std::optional<Result<void>> result;
        };
        auto outcome = std::make_shared<Outcome>();
        // On a thread of its own and without the job's abort scope: a request ended by a cancel
        // may still make the record at the provider, later than any removal could see it.
        auto create = [inner = m_inner, db = m_db, outcome, key, row_id, domain, name, value] {
            Result<void> made = inner->add_txt_record(domain, name, value).run_here();
            // A record the provider has made cannot land again later: a start that does not find
            // it need not look for it again.
            if (made) {
                auto locked = db->lock();
                if (auto noted = note_txt_cleanup_made(*locked, row_id); !noted)
                    log_warn("TXT record {} was made, but the store cannot note it: {}", name, noted.error().text());
            }
            {
                std::lock_guard lock(records().mutex);
                if (made)
                    records().made.insert({row_id, key});
                outcome->result = std::move(made);
                records().creating.erase(records().creating.find(key));
            }
            records().changed.notify_all();
        };
        if (!Runtime::process().spawn_blocking(create))
            create();
        std::unique_lock lock(records().mutex);
        if (!wait_unless_aborted(lock, [&] { return outcome->result.has_value(); }))
            return unexpected(BackendError::canceled());
        return std::move(*outcome->result);
    });
}

DnsOperation RememberingDnsProvider::remove_txt_record(std::string_view domain_view, std::string_view name_view,
                                                       std::string_view value_view)
{
    return DnsOperation([this, domain = std::string(domain_view), name = std::string(name_view),
                         value = std::string(value_view)]() -> Result<void> {
        const RecordKey key{m_owner.secret_ref, name, value};
        // The job's own removal goes ahead even when a pass has the record too.
        const Claim claim = Claim::join(key);
        {
            std::unique_lock lock(records().mutex);
            if (!wait_unless_aborted(lock, [&] { return !records().creating.contains(key); }))
                return unexpected(BackendError(ErrorCode::DnsProviderApi, "TXT 记录的创建请求尚未结束"));
        }
        auto removed = m_inner->remove_txt_record(domain, name, value).run_here();
        if (!removed)
            return removed;
        auto db = m_db->lock();
        if (auto forgot = delete_txt_cleanup(*db, m_owner.secret_ref, name, value); !forgot)
            log_warn("TXT record {} was removed, but the store still lists it: {}", name, forgot.error().text());
        return removed;
    });
}

void remove_remembered_txt_records(AppState& state)
{
    TxtCleanupList listed;
    {
        auto db = state.db()->lock();
        auto rows = list_txt_cleanups(*db);
        if (!rows) {
            log_warn("the TXT records left to remove cannot be read: {}", rows.error().text());
            return;
        }
        listed = std::move(*rows);
    }
    give_up_unreadable(*state.db(), listed.unreadable);
    adopt_current_credentials(state, listed.rows);
    std::map<std::string, std::vector<TakenRow>> by_credentials;
    for (auto& taken : take_rows(*state.db(), std::move(listed.rows)))
        by_credentials[taken.row.owner.secret_ref].push_back(std::move(taken));
    for (auto& [secret_ref, group] : by_credentials) {
        auto client = client_of(state, group.front().row.owner);
        if (!client) {
            for (const auto& taken : group)
                (void)failed_try(*state.db(), taken.row, TryRules{}, client.error().to_text());
            continue;
        }
        log_info("TXT clean-up: {} record(s) of {} left to remove are removed in the background", group.size(),
                 owner_text(group.front().row.owner));
        auto boxed = std::make_shared<std::vector<TakenRow>>(std::move(group));
        run_txt_removal_in_background([db = state.db(), client = *client, boxed] {
            const auto started = std::chrono::steady_clock::now();
            http::AbortScope abort([started] { return txt_removal_late(started, k_txt_cleanup_limit); });
            (void)try_rows(*db, *client, rows_of(*boxed), TryRules{});
            // The claims end with the task.
            boxed->clear();
        });
    }
}

std::vector<std::string> remove_provider_txt_records(AppState& state, const ProviderRecord& provider)
{
    auto mine = rows_made_with(state, provider.secret_ref);
    if (!mine || mine->empty())
        return {};
    const auto started = std::chrono::steady_clock::now();
    http::AbortScope abort([started] { return txt_removal_late(started, k_txt_cleanup_limit); });
    // A removal under way (the start's) that has some of them is waited for, within the limit;
    // what it leaves is tried here.
    std::set<RecordKey> keys;
    for (const auto& row : *mine)
        keys.insert(key_of(row));
    std::vector<Claim> claims;
    std::set<RecordKey> claimed;
    for (const auto& key : keys) {
        if (auto claim = Claim::take_when_free(key)) {
            claims.push_back(std::move(*claim));
            claimed.insert(key);
        }
    }
    std::vector<std::string> stay;
    for (const auto& row : *mine) {
        if (!claimed.contains(key_of(row)))
            stay.push_back(row.record_name);
    }
    auto left = rows_made_with(state, provider.secret_ref);
    if (!left)
        return stay;
    std::erase_if(*left, [&](const TxtCleanupRow& row) { return !claimed.contains(key_of(row)); });
    count_tries(*state.db(), *left);
    std::vector<const TxtCleanupRow*> rows;
    for (const auto& row : *left)
        rows.push_back(&row);
    const TryRules rules{.look_again = false, .last_try = true};
    auto client = client_of(state, provider);
    std::vector<Outcome> outcomes;
    if (client)
        outcomes = try_rows(*state.db(), **client, rows, rules);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Outcome outcome = client ? outcomes[i] : failed_try(*state.db(), *rows[i], rules, client.error().to_text());
        if (outcome != Outcome::removed)
            stay.push_back(rows[i]->record_name);
    }
    return stay;
}

}  // namespace ombri
