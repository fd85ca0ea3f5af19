// The package's nginx and Apache examples, with only the paths and the port changed, make
// Debian's nginx and apache2 serve HTTPS with the package's files, and the usage guide's Python
// line, with only its port changed, makes python3 serve them: each server runs as an ordinary
// user on a free port of 127.0.0.1 in a temporary directory, and a TLS client that trusts only
// the test root checks the certificate and chain it is given.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cert/deploy.hpp"
#include "common/openssl_owner.hpp"
#include "support/pebble.hpp"
#include "support/spawn_args.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::spawn_list;
using test::write_file;

constexpr const char* k_domain = "www.deploy.test";
constexpr uid_t k_nobody = 65534;

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Gives a tree to the unprivileged user the servers run as, when the tests run as root.
void hand_over(const fs::path& root)
{
    if (::geteuid() != 0)
        return;
    ASSERT_EQ(::chown(root.c_str(), k_nobody, k_nobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), k_nobody, k_nobody), 0) << entry.path();
}

int connect_loopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// A server in a process group of its own, as the unprivileged user when the tests run as
// root; killed with its workers when the object goes.
class ServerProcess {
public:
    ServerProcess(std::vector<std::string> argv, const fs::path& log)
    {
        const std::vector<char*> args = spawn_list(argv);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            if (::geteuid() == 0 && (::setgid(k_nobody) != 0 || ::setuid(k_nobody) != 0))
                ::_exit(126);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (m_pid > 0)
            ::setpgid(m_pid, m_pid);
    }
    ~ServerProcess()
    {
        if (m_pid <= 0)
            return;
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Until the port takes connections; false when the server ends first.
    bool wait_until_listening(std::uint16_t port)
    {
        for (int attempt = 0; attempt < 600; ++attempt) {
            if (const int fd = connect_loopback(port); fd >= 0) {
                ::close(fd);
                return true;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            ::usleep(50'000);
        }
        return false;
    }

private:
    pid_t m_pid = -1;
};

struct TlsAnswer {
    std::string error;
    std::string peer_der;
    int chain_length = 0;
    std::string response;
};

TlsAnswer failed(std::string why)
{
    TlsAnswer answer;
    answer.error = std::move(why);
    return answer;
}

TlsAnswer https_get(std::uint16_t port, const std::string& root_pem)
{
    TlsAnswer answer;
    OpenSslOwner<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_client_method()));
    OpenSslOwner<BIO, BIO_free> bio(BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size())));
    OpenSslOwner<X509, X509_free> root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!ctx || !root || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root.get()) != 1)
        return failed("client set-up failed");
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    const int fd = connect_loopback(port);
    if (fd < 0)
        return failed("cannot connect");
    OpenSslOwner<SSL, SSL_free> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), k_domain);
    SSL_set1_host(ssl.get(), k_domain);
    if (SSL_connect(ssl.get()) != 1) {
        answer.error = std::string("handshake failed: ") +
                       X509_verify_cert_error_string(SSL_get_verify_result(ssl.get()));
        ::close(fd);
        return answer;
    }
    OpenSslOwner<X509, X509_free> peer(SSL_get1_peer_certificate(ssl.get()));
    if (peer) {
        const int length = i2d_X509(peer.get(), nullptr);
        answer.peer_der.resize(static_cast<std::size_t>(length));
        auto* out = reinterpret_cast<unsigned char*>(answer.peer_der.data());
        i2d_X509(peer.get(), &out);
    }
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get()))
        answer.chain_length = sk_X509_num(chain);

    const std::string request = std::string("GET / HTTP/1.0\r\nHost: ") + k_domain + "\r\n\r\n";
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buffer[4096];
    for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;)
        answer.response.append(buffer, static_cast<std::size_t>(n));
    SSL_shutdown(ssl.get());
    ::close(fd);
    return answer;
}

struct DeployServersTest : ::testing::Test {
    test::TempDir temp;
    fs::path root = temp / "servers";
    fs::path package;
    test::TestChain chain = test::make_test_chain(3, test::TestKeyType::rsa2048, k_domain);
    std::uint16_t port = test::pick_free_port();

