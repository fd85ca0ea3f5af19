#include "support/pebble.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "support/spawn_args.hpp"

namespace ombri::test {
namespace {

using namespace std::chrono_literals;

class Socket {
public:
    // The descriptor is negative when `socket()` failed; every caller checks it before use.
    explicit Socket(int type) : m_fd(::socket(AF_INET, type, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The probe socket is closed on return, so true only means the port was free at that instant.
bool can_bind(int type, std::uint16_t port)
{
    Socket socket(type);
    auto address = loopback(port);
    return socket.fd() >= 0 && ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Test programs run side by side pick from one range: a port that one of them has picked but not
// yet bound looks free to the others.
bool reserve_port(std::uint16_t port)
{
    return reserve_test_name(std::to_string(port));
}

// A successful loopback TCP connect is the readiness probe for the servers.
bool accepts_connections(std::uint16_t port)
{
    Socket socket(SOCK_STREAM);
    auto address = loopback(port);
    return socket.fd() >= 0 && ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// Random ports are tried from 10000 up to just below the first ephemeral port (the first number in
// the /proc file, 32768 when unreadable): with "32768 60999" the range is 10000..32767. Each
// candidate must bind for TCP, and for UDP when `udp_too` is set, and must win the cross-process
// reservation. The fallback lets the kernel assign a port by binding to 0 and reading it back;
// those ports are not reserved. It throws after all attempts fail.
std::uint16_t pick_free_port(bool udp_too)
{
    // Below the range the system takes the local ports of outgoing connections from: a port
    // from that range can be taken by any connection of a test running beside this one between
    // this pick and its bind.
    static std::mutex mutex;
    // The shared generator is seeded from the pid mixed with the clock so that programs started
    // together try different sequences; the mutex guards it across threads.
    static std::minstd_rand random(static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
                                   static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    int lowest_ephemeral = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
        range >> lowest_ephemeral;
    constexpr int k_first = 10000;
    // When the ephemeral range starts at 11000 or lower, the random pick is skipped and only the
    // kernel-assigned fallback is used.
    if (lowest_ephemeral > k_first + 1000) {
        std::lock_guard lock(mutex);
        std::uniform_int_distribution<int> pick(k_first, lowest_ephemeral - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            if (can_bind(SOCK_STREAM, port) && (!udp_too || can_bind(SOCK_DGRAM, port)) && reserve_port(port))
                return port;
        }
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        Socket socket(SOCK_STREAM);
        auto address = loopback(0);
        socklen_t length = sizeof address;
        if (socket.fd() < 0 || ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            continue;
        std::uint16_t port = ntohs(address.sin_port);
        if (!udp_too || can_bind(SOCK_DGRAM, port))
            return port;
    }
    throw std::runtime_error("no free port on 127.0.0.1");
}

Pebble::Pebble(PebbleOptions options) : m_options(options)
{
    const auto& dir = m_dir.path();
    // An `http_port` of 0 means "pick one"; the other ports are always picked, and the DNS port
    // must also be free for UDP.
    if (m_options.http_port == 0)
        m_options.http_port = pick_free_port();
    m_acme_port = pick_free_port();
    m_management_port = pick_free_port();
    m_dns_port = pick_free_port(true);
    m_challtestsrv_port = pick_free_port();
    std::uint16_t tls_port = pick_free_port();

    // A throwaway root and a certificate for 127.0.0.1 and localhost, for Pebble's own HTTPS.
    m_https_root = dir / "https-root.pem";
    const auto openssl_log = dir / "openssl.log";
    // A self-signed P-256 CA valid for two days; `run_logged` throws if openssl fails.
    run_logged({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", (dir / "https-root.key").string(), "-out", m_https_root.string(), "-days", "2", "-subj",
         "/CN=Ombri test HTTPS root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        openssl_log);
    // Each openssl call truncates openssl.log, so after a failure the log holds only the failing
    // call's output.
    run_logged({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (dir / "https.key").string(), "-out", (dir / "https.csr").string(), "-subj", "/CN=localhost"},
        openssl_log);
    write_file(dir / "https.ext",
               "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run_logged({"/usr/bin/openssl", "x509", "-req", "-in", (dir / "https.csr").string(), "-CA", m_https_root.string(),
         "-CAkey", (dir / "https-root.key").string(), "-CAcreateserial", "-out", (dir / "https.pem").string(),
         "-days", "2", "-extfile", (dir / "https.ext").string()},
        openssl_log);

    json::Json config = json::Json::object();
    config["pebble"] = json::Json::object();
    auto& pebble = config["pebble"];
    pebble["listenAddress"] = "127.0.0.1:" + std::to_string(m_acme_port);
    pebble["managementListenAddress"] = "127.0.0.1:" + std::to_string(m_management_port);
    pebble["certificate"] = (dir / "https.pem").string();
    pebble["privateKey"] = (dir / "https.key").string();
    pebble["httpPort"] = m_options.http_port;
    pebble["tlsPort"] = tls_port;
    pebble["ocspResponderURL"] = "";
    pebble["externalAccountBindingRequired"] = false;
    write_file(dir / "pebble.json", json::dump(config));

    // Before the processes, which a failure here would leave running.
    if (m_options.truncating_resolver)
        m_resolver = std::make_unique<DnsStandin>(m_dns_port);
    // Only the management, DNS-01 and default IPv4 options get addresses; the other challenge
    // listeners are given empty strings.
    m_challtestsrv = spawn_logged({"/usr/bin/pebble-challtestsrv", "-management",
                            "127.0.0.1:" + std::to_string(m_challtestsrv_port), "-dns01",
                            "127.0.0.1:" + std::to_string(m_dns_port), "-http01", "", "-https01", "", "-tlsalpn01",
                            "", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
                           {}, dir / "challtestsrv.log");
    std::vector<std::string> pebble_args{"/usr/bin/pebble", "-config", (dir / "pebble.json").string(), "-dnsserver",
                                         dns_address()};
    if (m_options.strict)
        pebble_args.emplace_back("-strict");
    // Pebble's environment settings: no validation sleep, plus the chosen percentages for
    // authorization reuse and nonce rejection.
    std::vector<std::string> pebble_env{"PEBBLE_VA_NOSLEEP=1",
                                        "PEBBLE_AUTHZREUSE=" + std::to_string(m_options.authz_reuse_percent),
                                        "PEBBLE_WFE_NONCEREJECT=" + std::to_string(m_options.nonce_reject_percent)};
    if (m_options.always_valid)
        pebble_env.emplace_back("PEBBLE_VA_ALWAYS_VALID=1");
    m_pebble = spawn_logged(pebble_args, pebble_env, dir / "pebble.log");
    // The destructor does not run when a constructor throws, so both children are stopped here.
    try {
        wait_until_ready();
    } catch (...) {
        stop_process(m_pebble);
        stop_process(m_challtestsrv);
        throw;
    }
}

Pebble::~Pebble()
{
    stop_process(m_pebble);
    stop_process(m_challtestsrv);
}

void Pebble::wait_until_ready()
{
    // Polls every 100 ms for up to 30 s. Ready means both ports accept TCP and the directory
    // returns 200 over HTTPS trusting only the throwaway root.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
        if (process_exited(m_pebble) || process_exited(m_challtestsrv)) {
            m_pebble = m_challtestsrv = -1;
            throw std::runtime_error("pebble or challtestsrv ended at start: " + logs());
        }
        if (accepts_connections(m_challtestsrv_port) && accepts_connections(m_management_port)) {
            if (directory_answers(directory_url(), m_https_root))
                return;
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("pebble did not answer in time: " + logs());
        std::this_thread::sleep_for(100ms);
    }
}

std::string Pebble::directory_url() const
{
    return "https://127.0.0.1:" + std::to_string(m_acme_port) + "/dir";
}

std::string Pebble::dns_address() const
{
    return m_resolver ? m_resolver->address() : "127.0.0.1:" + std::to_string(m_dns_port);
}

// Fetches the root from the management port, verified only against the throwaway root; throws
// unless the status is 200.
std::string Pebble::issuing_root_pem() const
{
    http::Request request;
    request.url = "https://127.0.0.1:" + std::to_string(m_management_port) + "/roots/0";
    request.extra_ca_file = m_https_root.string();
    request.system_roots = false;
    auto response = http::send(request);
    if (!response || response->status != 200)
        throw std::runtime_error("cannot fetch pebble's root: " + (response ? response->body : response.error()));
    return response->body;
}

void Pebble::set_txt(const std::string& name, const std::string& value) const
{
    challtestsrv_set_txt(m_challtestsrv_port, name, value);
}

void Pebble::clear_txt(const std::string& name) const
{
    challtestsrv_clear_txt(m_challtestsrv_port, name);
}

std::string Pebble::logs() const
{
    return "pebble: " + read_file(m_dir.path() / "pebble.log") +
           "\nchalltestsrv: " + read_file(m_dir.path() / "challtestsrv.log");
}

std::string Pebble::pebble_log() const
{
    return read_file(m_dir.path() / "pebble.log");
}

// Counts non-overlapping occurrences of the marker in pebble.log, one per logged handler call.
std::size_t Pebble::request_count() const
{
    const std::string log = pebble_log();
    const std::string_view marker = "-> calling handler()";
    std::size_t count = 0;
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + marker.size()))
        ++count;
    return count;
}

// Returns false only when another holder has the file locked; failing to open the file returns
// true, unreserved. Because flock locks belong to each open, a second call for the same name in
// the same process also returns false.
bool reserve_test_name(const std::string& name)
{
    // A lock on a file of that name, held until the picking process ends, keeps the others off
    // it. Where no such file can be had, the pick goes on unreserved.
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec) / "ombri-test-ports";
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 01777);
    const auto file = dir / name;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Left open on purpose: the lock goes with the process.
    return true;
}

// In the child, stdout goes to `log` (truncated), stderr joins it and stdin reads /dev/null.
// `argv[0]` must be a path, because `posix_spawn` does no PATH search. Throws when spawning fails.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const std::filesystem::path& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> env_text = environment_with(extra_env);
    const std::vector<char*> env = spawn_list(env_text);
    std::vector<std::string> args(argv);
    const std::vector<char*> arg_ptrs = spawn_list(args);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Waits for the child and throws unless it exited with status 0; the message reads `argv[1]`, so
// `argv` needs at least two entries.
void run_logged(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    pid_t pid = spawn_logged(argv, {}, log);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + read_file(log));
}

// Sends SIGTERM and polls for up to 5 s (50 × 100 ms), then sends SIGKILL and waits. Resetting
// `pid` to -1 makes repeat calls do nothing.
void stop_process(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

bool process_exited(pid_t pid)
{
    int status = 0;
    // A non-blocking wait that reaps the child once it has exited.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

namespace {

void post_challtestsrv(std::uint16_t management_port, const std::string& path, const std::string& body)
{
    http::Request request;
    request.method = http::Method::Post;
    request.url = "http://127.0.0.1:" + std::to_string(management_port) + path;
    request.headers = {{"content-type", "application/json"}};
    request.body = body;
    auto response = http::send(request);
    // Throws unless the response status is 200.
    if (!response || response->status != 200)
        throw std::runtime_error("challtestsrv " + path + " failed: " + (response ? response->body : response.error()));
}

}  // namespace

void challtestsrv_set_txt(std::uint16_t management_port, const std::string& name, const std::string& value)
{
    json::Json body = json::Json::object();
    // The host is sent fully qualified: "a.test" becomes "a.test.".
    body["host"] = name + ".";
    body["value"] = value;
    post_challtestsrv(management_port, "/set-txt", json::dump(body));
}

void challtestsrv_clear_txt(std::uint16_t management_port, const std::string& name)
{
    json::Json body = json::Json::object();
    body["host"] = name + ".";
    post_challtestsrv(management_port, "/clear-txt", json::dump(body));
}

bool directory_answers(const std::string& url, const std::filesystem::path& root_file)
{
    http::Request request;
    request.url = url;
    request.extra_ca_file = root_file.string();
    request.system_roots = false;
    // The 5 s timeout caps each readiness probe.
    request.timeout = 5s;
    auto response = http::send(request);
    return response && response->status == 200;
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    // Port and address are stored in network byte order.
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace ombri::test
