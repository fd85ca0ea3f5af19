// The TXT records of a job's provider kept in the store (txt_cleanups) until they are gone: a
// record is noted before its create request goes out and forgotten once the provider has removed
// it, so that a process killed, logged out or cut off by a quit before the removal leaves the
// removal to its next start. A record stays tied to the credentials that made it, whatever
// becomes of the provider's row.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dns/provider.hpp"
#include "state/app_state.hpp"
#include "storage/providers.hpp"

namespace ombri {

// A create request that the provider has not answered (the process was killed, the request
// timed out) may still make its record this long after the row was written (the request's own limit, and the provider's slowness to show it): a removal
// that finds nothing under the name before then looks again.
inline constexpr std::chrono::seconds k_txt_landing_time{30};
// The pause between two looks for such a record.
inline constexpr std::chrono::milliseconds k_txt_look_again_pause{2000};
// A record whose removal has failed this many times, or this long after it was made, is given
// up with a warning that names it and its provider, for the user to remove by hand.
inline constexpr std::int64_t k_txt_max_tries = 10;
inline constexpr std::chrono::hours k_txt_max_age{24 * 7};

// A provider client whose records are kept in the store. Its create goes on to its end (within
// the client's own request limit) when the job is canceled meanwhile: the job's wait for it ends
// at once, and a removal of the same record waits until the create has ended, so that it finds
// a record the provider made after the cancel.
class RememberingDnsProvider final : public DnsProvider {
public:
    // `owner` is the provider row the client was made from.
    RememberingDnsProvider(std::shared_ptr<DnsProvider> inner, std::shared_ptr<SharedDatabase> db,
                           ProviderRecord owner);

    std::string_view provider_kind_name() const override { return m_inner->provider_kind_name(); }
    // Fails with ERR_DB, creating nothing, when the record cannot be noted.
    DnsOperation add_txt_record(std::string_view domain, std::string_view record_name,
                                std::string_view value) override;
    // Forgets the record once it is removed; a removal that fails or ends early leaves it noted.
    DnsOperation remove_txt_record(std::string_view domain, std::string_view record_name,
                                   std::string_view value) override;
    DnsOperation test_credentials() override { return m_inner->test_credentials(); }

private:
    std::shared_ptr<DnsProvider> m_inner;
    std::shared_ptr<SharedDatabase> m_db;
    ProviderRecord m_owner;
};

// The records the store lists, each tried once through a client made with its own credentials,
// in the background like the removal after a cancel (a quit waits for it within its bound). A
// record that no removal in this process is already trying is taken; one not found whose create
// the provider never answered is looked for again until k_txt_landing_time after it was noted
// (the create may still land); one whose
// removal fails stays listed until its bounds have passed. A record whose credentials are gone
// from the vault is removed with the current ones of the provider with its id and kind (the log
// says so), and a row that cannot be read is given up at once with a warning that names its id.
// The list is read before this returns: rows written later are not taken.
void remove_remembered_txt_records(AppState& state);

// The records made with the credentials of `provider`, which is about to be deleted, each tried
// once on the calling thread within the clean-up limit; gives those that stay at the provider
// (named with it in a warning of their own) and forgets them all.
std::vector<std::string> remove_provider_txt_records(AppState& state, const ProviderRecord& provider);

}  // namespace ombri
