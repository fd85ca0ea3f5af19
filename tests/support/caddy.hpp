// A second private ACME test authority: the acme_server of Debian's Caddy with Caddy's local CA,
// on 127.0.0.1, with pebble-challtestsrv as its DNS server. Caddy has no setting for the resolver
// its validations use, so it runs with a resolv.conf of its own (bind-mounted in a private mount
// namespace) that names challtestsrv, which listens on port 53 of a loopback address picked for
// this launcher and answers every name with that address; HTTP-01 validations reach its port 80,
// which a relay passes to the test's responder. Caddy's data, its CA and its accounts live in a
// folder of the launcher's own; nothing is trusted or changed outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

#include "support/tcp_proxy.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {

struct CaddyOptions {
    // The port of the test's HTTP-01 responder, where the names' port 80 is relayed to.
    std::uint16_t http_port = 0;
};

class Caddy {
public:
    // Starts challtestsrv and Caddy and waits until they answer; throws std::runtime_error on
    // failure.
    explicit Caddy(CaddyOptions options = {});
    ~Caddy();
    Caddy(const Caddy&) = delete;
    Caddy& operator=(const Caddy&) = delete;

    // https://127.0.0.1:<port>/acme/local/directory
    std::string directory_url() const;
    // The root of Caddy's local CA, which signs both its HTTPS certificate and what it issues.
    const std::filesystem::path& root_file() const { return m_root_file; }
    std::uint16_t http_port() const { return m_options.http_port; }
    // "<address>:53" of the DNS server that Caddy asks, the form of OMBRI_DNS_RESOLVERS.
    std::string dns_address() const;

    // Publishes or withdraws a TXT record at the DNS server; `name` without a final dot.
    void set_txt(const std::string& name, const std::string& value) const;
    void clear_txt(const std::string& name) const;

    // Stops Caddy, throws away its ACME database (accounts, orders) and starts it again on the
    // same ports with the same CA: an authority that has forgotten every account.
    void forget_accounts();

    // What the two servers wrote, for the message of a failed test.
    std::string logs() const;

private:
    void start_caddy();
    void wait_until_ready();

    CaddyOptions m_options;
    TempDir m_dir;
    std::string m_address;
    std::filesystem::path m_root_file;
    std::uint16_t m_acme_port = 0;
    std::uint16_t m_challtestsrv_port = 0;
    std::unique_ptr<TcpProxy> m_relay;
    pid_t m_caddy = -1;
    pid_t m_challtestsrv = -1;
};

}  // namespace ombri::test
