// The TXT records of a job's provider kept in the store (txt_cleanups) until they are gone: a
// record is noted before its create request goes out and forgotten once the provider has removed
// it, so that a process killed, logged out or cut off by a quit before the removal leaves the
// removal to its next start.
#pragma once

#include <cstdint>
#include <memory>

#include "dns/provider.hpp"
#include "state/app_state.hpp"

namespace ombri {

// A provider client whose records are kept in the store. Its create goes on to its end (within
// the client's own request limit) when the job is canceled meanwhile: the job's wait for it ends
// at once, and a removal of the same record waits until the create has ended, so that it finds
// a record the provider made after the cancel.
class RememberingDnsProvider final : public DnsProvider {
public:
    RememberingDnsProvider(std::shared_ptr<DnsProvider> inner, std::shared_ptr<SharedDatabase> db,
                           std::int64_t provider_id);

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
    std::int64_t m_provider_id;
};

// The records the store lists, each through its provider's client, in the background like the
// removal after a cancel (a quit waits for it within its limit); a row whose provider no longer
// exists is forgotten. The list is read before this returns: rows written later are not taken.
void remove_remembered_txt_records(AppState& state);

}  // namespace ombri
