// What every DNS provider client offers the issuance flow and the provider test.
#pragma once

#include <string>
#include <string_view>

#include "error/backend_error.hpp"

namespace ombri {

// The operations block the calling thread until the provider has answered; callers are the
// job's own thread and the command thread of the credential test, never the main loop.
class DnsProvider {
public:
    virtual ~DnsProvider() = default;

    // "cloudflare", "aliyun" or "dnspod".
    virtual std::string_view provider_kind_name() const = 0;
    // `domain` is the identifier the record serves; the clients derive the zone from
    // `record_name` instead (zone_for_name).
    virtual Result<void> add_txt_record(std::string_view domain, std::string_view record_name,
                                        std::string_view value) = 0;
    // Succeeds also when nothing was left to delete.
    virtual Result<void> remove_txt_record(std::string_view domain, std::string_view record_name,
                                           std::string_view value) = 0;
    virtual Result<void> test_credentials() = 0;
};

}  // namespace ombri