    void SetUp() override
    {
        const fs::path cert_dir = root / "certs" / k_domain;
        fs::create_directories(cert_dir);
        fs::create_directories(root / "run");
        write_file(cert_dir / "fullchain.pem", chain.chain_pem);
        write_file(cert_dir / "privkey.pem", chain.leaf_key_pem);
        auto files = read_deploy_files(cert_dir);
        ASSERT_TRUE(files.has_value()) << files.error();
        auto built = build_deploy_package(root / "Downloads", k_domain, *files, "804791", system_now);
        ASSERT_TRUE(built.has_value()) << built.error();
        package = *built;
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    std::string root_pem() const
    {
        const std::size_t last = chain.chain_pem.rfind("-----BEGIN CERTIFICATE-----");
        return chain.chain_pem.substr(last);
    }

    void expect_served(ServerProcess& server, const fs::path& log, std::string_view status_line = "HTTP/1.1 ")
    {
        ASSERT_TRUE(server.wait_until_listening(port)) << read_file(log);
        const TlsAnswer answer = https_get(port, root_pem());
        ASSERT_EQ(answer.error, "") << read_file(log);
        EXPECT_EQ(answer.peer_der, chain.certs_der[0]);
        // Only the root is trusted, so the handshake passed with the intermediate from the
        // package's fullchain.pem.
        EXPECT_EQ(answer.chain_length, 3);
        EXPECT_TRUE(answer.response.starts_with(status_line)) << answer.response;
    }

    // nginx serving `server` (a server block listening on 443) on the test's port.
    void expect_nginx_serves(std::string server)
    {
        ASSERT_TRUE(fs::exists("/usr/sbin/nginx")) << "Debian's nginx is needed (scripts/setup installs it)";
        server = replace_all(server, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;");
        const std::string dir = root.string();
        write_file(root / "nginx.conf",
                   "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                       "/nginx-error.log info;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                       "  client_body_temp_path " + dir + "/run/body;\n  proxy_temp_path " + dir + "/run/proxy;\n"
                       "  fastcgi_temp_path " + dir + "/run/fastcgi;\n  uwsgi_temp_path " + dir + "/run/uwsgi;\n"
                       "  scgi_temp_path " + dir + "/run/scgi;\n" + server + "}\n");
        hand_over(root);

        const fs::path log = root / "nginx-error.log";
        ServerProcess nginx({"/usr/sbin/nginx", "-p", dir, "-e", log.string(), "-c", (root / "nginx.conf").string()},
                            log);
        expect_served(nginx, log);
    }

    // apache2 serving `site` (a virtual host of *:443) on the test's port.
    void expect_apache_serves(std::string site)
    {
        ASSERT_TRUE(fs::exists("/usr/sbin/apache2")) << "Debian's apache2 is needed (scripts/setup installs it)";
        site = replace_all(site, "<VirtualHost *:443>", "<VirtualHost 127.0.0.1:" + std::to_string(port) + ">");
        const std::string dir = root.string();
        std::string modules;
        for (const char* module : {"mpm_event", "authz_core", "socache_shmcb", "ssl"})
            modules += std::string("LoadModule ") + module + "_module /usr/lib/apache2/modules/mod_" + module + ".so\n";
        write_file(root / "apache2.conf",
                   "ServerRoot " + dir + "\nServerName localhost\nListen 127.0.0.1:" + std::to_string(port) +
                       "\nPidFile " + dir + "/apache2.pid\nErrorLog " + dir + "/apache2-error.log\nDefaultRuntimeDir " +
                       dir + "/run\nMutex file:" + dir + "/run default\n" + modules + site);
        hand_over(root);

        const fs::path log = root / "apache2-error.log";
        ServerProcess apache({"/usr/sbin/apache2", "-d", dir, "-f", (root / "apache2.conf").string(), "-DFOREGROUND"},
                             log);
        expect_served(apache, log);
    }

    // The guide's lines from `first` to `last` (both included) for the certificate folder
    // `cert_dir`, which gets the test's files; the nginx block without its proxy, which the
    // test has no upstream for.
    std::string guide_lines(const fs::path& cert_dir, std::string_view first, std::string_view last)
    {
        fs::create_directories(cert_dir);
        write_file(cert_dir / "fullchain.pem", chain.chain_pem);
        write_file(cert_dir / "privkey.pem", chain.leaf_key_pem);
        const std::string guide = build_usage_guide(k_domain, (cert_dir / "fullchain.pem").string(),
                                                    (cert_dir / "privkey.pem").string(), "linux", "804791");
        const std::size_t from = guide.find(std::string(first) + "\n");
        const std::size_t to = guide.find("\n" + std::string(last) + "\n", from);
        EXPECT_NE(from, std::string::npos) << guide;
        EXPECT_NE(to, std::string::npos) << guide;
        if (from == std::string::npos || to == std::string::npos)
            return {};
        const std::string lines = guide.substr(from, to + last.size() + 2 - from);
        return replace_all(lines, "        proxy_pass http://127.0.0.1:8080;\n", "        return 204;\n");
    }
};

// Folders the guide's server lines must name as the servers read them: a data directory with a
// blank, and one with an apostrophe, a quote, a semicolon, braces and a backslash too.
const char* const k_guide_folders[] = {"Ombri data", "O'Brien \"x\"; {a} b\\c"};

TEST_F(DeployServersTest, NginxServesTheExample)
{
    std::string server = read_file(package / "nginx.conf.example");
    expect_nginx_serves(replace_all(server, std::string("/etc/nginx/ssl/") + k_domain + "/", package.string() + "/"));
}

TEST_F(DeployServersTest, NginxServesTheGuideLinesFromAnyFolder)
{
    for (const char* folder : k_guide_folders) {
        SCOPED_TRACE(folder);
        port = test::pick_free_port();
        expect_nginx_serves(guide_lines(root / folder / "certs" / k_domain, "server {", "}"));
    }
}

TEST_F(DeployServersTest, ApacheServesTheExample)
{
    std::string site = read_file(package / "apache.conf.example");
    expect_apache_serves(replace_all(site, std::string("/etc/ssl/") + k_domain + "/", package.string() + "/"));
}

TEST_F(DeployServersTest, ApacheServesTheGuideLinesFromAnyFolder)
{
    for (const char* folder : k_guide_folders) {
        SCOPED_TRACE(folder);
        port = test::pick_free_port();
        expect_apache_serves(guide_lines(root / folder / "certs" / k_domain, "<VirtualHost *:443>", "</VirtualHost>"));
    }
}

// The line serves as it stands when pasted into a shell, wherever the certificate folder lies:
// also under a name with an apostrophe, quotes or characters that a shell reads.
TEST_F(DeployServersTest, PythonServesTheGuideLine)
{
    // It serves the folder it starts in: one that is not the certificate folder.
    const fs::path site = root / "site";
    fs::create_directories(site);
    write_file(site / "index.html", "<p>served</p>\n");
    const fs::path issued = root / "certs" / k_domain;
    const std::string folders[] = {
        issued.string(),
        (root / "O'Brien \"$HOME\" `id` %PATH% !1 a\\b" / k_domain).string(),
    };
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        const fs::path cert_dir = folder;
        if (cert_dir != issued) {
            fs::create_directories(cert_dir);
            for (const char* name : {"fullchain.pem", "privkey.pem"})
                fs::copy_file(issued / name, cert_dir / name, fs::copy_options::overwrite_existing);
        }
        const std::string guide = build_usage_guide(k_domain, (cert_dir / "fullchain.pem").string(),
                                                    (cert_dir / "privkey.pem").string(), "linux", "804791");
        constexpr std::string_view label = "· Python (http.server): ";
        const std::size_t at = guide.find(label);
        ASSERT_NE(at, std::string::npos) << guide;
        const std::size_t from = at + label.size();
        std::string line = guide.substr(from, guide.find('\n', from) - from);
        const std::string any_address_443 = "('', 443)";
        ASSERT_NE(line.find(any_address_443), std::string::npos) << line;
        port = test::pick_free_port();
        line = replace_all(line, any_address_443, "('127.0.0.1', " + std::to_string(port) + ")");
        hand_over(root);

        const fs::path log = root / "python.log";
        ServerProcess python({"/bin/sh", "-c", "cd '" + site.string() + "' && exec " + line}, log);
        expect_served(python, log, "HTTP/1.0 200 ");
        EXPECT_NE(https_get(port, root_pem()).response.find("<p>served</p>"), std::string::npos);
    }
}

}  // namespace
}  // namespace ombri
