#include "commands/certificates.hpp"

#include "cert/files.hpp"
#include "commands/renewal.hpp"
#include "logs/logger.hpp"

namespace ombri {

Result<std::optional<CertificateView>> get_certificate(AppState& state, std::int64_t id)
{
    auto db = state.db()->lock();
    auto found = get_certificate_record(*db, id);
    if (!found)
        return unexpected(BackendError::from_db(found.error().text()));
    if (!*found)
        return std::optional<CertificateView>();
    return std::optional<CertificateView>(to_certificate_view(**found));
}

Result<json::Encoded> list_certificates(AppState& state)
{
    // The list can have many thousands of rows: they are written straight to the answer's text.
    auto db = state.db()->lock();
    auto views = list_certificate_views_json(*db, system_now());
    if (!views)
        return unexpected(BackendError::from_db(views.error().text()));
    return std::move(*views);
}

Result<void> delete_certificate(AppState& state, std::int64_t id)
{
    CertificateRecord record;
    {
        auto db = state.db()->lock();
        auto found = get_certificate_record(*db, id);
        if (!found)
            return unexpected(BackendError::from_db(found.error().text()));
        if (!*found)
            return {};
        record = std::move(**found);
        auto stmt = db->prepare("DELETE FROM certificates WHERE id=?1");
        if (!stmt)
            return unexpected(BackendError::from_db(stmt.error().text()));
        if (auto bound = stmt->bind(1, id); !bound)
            return unexpected(BackendError::from_db(bound.error().text()));
        if (auto ran = stmt->run(); !ran)
            return unexpected(BackendError::from_db(ran.error().text()));
    }
    const AcmeDirectory directory =
        parse_acme_directory(record.directory).value_or(AcmeDirectory::staging);
    if (auto removed = remove_cert_dir(state.certs_dir(), record.domain, directory); !removed) {
        log_error("failed to remove cert files for {}: {}", record.domain, removed.error().message());
        return {};
    }
    log_info("certificate deleted: id={} domain={}", id, record.domain);
    return {};
}

Result<std::string> renew_now(AppState& state, const IssueServices& services, std::int64_t id)
{
    IssueRequest req;
    CertificateRecord record;
    {
        auto db = state.db()->lock();
        auto found = get_certificate_record(*db, id);
        if (!found)
            return unexpected(BackendError::from_db(found.error().text()));
        if (!*found)
            return unexpected(BackendError(ErrorCode::Db, "证书不存在"));
        record = std::move(**found);
        if (record.status == CertificateStatus::Renewing)
            return unexpected(BackendError(ErrorCode::DuplicateCert, "该证书正在续期中，请稍候"));
        if (!record.alt_names_readable)
            return unexpected(BackendError(ErrorCode::Db, std::string(k_unreadable_alt_names)));
        req = renewal_request(*db, record, is_manual_dns(record));
        // Under the same hold as the status test, so that no check can start a second renewal
        // in between.
        if (auto marked = set_certificate_status(*db, id, CertificateStatus::Renewing, std::nullopt); !marked)
            return unexpected(BackendError::from_db(marked.error().text()));
    }

    auto started = start_issue(state, services, std::move(req), id);
    if (started) {
        log_info("renew_now: cert={} domain={} job={}", id, record.domain, *started);
        return started;
    }
    {
        // Back to the status it had: a failed or expired certificate whose renewal could not
        // start has not become issued.
        auto db = state.db()->lock();
        (void)set_certificate_status(*db, id, record.status, started.error().message());
    }
    return started;
}

}  // namespace ombri
