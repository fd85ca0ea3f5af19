#include "cert/deploy.hpp"

#include <ctime>
#include <initializer_list>
#include <system_error>

#include <fmt/format.h>

#include "cert/folder_paths.hpp"
#include "common/domain_display.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "runtime/step_hook.hpp"
#include "storage/certificates.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;

StepHook<DeployReadStep> g_read_hook;

constexpr std::string_view k_leaf_file = "cert.pem";
constexpr std::string_view k_nginx_file = "nginx.conf.example";
constexpr std::string_view k_apache_file = "apache.conf.example";
constexpr std::string_view k_iis_steps_file = "IIS-部署步骤.txt";
constexpr std::string_view k_package_readme_file = "部署说明.txt";

constexpr std::string_view k_begin_certificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view k_end_certificate = "-----END CERTIFICATE-----";

std::string lines_text(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

std::string repeated(std::string_view piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

std::tm utc_fields(SystemTime t)
{
    const auto seconds = static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    return fields;
}

std::string utc_compact_date(SystemTime t)
{
    const std::tm f = utc_fields(t);
    return fmt::format("{:04}{:02}{:02}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday);
}

std::string utc_minutes(SystemTime t)
{
    const std::tm f = utc_fields(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                       f.tm_min);
}

// The whole file as text; a file that is not UTF-8 is refused like one that cannot be read.
Expected<std::string, std::string> read_text_file(const fs::path& path)
{
    auto bytes = platform::read_whole_file(path);
    if (!bytes)
        return unexpected(bytes.error().message());
    if (!utf8::is_valid(*bytes))
        return unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

std::string trimmed(std::string_view text)
{
    return std::string(utf8::trim_white_space(text));
}

// A path as a Python string literal that reads the same after a shell (sh, cmd, PowerShell) has
// passed the double-quoted -c argument on. The usual path is a raw literal, so that the
// backslashes of a Windows path stay readable; a path with a character that would end the literal
// or mean something to a shell (an apostrophe as in O'Brien, a quote, $, %, `, !) is written with
// each such character, and every backslash, as a \xHH escape, which no shell changes.
std::string python_path_literal(std::string_view path)
{
    const auto plain = [](unsigned char c) {
        return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(" /._-:~+,@=()").find(static_cast<char>(c)) != std::string_view::npos;
    };
    bool raw = !path.empty() && path.back() != '\\' && path.find("\\\\") == std::string_view::npos;
    for (const char c : path)
        raw = raw && (plain(static_cast<unsigned char>(c)) || c == '\\');
    if (raw)
        return fmt::format("r'{}'", path);
    std::string literal = "'";
    for (const char c : path) {
        if (plain(static_cast<unsigned char>(c))) {
            literal += c;
        } else {
            literal += "\\x";
            append_hex(literal, static_cast<unsigned char>(c));
        }
    }
    return literal + "'";
}

// A path as nginx reads a double-quoted argument, so that a blank, a semicolon or a brace in it
// stays part of the path: nginx takes \\ as a backslash and \" as a quote there (and \n, \t as
// control characters, so every backslash of a Windows path is doubled).
std::string nginx_quoted(std::string_view path)
{
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// A path as Apache reads a double-quoted argument: \" is a quote and \\ a backslash, any other
// backslash stays as it is (a Windows path reads as written); a backslash before a quote, a
// backslash or the closing quote is doubled.
std::string apache_quoted(std::string_view path)
{
    std::string quoted = "\"";
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        const char next = i + 1 < path.size() ? path[i + 1] : '"';
        if (c == '"' || (c == '\\' && (next == '"' || next == '\\')))
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// http.server has no TLS options of its own: the line wraps its socket in a server context that
// loads the two files. The full paths let it start in the folder it is to serve rather than in
// the certificate folder, whose key it would offer too.
std::string python_https_line(std::string_view python, std::string_view chain_path, std::string_view key_path)
{
    return fmt::format("· Python (http.server): {} -c \"import http.server, ssl; s = http.server.HTTPServer(('', 443), "
                       "http.server.SimpleHTTPRequestHandler); c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); "
                       "c.load_cert_chain({}, {}); s.socket = c.wrap_socket(s.socket, server_side=True); "
                       "s.serve_forever()\"",
                       python, python_path_literal(chain_path), python_path_literal(key_path));
}

}  // namespace

std::optional<fs::path> certificate_dir_of(const fs::path& certs_dir, const CertificateRecord& record)
{
    auto dir = cert_dir_for_domain(certs_dir, record.domain, acme_directory_of(record.directory));
    if (!dir)
        return std::nullopt;
    return std::move(*dir);
}

std::string build_usage_guide(std::string_view domain, std::string_view chain_path, std::string_view key_path,
                              std::string_view platform, std::string_view pfx_password, std::string_view lifetime,
                              GuideFiles files)
{
    const std::string heading_name = display_domain(domain);
    if (files == GuideFiles::missing) {
        return lines_text({
            fmt::format("证书文件（{}）：", heading_name),
            fmt::format("  证书链: {}", chain_path),
            fmt::format("  私钥: {}", key_path),
            "",
            "上述路径下没有证书文件，因此不给出服务配置示例：服务按这些路径引用将无法启动。"
            "请续期或重新申请该证书后再查看本指引。",
        });
    }
    std::string text = lines_text({
        fmt::format("证书文件（{}）：", heading_name),
        fmt::format("  证书链: {}", chain_path),
        fmt::format("  私钥: {}", key_path),
        "",
        "▎Nginx 配置示例",
        "",
        "server {",
        "    listen 443 ssl;",
        fmt::format("    server_name {};", domain),
        "",
        fmt::format("    ssl_certificate     {};", nginx_quoted(chain_path)),
        fmt::format("    ssl_certificate_key {};", nginx_quoted(key_path)),
        "",
        "    location / {",
        "        proxy_pass http://127.0.0.1:8080;",
        "    }",
        "}",
        "",
        "▎Apache 配置示例",
        "",
        "<VirtualHost *:443>",
        fmt::format("    ServerName {}", domain),
        "    SSLEngine on",
        fmt::format("    SSLCertificateFile {}", apache_quoted(chain_path)),
        fmt::format("    SSLCertificateKeyFile {}", apache_quoted(key_path)),
        "</VirtualHost>",
        "",
        "▎其他本地服务",
        "",
        fmt::format("· Node.js (https): 将 `cert` 指向 {}，`key` 指向 {}", chain_path, key_path),
        python_https_line(platform == "windows" ? "python" : "python3", chain_path, key_path),
        fmt::format("· IIS: 在 IIS 管理器 → 服务器证书 → 导入 cert.pfx（密码 {}），", pfx_password),
        "证书目录下有「证书说明.txt」可查看详细步骤",
        "· 任何需要 PEM 的服务：直接引用上述两个文件路径即可",
        "",
        lifetime.empty() ? std::string("注意：证书到期前自动续期，程序会直接更新上述文件，服务重启后生效。")
                         : fmt::format("注意：本证书有效期 {}，到期前自动续期，程序会直接更新上述文件，服务重启后生效。",
                                       lifetime),
    });
    if (platform == "windows") {
        text += lines_text({
            "",
            "提示：若 nginx/apache 以服务方式运行，更新证书后请执行 `nginx -s reload` 或重启服务。",
        });
    }
    return text;
}

std::string nginx_example_text(std::string_view domain)
{
    return lines_text({
        fmt::format("# nginx 配置示例（{}）", domain),
        "# 将证书目录拷贝到服务器后，按实际路径修改 ssl_certificate / ssl_certificate_key",
        "server {",
        "    listen 443 ssl;",
        fmt::format("    server_name {};", domain),
        "",
        fmt::format("    ssl_certificate     /etc/nginx/ssl/{}/fullchain.pem;", domain),
        fmt::format("    ssl_certificate_key /etc/nginx/ssl/{}/privkey.pem;", domain),
        "}",
    });
}

std::string apache_example_text(std::string_view domain)
{
    return lines_text({
        fmt::format("# Apache 配置示例（{}）", domain),
        "# 需要启用 mod_ssl；路径按实际部署位置修改",
        "<VirtualHost *:443>",
        fmt::format("    ServerName {}", domain),
        "    SSLEngine on",
        fmt::format("    SSLCertificateFile    /etc/ssl/{}/fullchain.pem", domain),
        fmt::format("    SSLCertificateKeyFile /etc/ssl/{}/privkey.pem", domain),
        "</VirtualHost>",
    });
}

std::string iis_steps_text(std::string_view domain, std::string_view pfx_password)
{
    return lines_text({
        fmt::format("IIS 部署步骤（{}）", display_domain(domain)),
        repeated("═", 26),
        "",
        "方式一：Ombri 一键部署（推荐）",
        "  1. 右键以管理员身份运行 Ombri；",
        "  2. 在证书详情页点击「IIS 一键部署」，选择目标站点并确认；",
        "  3. 应用会自动导入证书并绑定 https（443 端口）。",
        "",
        "方式二：手动部署",
        fmt::format("  1. 打开 IIS 管理器 → 服务器证书 → 导入 cert.pfx（密码：{}）；", pfx_password),
        fmt::format("  2. 选择目标站点 → 绑定 → 添加 https 类型绑定，端口 443，主机名 {}；", domain),
        "  3. 在「SSL 证书」下拉中选择刚导入的证书 → 确定；",
        fmt::format("  4. 浏览器访问 https://{} 验证。", display_domain(domain)),
        "",
        "说明：cert.pfx 仅用于 IIS；nginx / Apache 使用 fullchain.pem + privkey.pem。",
    });
}

std::string deploy_readme_text(std::string_view domain, std::string_view pfx_password, SystemTime now,
                               std::string_view lifetime)
{
    return lines_text({
        fmt::format("{} 证书部署包", display_domain(domain)),
        repeated("═", 40),
        fmt::format("生成时间：{}", utc_minutes(now)),
        "",
        "文件清单",
        "  fullchain.pem       完整证书链（nginx / Apache 等所有服务使用）",
        "  privkey.pem         私钥（请妥善保管，勿公开；Linux 建议权限 600）",
        "  cert.pem            仅叶子证书（个别服务需要）",
        fmt::format("  cert.pfx            IIS 导入用证书包（密码：{}）", pfx_password),
        "  nginx.conf.example  nginx 配置示例",
        "  apache.conf.example Apache 配置示例",
        "  IIS-部署步骤.txt     IIS 部署步骤",
        "",
        "部署方法",
        "  1. 将本目录拷贝到目标服务器（私钥建议通过 scp / 加密通道传输）；",
        "  2. 按服务器类型使用对应配置示例，把证书路径改为实际路径；",
        "  3. nginx 执行 nginx -s reload；Apache 执行 systemctl reload apache2；",
        "  4. Windows 服务器 + IIS：见「IIS-部署步骤.txt」，或在 Ombri 中一键部署。",
        "",
        lifetime.empty() ? std::string("注意：证书到期前须替换。续期后可重新导出部署包替换服务器上的文件；")
                         : fmt::format("注意：本证书有效期 {}。续期后可重新导出部署包替换服务器上的文件；", lifetime),
        "建议在服务器上同时配置到期监控，避免证书过期导致 HTTPS 中断。",
    });
}

std::string leaf_certificate_text(std::string_view chain_text)
{
    std::size_t start = chain_text.find(k_begin_certificate);
    if (start == std::string_view::npos)
        start = 0;
    std::size_t end = chain_text.find(k_end_certificate, start);
    end = end == std::string_view::npos ? chain_text.size() : end + k_end_certificate.size();
    return trimmed(chain_text.substr(start, end - start));
}

Expected<void, std::string> write_deploy_file(const fs::path& dir, std::string_view name, std::string_view content,
                                              platform::FileAccess access)
{
    if (auto written = platform::write_file_synced(dir / fs::u8path(name), content, access); !written)
        return unexpected(fmt::format("写入 {} 失败：{}", name, written.error().message()));
    return {};
}

std::function<void(DeployReadStep)> set_deploy_read_hook(std::function<void(DeployReadStep)> hook)
{
    return g_read_hook.set(std::move(hook));
}

Expected<DeployFiles, std::string> read_deploy_files(const fs::path& cert_dir)
{
    DeployFiles files;
    auto chain = read_text_file(cert_dir / k_fullchain_file);
    if (!chain)
        return unexpected("读取证书链文件失败：" + chain.error());
    files.chain = std::move(*chain);
    g_read_hook.reach(DeployReadStep::chain_read);
    auto key = read_text_file(cert_dir / k_privkey_file);
    if (!key)
        return unexpected("读取私钥文件失败：" + key.error());
    files.key = SecretBytes(std::string_view(*key));
    OPENSSL_cleanse(key->data(), key->size());
    // A missing or unreadable cert.pfx leaves the package without one; the PEM files serve
    // every server but IIS.
    const fs::path pfx = cert_dir / k_pfx_file;
    std::error_code ec;
    if (fs::is_regular_file(pfx, ec)) {
        if (auto bytes = platform::read_whole_file(pfx))
            files.pfx = std::move(*bytes);
    }
    return files;
}

Expected<fs::path, std::string> build_deploy_package(const fs::path& downloads_dir, std::string_view domain,
                                                     const DeployFiles& files, std::string_view pfx_password,
                                                     const WallClock& clock, AcmeDirectory directory,
                                                     std::string_view lifetime)
{
    // The package is named like the certificate directory (the same `*` rule, through the same
    // function), under the Downloads folder instead of `certs`; a folder name too long to take
    // the date after it is shortened so that it does.
    auto named = cert_dir_name_with(downloads_dir, domain, directory, "-deploy-" + utc_compact_date(clock()));
    if (!named)
        return unexpected("部署包目录名无效：" + named.error().message());
    fs::path dir = std::move(*named);
    std::error_code ec;
    // The package folder is the program's own name: a link put there would send every file,
    // the key among them, into another folder over the files it holds. (A link higher up, the
    // Downloads folder itself, is the user's choice.)
    if (std::error_code unseen; fs::is_symlink(fs::symlink_status(dir, unseen)))
        return unexpected("创建部署包目录失败：" + path_text(dir) + " 是符号链接，不是文件夹");
    fs::create_directories(dir, ec);
    if (ec)
        return unexpected("创建部署包目录失败：" + ec.message());

    using platform::FileAccess;
    if (auto w = write_deploy_file(dir, k_fullchain_file, trimmed(files.chain), FileAccess::default_access); !w)
        return unexpected(std::move(w).error());
    // The key keeps the protection it has in the certificate directory: the user alone.
    if (auto w = write_deploy_file(dir, k_privkey_file, utf8::trim_white_space(files.key.view()), FileAccess::owner_only);
        !w)
        return unexpected(std::move(w).error());
    if (auto w = write_deploy_file(dir, k_leaf_file, leaf_certificate_text(files.chain), FileAccess::default_access);
        !w)
        return unexpected(std::move(w).error());
    // So is cert.pfx, which holds the key too.
    if (files.pfx) {
        if (auto w = write_deploy_file(dir, k_pfx_file, *files.pfx, FileAccess::owner_only); !w)
            return unexpected(std::move(w).error());
    } else if (fs::remove(dir / k_pfx_file, ec); ec) {
        // One left by an earlier export of the day holds another certificate than the PEM files
        // beside it. The name goes, never what a link there points at.
        return unexpected(fmt::format("写入 {} 失败：{}", k_pfx_file, ec.message()));
    }

    const std::pair<std::string_view, std::string> texts[] = {
        {k_nginx_file, nginx_example_text(domain)},
        {k_apache_file, apache_example_text(domain)},
        {k_iis_steps_file, iis_steps_text(domain, pfx_password)},
        {k_package_readme_file, deploy_readme_text(domain, pfx_password, clock(), lifetime)},
    };
    for (const auto& [name, text] : texts) {
        if (auto w = write_deploy_file(dir, name, text, FileAccess::default_access); !w)
            return unexpected(std::move(w).error());
    }
    return dir;
}

}  // namespace ombri
