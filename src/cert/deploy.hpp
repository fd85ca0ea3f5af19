// Putting a certificate to use on a server: the usage guide that names its files with nginx,
// Apache, Node.js, Python and IIS examples, and the deployment package, a directory in the
// Downloads folder with copies of the files, configuration examples, IIS steps and a readme.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cert/files.hpp"
#include "common/expected.hpp"
#include "common/secret_bytes.hpp"
#include "common/time_format.hpp"
#include "platform/durable_file.hpp"

namespace ombri {

struct CertificateRecord;

// Where the program keeps a certificate row's files: the certificate directory of its domain
// and ACME directory. None when the domain makes no folder name. The stored paths of a
// row are not used for this: a restored row may carry the paths of another machine.
std::optional<std::filesystem::path> certificate_dir_of(const std::filesystem::path& certs_dir,
                                                        const CertificateRecord& record);

// Whether the files at a row's stored paths are there: a server pointed at a path that holds no
// file fails at its next start.
enum class GuideFiles { present, missing };

// The guide text (LF line ends, the last one included). The paths are printed as given, in the
// nginx and Apache lines quoted as each server reads a quoted argument (a data directory may
// hold a blank); the last two lines only for the platform "windows". With the files missing the
// server lines are left out and a line says why. Reads no file. `lifetime` (lifetime_text) names
// the certificate's own; left out when empty. The heading names the certificate as a person reads
// it (display_domain); the servers' lines keep `domain`, the form they match requests by.
std::string build_usage_guide(std::string_view domain, std::string_view chain_path, std::string_view key_path,
                              std::string_view platform, std::string_view pfx_password,
                              std::string_view lifetime = {}, GuideFiles files = GuideFiles::present);

// The texts of the package, each line ending with LF. `now` gives the readme's time (UTC). Their
// headings and prose name the certificate as a person reads it (display_domain); server
// configuration (server_name, ServerName, the IIS binding's host name, the paths) keeps `domain`.
std::string nginx_example_text(std::string_view domain);
std::string apache_example_text(std::string_view domain);
std::string iis_steps_text(std::string_view domain, std::string_view pfx_password);
std::string deploy_readme_text(std::string_view domain, std::string_view pfx_password, SystemTime now,
                               std::string_view lifetime = {});

// The first certificate of a chain text, from its begin marker to the end of the end marker
// after it (the start or the end of the text where a marker is missing), trimmed.
std::string leaf_certificate_text(std::string_view chain_text);

// Writes the file directly under its final name (created or truncated). The error is the text
// for the user: "写入 {name} 失败：{OS error}".
Expected<void, std::string> write_deploy_file(const std::filesystem::path& dir, std::string_view name,
                                              std::string_view content, platform::FileAccess access);

using WallClock = std::function<SystemTime()>;

// The files of a certificate that a package is made of, read together: the chain and the key
// (UTF-8 text), and cert.pfx when the folder has one it can read.
struct DeployFiles {
    std::string chain;
    SecretBytes key;
    std::optional<std::string> pfx;
};

// Reads fullchain.pem, privkey.pem and cert.pfx of `cert_dir`, reaching DeployReadStep::chain_read
// between the chain and the rest. A caller that must not mix two certificates' files holds the
// database lock meanwhile, under which a renewal puts its set in place. The error is the full
// message for the user: "读取证书链文件失败：…" or "读取私钥文件失败：…".
Expected<DeployFiles, std::string> read_deploy_files(const std::filesystem::path& cert_dir);

// The moment between the reads of read_deploy_files, where a test lets a renewal try to come
// between them. Returns the hook it replaces; an empty hook does nothing.
enum class DeployReadStep { chain_read };
std::function<void(DeployReadStep)> set_deploy_read_hook(std::function<void(DeployReadStep)> hook);

// Writes the package of a certificate into `downloads_dir` from its files and gives the package
// directory. The directory is named as the certificate's folder is (so a staging package
// carries "@staging" and never mixes with the production one of the same domain), followed by
// "-deploy-" and the UTC date of one reading of `clock`; the readme takes its time from another.
// A folder name too long to take those 16 bytes after it within a file name's 255 is shortened
// first (see cert_dir_name_with). The error is the full message for the user.
Expected<std::filesystem::path, std::string> build_deploy_package(const std::filesystem::path& downloads_dir,
                                                                  std::string_view domain, const DeployFiles& files,
                                                                  std::string_view pfx_password,
                                                                  const WallClock& clock,
                                                                  AcmeDirectory directory = AcmeDirectory::production,
                                                                  std::string_view lifetime = {});

}  // namespace ombri
