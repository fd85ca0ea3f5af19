#include "acme/remembered_txt.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "acme/txt_removal.hpp"
#include "common/http_client.hpp"
#include "logs/logger.hpp"
#include "storage/providers.hpp"
#include "storage/txt_cleanups.hpp"

namespace ombri {
namespace {

using RecordKey = std::tuple<std::int64_t, std::string, std::string>;  // provider, name, value

// The creates under way in the process, which a removal of the same record waits for.
struct Creations {
    std::mutex mutex;
    std::condition_variable changed;
    std::multiset<RecordKey> running;
};

Creations& creations()
{
    static Creations all;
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
        creations().changed.wait_for(lock, k_wait_slice);
    }
    return true;
}

}  // namespace

RememberingDnsProvider::RememberingDnsProvider(std::shared_ptr<DnsProvider> inner, std::shared_ptr<SharedDatabase> db,
                                               std::int64_t provider_id)
    : m_inner(std::move(inner)), m_db(std::move(db)), m_provider_id(provider_id)
{
}

DnsOperation RememberingDnsProvider::add_txt_record(std::string_view domain_view, std::string_view name_view,
                                                    std::string_view value_view)
{
    return DnsOperation([this, domain = std::string(domain_view), name = std::string(name_view),
                         value = std::string(value_view)]() -> Result<void> {
        {
            auto db = m_db->lock();
            if (auto noted = insert_txt_cleanup(*db, m_provider_id, domain, name, value); !noted)
                return unexpected(BackendError::from_db(noted.error().text()));
        }
        struct Outcome {
            std::optional<Result<void>> result;
        };
        auto outcome = std::make_shared<Outcome>();
        const RecordKey key{m_provider_id, name, value};
        {
            std::lock_guard lock(creations().mutex);
            creations().running.insert(key);
        }
        // On a thread of its own and without the job's abort scope: a request ended by a cancel
        // may still make the record at the provider, later than any removal could see it.
        auto create = [inner = m_inner, outcome, key, domain, name, value] {
            Result<void> made = inner->add_txt_record(domain, name, value).run_here();
            {
                std::lock_guard lock(creations().mutex);
                outcome->result = std::move(made);
                creations().running.erase(creations().running.find(key));
            }
            creations().changed.notify_all();
        };
        if (!Runtime::process().spawn_blocking(create))
            create();
        std::unique_lock lock(creations().mutex);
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
        {
            const RecordKey key{m_provider_id, name, value};
            std::unique_lock lock(creations().mutex);
            if (!wait_unless_aborted(lock, [&] { return !creations().running.contains(key); }))
                return unexpected(BackendError(ErrorCode::DnsProviderApi, "TXT 记录的创建请求尚未结束"));
        }
        auto removed = m_inner->remove_txt_record(domain, name, value).run_here();
        if (!removed)
            return removed;
        auto db = m_db->lock();
        if (auto forgot = delete_txt_cleanup(*db, m_provider_id, name, value); !forgot)
            log_warn("TXT record {} was removed, but the store still lists it: {}", name, forgot.error().text());
        return removed;
    });
}

void remove_remembered_txt_records(AppState& state)
{
    std::vector<TxtCleanupRow> rows;
    {
        auto db = state.db()->lock();
        auto listed = list_txt_cleanups(*db);
        if (!listed) {
            log_warn("the TXT records left to remove cannot be read: {}", listed.error().text());
            return;
        }
        rows = std::move(*listed);
    }
    std::map<std::int64_t, std::vector<CreatedTxtRecord>> by_provider;
    for (auto& row : rows)
        by_provider[row.provider_id].push_back({std::move(row.record_name), std::move(row.value), std::move(row.domain)});
    for (auto& [provider_id, records] : by_provider) {
        std::unique_ptr<DnsProvider> client;
        {
            auto db = state.db()->lock();
            auto found = get_provider_record(*db, provider_id);
            if (!found) {
                log_warn("the provider {} of {} TXT record(s) left to remove cannot be read: {}", provider_id,
                         records.size(), found.error().text());
                continue;
            }
            if (!*found) {
                // Without its credentials nothing can remove them: they are the user's to delete.
                log_warn("the provider {} of {} TXT record(s) left to remove no longer exists; they are forgotten",
                         provider_id, records.size());
                for (const auto& record : records)
                    (void)delete_txt_cleanup(*db, provider_id, record.record_name, record.value);
                continue;
            }
            auto built = build_dns_provider(**found, *state.secrets());
            if (!built) {
                log_warn("the provider {} of {} TXT record(s) left to remove cannot be used: {}", provider_id,
                         records.size(), built.error().to_text());
                continue;
            }
            client = std::move(*built);
        }
        auto remembering =
            std::make_shared<RememberingDnsProvider>(std::shared_ptr<DnsProvider>(std::move(client)), state.db(), provider_id);
        remove_txt_records_in_background("records left by an earlier run", std::move(remembering), std::move(records));
    }
}

}  // namespace ombri
