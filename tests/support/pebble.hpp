// A private ACME test authority for end-to-end tests: Debian's Pebble on 127.0.0.1 with
// pebble-challtestsrv as its DNS server, which answers every name with 127.0.0.1 and serves the
// TXT records that a test adds. Both run on free ports and are killed when the launcher goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <sys/types.h>

#include "support/dns_standin.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {

struct PebbleOptions {
    // The port on which Pebble validates HTTP-01: where the test's responder listens.
    std::uint16_t http_port = 0;
    // Share of valid nonces that Pebble rejects as bad (PEBBLE_WFE_NONCEREJECT).
    int nonce_reject_percent = 0;
    // Share of new orders that get the account's valid authorizations of the same names
    // (PEBBLE_AUTHZREUSE). Pebble's 0 is not "never": now and then an order still gets them.
    // Its random draws run the same course at every start, so which order that is depends on
    // the requests before it, more of them on a slow machine. A test whose job must prove a name
    // that its account has proved before on this Pebble gives that job another account.
    int authz_reuse_percent = 0;
    // Pebble's -strict: the protocol changes it tests before they become the rule.
    bool strict = false;
    // Every challenge valid without a look (PEBBLE_VA_ALWAYS_VALID), for names that Pebble's own
    // resolver cannot look up: one near the 253-byte limit answers "dns: buffer size too small".
    bool always_valid = false;
    // DNS answers as public resolvers give them: a DnsStandin in front of challtestsrv, which
    // compresses names and truncates UDP answers past 512 bytes, for Pebble and dns_address().
    bool truncating_resolver = false;
};

class Pebble {
public:
    // Starts both servers and waits until they answer; throws std::runtime_error on failure.
    explicit Pebble(PebbleOptions options);
    ~Pebble();
    Pebble(const Pebble&) = delete;
    Pebble& operator=(const Pebble&) = delete;

    // https://127.0.0.1:<port>/dir
    std::string directory_url() const;
    // The port of the ACME server, for a relay put in front of it.
    std::uint16_t acme_port() const { return m_acme_port; }
    // The throwaway root that signed Pebble's own HTTPS certificate.
    const std::filesystem::path& https_root_file() const { return m_https_root; }
    std::uint16_t http_port() const { return m_options.http_port; }
    // "127.0.0.1:<port>" of the DNS server that Pebble asks, the form of OMBRI_DNS_RESOLVERS.
    std::string dns_address() const;
    // The resolver in front of challtestsrv, with truncating_resolver; null without.
    const DnsStandin* resolver() const { return m_resolver.get(); }

    // The root of the chains that Pebble issues (regenerated at every start).
    std::string issuing_root_pem() const;
    // Publishes or withdraws a TXT record at the DNS server; `name` without a final dot.
    void set_txt(const std::string& name, const std::string& value) const;
    void clear_txt(const std::string& name) const;

    // What the two servers wrote, for the message of a failed test.
    std::string logs() const;
    // Pebble's own output so far.
    std::string pebble_log() const;
    // The requests Pebble has routed since it started (it logs one line for each).
    std::size_t request_count() const;

private:
    void wait_until_ready();

    PebbleOptions m_options;
    TempDir m_dir;
    std::filesystem::path m_https_root;
    std::uint16_t m_acme_port = 0;
    std::uint16_t m_management_port = 0;
    std::uint16_t m_dns_port = 0;
    std::uint16_t m_challtestsrv_port = 0;
    pid_t m_pebble = -1;
    pid_t m_challtestsrv = -1;
    std::unique_ptr<DnsStandin> m_resolver;
};

// A TCP port on 127.0.0.1 that was free a moment ago (for UDP too when `udp_too`).
std::uint16_t pick_free_port(bool udp_too = false);

// The address of `port` on 127.0.0.1.
sockaddr_in loopback(std::uint16_t port);

// Publishes or withdraws a TXT record at the challtestsrv whose management interface listens on
// 127.0.0.1:`management_port`; `name` without a final dot.
void challtestsrv_set_txt(std::uint16_t management_port, const std::string& name, const std::string& value);
void challtestsrv_clear_txt(std::uint16_t management_port, const std::string& name);

// Whether an ACME directory answers 200 at `url` over HTTPS checked against `root_file` alone.
bool directory_answers(const std::string& url, const std::filesystem::path& root_file);

// Holds `name` (a port, an address) for this test program until it ends, so that the test
// programs running beside it do not pick it too; false when one of them holds it.
bool reserve_test_name(const std::string& name);

// Starts `argv` with the current environment plus `extra_env`, its output into `log`.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                   const std::filesystem::path& log);
// Runs `argv` to its end; throws std::runtime_error when it fails.
void run_logged(const std::vector<std::string>& argv, const std::filesystem::path& log);
// Ends a process started with spawn_logged: SIGTERM, then SIGKILL after 5 s. Sets `pid` to -1.
void stop_process(pid_t& pid);
// Whether the process has ended (and reaps it).
bool process_exited(pid_t pid);

}  // namespace ombri::test
