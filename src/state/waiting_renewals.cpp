/*
 * Maps the renewal queue's job ids to certificates through the job registry, to report each
 * waiting renewal's place, and withdraws the queued jobs of one main name.
 */
#include "state/waiting_renewals.hpp"

#include <string>
#include <vector>

namespace ombri {

RenewalWaits waiting_renewals(AppState& state)
{
    const std::vector<std::string> ids = state.renewal_turns()->waiting_ids();
    RenewalWaits waits;
    if (ids.empty())
        return waits;
    auto jobs = state.jobs()->lock();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = jobs->find(ids[i]);
        if (it == jobs->end() || !it->second.cert_id || !is_active(it->second.state))
            continue;
        // Places follow the queue order even across skipped ids: the third id gets place 3.
        waits.insert_or_assign(*it->second.cert_id, RenewalWait{ids[i], static_cast<std::int64_t>(i + 1)});
    }
    return waits;
}

std::optional<RenewalWait> waiting_renewal_of(AppState& state, std::int64_t cert_id)
{
    auto waits = waiting_renewals(state);
    if (auto it = waits.find(cert_id); it != waits.end())
        return std::move(it->second);
    return std::nullopt;
}

std::size_t withdraw_waiting_for_name(AppState& state, std::string_view domain, std::optional<std::int64_t> keep)
{
    const std::vector<std::string> ids = state.renewal_turns()->waiting_ids();
    if (ids.empty())
        return 0;
    std::vector<std::string> of_name;
    {
        auto jobs = state.jobs()->lock();
        for (const auto& id : ids) {
            auto it = jobs->find(id);
            if (it != jobs->end() && it->second.domain == domain && (!keep || it->second.cert_id != keep))
                of_name.push_back(id);
        }
    }
    std::size_t ended = 0;
    for (const auto& id : of_name)
        ended += state.renewal_turns()->withdraw(id) ? 1 : 0;
    return ended;
}

}  // namespace ombri
