// The commands that help put a certificate to use: the usage guide and the deployment package.
#pragma once

#include "layer/application.hpp"

#include <cstdint>
#include <string>

#include "cert/deploy.hpp"
#include "error/backend_error.hpp"
#include "platform/desktop_shell.hpp"
#include "storage/certificates.hpp"

namespace ombri {

class AppState;

// The row with that id and the password of its cert.pfx, read under one hold of the database
// lock: ERR_DB from the store, or ERR_DB "证书不存在".
struct CertificateWithPassword {
    CertificateRecord record;
    std::string pfx_password;
};
Result<CertificateWithPassword> read_certificate_for_deploy(AppState& state, std::int64_t id);
// The same, for a command that reads the certificate's files: a change of the folder that an
// earlier run left unfinished is finished or undone first, and while it cannot be the command is
// refused with that error (ERR_CERT_WRITE "证书文件的上次更新尚未完成").
Result<CertificateWithPassword> read_certificate_files_for_deploy(AppState& state, std::int64_t id);

// Names the stored paths of the row; never looks at the files.
Result<std::string> get_usage_guide(AppState& state, std::int64_t id);

// Writes the package of the row's own certificate directory into the Downloads folder that the
// shell reports and gives the package directory as text.
Result<std::string> export_deploy_package(AppState& state, platform::DesktopShell& shell, std::int64_t id,
                                          const WallClock& clock = system_now);

}  // namespace ombri
