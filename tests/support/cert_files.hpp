// A certificate's files written the way an issuance writes them (staged in the folder, then put
// in place), for tests that need a stored certificate without running a job.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "cert/files.hpp"

namespace ombri::test {

// fullchain.pem and privkey.pem as given, and cert.pfx when a password is given.
Result<CertFilePaths> place_cert_files(const std::filesystem::path& certs_dir, std::string_view domain,
                                       AcmeDirectory directory, std::string_view chain_pem, std::string_view key_pem,
                                       std::optional<std::string_view> pfx_password = std::nullopt);

// A renewal of the certificate in its folder (which holds a set) whose key could not follow its
// chain and whose earlier chain then could not go back (the path it returns is in the way), as a
// failing disk leaves it: the folder's change stays unsettled until that path is gone.
std::filesystem::path leave_unsettled_change(const std::filesystem::path& certs_dir, std::string_view domain,
                                             AcmeDirectory directory);

}  // namespace ombri::test
