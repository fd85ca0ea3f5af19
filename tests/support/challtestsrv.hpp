#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace ombri::test {

// pebble-challtestsrv as a DNS server on loopback, on ports picked for this test: its DNS
// answers come from the TXT records set through its management interface. Only the DNS and
// management servers run.
class ChallTestSrv {
public:
    ChallTestSrv();
    ~ChallTestSrv();
    ChallTestSrv(const ChallTestSrv&) = delete;
    ChallTestSrv& operator=(const ChallTestSrv&) = delete;

    std::uint16_t dns_port() const { return m_dns_port; }
    // "127.0.0.1:<port>", the form of OMBRI_DNS_RESOLVERS.
    std::string dns_address() const;

    // `host` is a fully qualified name with its trailing dot.
    void set_txt(const std::string& host, const std::string& value);
    void clear_txt(const std::string& host);
    // How many DNS questions for `host` (any type) the server has seen.
    std::size_t dns_request_count(const std::string& host);

private:
    std::string post(const std::string& path, const std::string& body);

    pid_t m_pid = -1;
    std::uint16_t m_dns_port = 0;
    std::uint16_t m_management_port = 0;
};

// A loopback port free for both UDP and TCP at the time of the call.
std::uint16_t free_loopback_port();

}  // namespace ombri::test
