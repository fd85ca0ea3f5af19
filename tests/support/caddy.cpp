/*
 * Launches a private ACME authority for tests. The constructor picks a loopback address whose
 * ports 53 and 80 are free, plus free ports for the ACME server and for challtestsrv's management
 * API. It writes a resolv.conf naming that address and a Caddy JSON config into the temporary
 * folder. It then starts the relay, challtestsrv and Caddy, in that order, and waits until they
 * answer. TXT records go through challtestsrv's management port, and forget_accounts restarts
 * Caddy without its ACME database. The two child processes are stopped by the destructor, or by
 * the constructor itself when start-up fails.
 */
#include "support/caddy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/pebble.hpp"

namespace ombri::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t k_dns_port = 53;
constexpr std::uint16_t k_http_port = 80;

sockaddr_in address_of(const std::string& ip, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
}

bool can_bind(const std::string& ip, int type, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    auto address = address_of(ip, port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

bool accepts_connections(const std::string& ip, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    auto address = address_of(ip, port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A loopback address of its own for this launcher, whose ports 53 and 80 are free: the well-known
// ports that Caddy's validations use cannot be chosen, the address can.
std::string pick_loopback_address()
{
    std::minstd_rand random(static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
                            static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> second(64, 250);
    std::uniform_int_distribution<int> third(0, 255);
    std::uniform_int_distribution<int> fourth(1, 254);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::string ip = "127." + std::to_string(second(random)) + "." + std::to_string(third(random)) + "." +
                               std::to_string(fourth(random));
        // An address is taken only when TCP 80 and both TCP and UDP 53 bind on it at this moment
        // and its name can be reserved. The probe sockets are closed again, so the check holds no
        // port.
        if (can_bind(ip, SOCK_STREAM, k_http_port) && can_bind(ip, SOCK_STREAM, k_dns_port) &&
            can_bind(ip, SOCK_DGRAM, k_dns_port) && reserve_test_name("address-" + ip))
            return ip;
    }
    throw std::runtime_error("no free loopback address for caddy");
}

}  // namespace

Caddy::Caddy(CaddyOptions options) : m_options(options)
{
    const auto& dir = m_dir.path();
    // When the test names no responder, a free port is picked so the relay still has a target.
    if (m_options.http_port == 0)
        m_options.http_port = pick_free_port();
    m_address = pick_loopback_address();
    m_acme_port = pick_free_port();
    m_challtestsrv_port = pick_free_port();
    // Caddy's own plain HTTP port, set to a free port so that Caddy does not try to bind port 80
    // itself.
    const std::uint16_t plain_port = pick_free_port();
    m_root_file = dir / "storage" / "pki" / "authorities" / "local" / "root.crt";

    // Two tries of two seconds each bound how long a validation's lookup waits on challtestsrv.
    write_file(dir / "resolv.conf", "nameserver " + m_address + "\noptions timeout:2 attempts:2\n");
    // Caddy serves the ACME server over HTTPS for 127.0.0.1 with a certificate of its local CA,
    // never installs that CA anywhere, and has no admin endpoint.
    json::Json route = {{"match", json::Json::array({{{"host", json::Json::array({"127.0.0.1"})}}})},
                        {"handle", json::Json::array({{{"handler", "acme_server"}}})}};
    json::Json server = {{"listen", json::Json::array({"127.0.0.1:" + std::to_string(m_acme_port)})},
                         {"routes", json::Json::array({route})},
                         {"automatic_https", {{"disable_redirects", true}}}};
    json::Json config = {
        {"admin", {{"disabled", true}}},
        {"storage", {{"module", "file_system"}, {"root", (dir / "storage").string()}}},
        {"apps",
         {{"http",
           {{"http_port", plain_port},
            {"https_port", m_acme_port},
            {"servers", {{"acme", server}}}}},
          {"tls",
           {{"automation",
             {{"policies", json::Json::array({{{"subjects", json::Json::array({"127.0.0.1"})},
                                                {"issuers", json::Json::array({{{"module", "internal"}}})}}})}}}}},
          {"pki", {{"certificate_authorities", {{"local", {{"install_trust", false}}}}}}}}},
    };
    write_file(dir / "caddy.json", json::dump(config));

    m_relay = std::make_unique<TcpProxy>(m_options.http_port, address_of(m_address, k_http_port));
    // The empty addresses leave challtestsrv's HTTP-01, HTTPS-01 and TLS-ALPN-01 servers off, so
    // it runs only the DNS server on the picked address. -defaultIPv4 answers every A query with
    // that same address, which is where the relay listens on port 80.
    m_challtestsrv = spawn_logged({"/usr/bin/pebble-challtestsrv", "-management",
                                   "127.0.0.1:" + std::to_string(m_challtestsrv_port), "-dns01",
                                   m_address + ":" + std::to_string(k_dns_port), "-http01", "", "-https01", "",
                                   "-tlsalpn01", "", "-defaultIPv4", m_address, "-defaultIPv6", ""},
                                  {}, dir / "challtestsrv.log");
    // A constructor that throws runs no destructor, so the children started so far are stopped
    // here. Members already built, such as m_relay and m_dir, are destroyed as the exception
    // leaves.
    try {
        start_caddy();
    } catch (...) {
        stop_process(m_caddy);
        stop_process(m_challtestsrv);
        throw;
    }
}

Caddy::~Caddy()
{
    stop_process(m_caddy);
    stop_process(m_challtestsrv);
}

void Caddy::start_caddy()
{
    const auto& dir = m_dir.path();
    // The resolv.conf is mounted over the system's in a mount namespace of Caddy's own, which
    // ends with it.
    m_caddy = spawn_logged({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                            "mount --bind \"$0\" /etc/resolv.conf && exec /usr/bin/caddy run --config \"$1\"",
                            (dir / "resolv.conf").string(), (dir / "caddy.json").string()},
                           {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                            "XDG_CONFIG_HOME=" + (dir / "config").string()},
                           dir / "caddy.log");
    wait_until_ready();
}

void Caddy::wait_until_ready()
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
        // A child that ends before it is ready fails the start with both logs. Its pid is cleared
        // first.
        if (process_exited(m_caddy) || process_exited(m_challtestsrv)) {
            m_caddy = m_challtestsrv = -1;
            throw std::runtime_error("caddy or challtestsrv ended at start: " + logs());
        }
        // Ready means three things: challtestsrv's management port accepts connections, Caddy has
        // written its local root, and the directory answers over HTTPS when checked against that
        // root. With a 30 s deadline and 100 ms sleeps, this is about 300 tries.
        if (accepts_connections("127.0.0.1", m_challtestsrv_port) && std::filesystem::exists(m_root_file) &&
            directory_answers(directory_url(), m_root_file))
            return;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("caddy did not answer in time: " + logs());
        std::this_thread::sleep_for(100ms);
    }
}

void Caddy::forget_accounts()
{
    stop_process(m_caddy);
    // The removed folder sits under XDG_DATA_HOME. The CA lives under the storage root and is
    // kept, so the restarted authority has the same root, and its ports come from the unchanged
    // members.
    std::filesystem::remove_all(m_dir.path() / "data" / "caddy" / "acme_server");
    start_caddy();
}

std::string Caddy::directory_url() const
{
    return "https://127.0.0.1:" + std::to_string(m_acme_port) + "/acme/local/directory";
}

std::string Caddy::dns_address() const
{
    return m_address + ":" + std::to_string(k_dns_port);
}

void Caddy::set_txt(const std::string& name, const std::string& value) const
{
    challtestsrv_set_txt(m_challtestsrv_port, name, value);
}

void Caddy::clear_txt(const std::string& name) const
{
    challtestsrv_clear_txt(m_challtestsrv_port, name);
}

std::string Caddy::logs() const
{
    return "caddy: " + read_file(m_dir.path() / "caddy.log") +
           "\nchalltestsrv: " + read_file(m_dir.path() / "challtestsrv.log");
}

}  // namespace ombri::test
