#include "support/cert_files.hpp"

namespace ombri::test {

Result<CertFilePaths> place_cert_files(const std::filesystem::path& certs_dir, std::string_view domain,
                                       AcmeDirectory directory, std::string_view chain_pem, std::string_view key_pem,
                                       std::optional<std::string_view> pfx_password)
{
    auto staged = stage_cert_files(certs_dir, domain, directory, chain_pem, key_pem, "");
    if (!staged)
        return unexpected(std::move(staged).error());
    if (pfx_password) {
        auto der = build_cert_pfx(chain_pem, key_pem, *pfx_password);
        Result<void> pfx = der ? stage_cert_pfx(*staged, *der) : Result<void>(unexpected(der.error()));
        if (!pfx) {
            drop_staged_cert_files(*staged);
            return unexpected(std::move(pfx).error());
        }
    }
    if (auto placed = put_staged_cert_files_in_place(*staged); !placed) {
        drop_staged_cert_files(*staged);
        return unexpected(std::move(placed).error());
    }
    finish_cert_files(*staged);
    return staged->final_paths;
}

}  // namespace ombri::test
