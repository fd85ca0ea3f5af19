/*
 * Serves the deploy commands from a certificate's row, which comes with the constant
 * k_pfx_password. When the row's files will be read, an unfinished import is settled first, and
 * then the certificate's folder under the database lock. The usage guide only checks that the
 * stored paths are regular files. The package export reads the row and its folder's files in one
 * lock hold and writes the package under Downloads.
 */
#include "commands/deploy.hpp"

#include "backup/job_gate.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"

namespace ombri {

namespace {

// Whether the caller will read the certificate's files, which decides whether the folder is
// settled first.
enum class FilesRead { no, yes };

// Under the database lock the caller holds.
Result<CertificateWithPassword> read_certificate_locked(AppState& state, Database& db, std::int64_t id,
                                                        FilesRead files)
{
    auto found = get_certificate_record(db, id);
    if (!found)
        return unexpected(BackendError::from_db(found.error().text()));
    // An id without a row is an error here, unlike get_certificate's empty answer.
    if (!*found)
        return unexpected(BackendError(ErrorCode::Db, "证书不存在"));
    if (files == FilesRead::yes) {
        // A row whose folder cannot be located skips the settling and is still returned.
        if (auto dir = certificate_dir_of(state.certs_dir(), **found)) {
            OMBRI_TRY(settle_certificate_folder(db, state.certs_dir(), *dir));
        }
    }
    return CertificateWithPassword{std::move(**found), std::string(k_pfx_password)};
}

// The files of a folder that an import left half done may be another certificate's than its row.
Result<void> settle_import_for_files(AppState& state)
{
    // Both readers below call this before they take the database lock.
    return settle_unfinished_import(state, "部署");
}

Result<CertificateWithPassword> read_certificate(AppState& state, std::int64_t id, FilesRead files)
{
    if (files == FilesRead::yes) {
        OMBRI_TRY(settle_import_for_files(state));
    }
    auto db = state.db()->lock();
    return read_certificate_locked(state, *db, id, files);
}

struct PackageSource {
    CertificateWithPassword row;
    DeployFiles files;
};

// The row and its files, settled and read under one hold of the database lock, under which a
// renewal puts its set in place too: the chain, the key and cert.pfx are one certificate's.
Result<PackageSource> read_package_source(AppState& state, std::int64_t id)
{
    // Settled before the lock, as in read_certificate. The lock then covers the row, the folder's
    // settling and the file read, so a renewal cannot replace the set between them.
    OMBRI_TRY(settle_import_for_files(state));
    auto db = state.db()->lock();
    auto row = OMBRI_TRY(read_certificate_locked(state, *db, id, FilesRead::yes));
    const std::optional<std::filesystem::path> cert_dir = certificate_dir_of(state.certs_dir(), row.record);
    if (!cert_dir)
        return unexpected(BackendError(ErrorCode::Deploy, "无法定位证书目录"));
    // A read failure comes back as text and becomes a Deploy error with that text as its message.
    auto files = read_deploy_files(*cert_dir);
    if (!files)
        return unexpected(BackendError(ErrorCode::Deploy, std::move(files).error()));
    return PackageSource{std::move(row), std::move(*files)};
}

}  // namespace

Result<CertificateWithPassword> read_certificate_for_deploy(AppState& state, std::int64_t id)
{
    return read_certificate(state, id, FilesRead::no);
}

Result<CertificateWithPassword> read_certificate_files_for_deploy(AppState& state, std::int64_t id)
{
    return read_certificate(state, id, FilesRead::yes);
}

Result<std::string> get_usage_guide(AppState& state, std::int64_t id)
{
    auto row = OMBRI_TRY(read_certificate_for_deploy(state, id));
    const CertificateRecord& cert = row.record;
    // Only looked at, never read: the guide names the stored paths, whichever files they hold.
    auto is_file = [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
    };
    // Both files must be present for GuideFiles::present; an error from is_regular_file counts as
    // missing.
    const GuideFiles files =
        is_file(cert.cert_chain_path) && is_file(cert.private_key_path) ? GuideFiles::present : GuideFiles::missing;
    return build_usage_guide(cert.domain, cert.cert_chain_path, cert.private_key_path, state.platform(),
                             row.pfx_password, lifetime_text(cert.issued_at, cert.expires_at), files);
}

Result<std::string> export_deploy_package(AppState& state, platform::DesktopShell& shell, std::int64_t id,
                                          const WallClock& clock)
{
    auto source = OMBRI_TRY(read_package_source(state, id));
    const CertificateRecord& cert = source.row.record;

    auto downloads = shell.downloads_dir();
    if (!downloads)
        return unexpected(BackendError(ErrorCode::Deploy, "无法定位系统下载目录").with_detail(downloads.error()));

    // The package takes the directory and the issue and expiry dates from the row read with the
    // files, not from a second read.
    auto dir = build_deploy_package(*downloads, cert.domain, source.files, source.row.pfx_password, clock,
                                    acme_directory_of(cert.directory), lifetime_text(cert.issued_at, cert.expires_at));
    if (!dir)
        return unexpected(BackendError(ErrorCode::Deploy, std::move(dir).error()));
    // Converted with utf8::to_lossy, so the returned and logged path may differ from the native
    // one where it cannot be converted exactly.
    std::string dir_text = utf8::to_lossy(dir->native());
    log_info("deploy package exported: domain={} dir={}", cert.domain, dir_text);
    return dir_text;
}

}  // namespace ombri
