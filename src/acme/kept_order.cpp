/*
 * Keeps an order the authority holds ready or valid, with its certificate key, so that a later job
 * for the same names can download its certificate instead of making a new order. keep_ready_order
 * seals the key in the vault before it writes the row, and the forget functions remove the row
 * before the key, so a row never names a missing key. finish_kept_order checks the stored order
 * against the job before it asks the authority for anything: the same names, not expired, under
 * the try limit, the same account, and its key readable. It then fetches the order, finalizes it
 * if needed, downloads the certificate and checks it. An order that can never succeed is
 * forgotten, while a passing failure returns an error and leaves the order for a later job;
 * remove_unkept_order_keys sweeps prefixed vault keys that no row names.
 */
#include "acme/kept_order.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "acme/flow.hpp"
#include "acme/issued_certificate.hpp"
#include "cert/file_set.hpp"
#include "common/ascii.hpp"
#include "common/time_format.hpp"
#include "common/uuid.hpp"
#include "logs/logger.hpp"
#include "quillet/order.hpp"
#include "quillet/poll.hpp"

namespace ombri {
namespace {

std::string account_url_of(const quillet::AcmeAccount& account)
{
    // An absent account and an account without a key id both give the empty string, so they
    // compare equal to a row kept with an empty account_url.
    return account ? account->transport.key_id.value_or(std::string()) : std::string();
}

// The names of a request, each once and in no letter case, main name included.
std::set<std::string> name_set(const std::string& domain, const std::vector<std::string>& alt_names)
{
    std::set<std::string> names;
    names.insert(ascii_lower(domain));
    for (const auto& name : alt_names)
        names.insert(ascii_lower(name));
    return names;
}

// The starts and tries that may ask an authority which does not answer for the certificate of a
// kept order without an expiry of its own, before it is given up.
constexpr std::int64_t k_max_kept_order_tries = 20;

// The authority answered, and what it answered does not change by asking again: the order or
// its certificate is no longer to be had.
bool answered_for_good(const quillet::Error& error)
{
    // Only a 4xx that is not a busy answer counts as final: a 404 or 403 forgets the order, while
    // a 503, or a 429 that is_server_busy accepts, keeps it for a later try.
    return error.status() >= 400 && error.status() < 500 && !quillet::is_server_busy(error);
}

}  // namespace

std::optional<KeptStep> keep_ready_order(const IssueJob& job, const std::string& order_url,
                                         const quillet::ApiOrder& api_order, const quillet::AcmeAccount& account,
                                         const quillet::PrivateKey& key, const std::string& key_type)
{
    // The key is kept as PKCS#8 PEM, the form finish_kept_order reads back with
    // private_key_from_pkcs8_pem.
    auto pem = quillet::private_key_to_pkcs8_pem(key);
    if (!pem) {
        log_warn("job {}: the order {} cannot be kept: {}", job.job_id, order_url, pem.error().text());
        return std::nullopt;
    }
    // The id stays 0 until the row exists; the secret name is the prefix that
    // remove_unkept_order_keys looks for plus a fresh UUID, so each kept order has a key of its
    // own.
    KeptStep step{0, std::string(k_kept_order_key_prefix) + uuid_v4()};
    // The key first: a row never names a key that is not there, and a key left without its row
    // is removed at the next start.
    if (auto sealed = job.secrets->set_secret(step.key_secret, *pem); !sealed) {
        log_warn("job {}: the key of the order {} cannot be kept: {}", job.job_id, order_url,
                 sealed.error().to_text());
        return std::nullopt;
    }
    reach_cert_step(CertStep::key_sealed);
    KeptOrder order;
    order.domain = job.request.domain;
    order.alt_names = job.request.alt_names;
    order.challenge_type = job.request.challenge_type;
    // The provider id is kept only when the job has a provider client, otherwise null.
    order.provider_id = job.provider ? job.request.provider_id : std::nullopt;
    order.dns_manual = job.request.dns_manual;
    order.directory = job.request.directory;
    order.contact_email = job.request.contact_email;
    order.cert_id = job.cert_id;
    order.key_type = key_type;
    order.order_url = order_url;
    order.certificate_url = api_order.certificate;
    order.account_url = account_url_of(account);
    order.key_secret = step.key_secret;
    order.expires = api_order.expires;
    DbResult<std::int64_t> inserted = 0;
    {
        auto db = job.db->lock();
        // The database lock is held only for the insert, not while the job logs or touches the
        // vault.
        inserted = insert_kept_order(*db, order);
    }
    if (!inserted) {
        log_warn("job {}: the order {} cannot be kept: {}", job.job_id, order_url, inserted.error().text());
        (void)job.secrets->delete_secret(step.key_secret);
        return std::nullopt;
    }
    step.id = *inserted;
    reach_cert_step(CertStep::order_kept);
    log_info("job {}: the order {} of {} is kept until its certificate is stored", job.job_id, order_url,
             job.request.domain);
    return step;
}

DbResult<void> forget_kept_order_row(Database& db, const KeptStep& step)
{
    // Only the row, by id: the key stays until forget_kept_order_key runs after the caller's
    // commit.
    return delete_kept_order(db, step.id);
}

void forget_kept_order_key(const IssueJob& job, const KeptStep& step)
{
    // A failure is only logged; the key has no row any more, so the next start's sweep removes it.
    if (auto removed = job.secrets->delete_secret(step.key_secret); !removed)
        log_warn("job {}: the kept key {} stays in the vault until the next start: {}", job.job_id, step.key_secret,
                 removed.error().to_text());
}

void forget_kept_order(SharedDatabase& db, SecretStore& secrets, const KeptStep& step, std::string_view domain,
                       std::string_view why)
{
    // Logged first, so the reason is on record even when forgetting fails below.
    log_warn("the kept order {} of {} is forgotten: {}", step.id, domain, why);
    DbResult<void> forgotten;
    {
        auto locked = db.lock();
        forgotten = forget_kept_order_row(*locked, step);
    }
    if (!forgotten) {
        log_warn("the kept order {} cannot be forgotten: {}", step.id, forgotten.error().text());
        // The row could not be removed, so the key stays too: removing it would leave a row that
        // names a missing key.
        return;
    }
    if (auto removed = secrets.delete_secret(step.key_secret); !removed)
        log_warn("the kept key {} stays in the vault until the next start: {}", step.key_secret,
                 removed.error().to_text());
}

void forget_kept_order(const IssueJob& job, const KeptStep& step, std::string_view why)
{
    forget_kept_order(*job.db, *job.secrets, step, job.request.domain, why);
}

std::optional<Result<IssuedCertificate>> finish_kept_order(IssueJob& job, const FlowOptions& options,
                                                           const JobAccount& account,
                                                           const std::vector<std::string>& names)
{
    DbResult<std::optional<KeptOrder>> found = std::optional<KeptOrder>();
    {
        auto db = job.db->lock();
        found = find_kept_order(*db, job.request.domain, job.request.directory);
    }
    if (!found) {
        log_warn("job {}: the kept orders cannot be read: {}", job.job_id, found.error().text());
        return std::nullopt;
    }
    // No order is kept for this domain and directory.
    if (!*found)
        return std::nullopt;
    const KeptOrder kept = std::move(**found);
    // Another order of other names under the same folder goes its own way: it is finished by its
    // own job at the next start.
    if (name_set(kept.domain, kept.alt_names) != name_set(job.request.domain, job.request.alt_names))
        return std::nullopt;
    const KeptStep step{kept.id, kept.key_secret};
    if (kept.expires) {
        // An expiry that cannot be parsed counts as not expired.
        if (auto ends = parse_rfc3339(*kept.expires); ends && *ends < system_now()) {
            forget_kept_order(job, step, "the order has expired at the authority (" + *kept.expires + ")");
            return std::nullopt;
        }
    }
    // The count rises at each attempt below, so after 20 counted attempts the next job forgets the
    // order without asking again.
    if (kept.tries >= k_max_kept_order_tries) {
        forget_kept_order(job, step, fmt::format("its certificate was asked for {} times in vain", kept.tries));
        return std::nullopt;
    }
    if (account_url_of(account.account) != kept.account_url) {
        forget_kept_order(job, step, "it belongs to another account than the job's (" + kept.account_url + ")");
        return std::nullopt;
    }
    auto secret = job.secrets->get_secret(kept.key_secret);
    // A vault that cannot be read is an error of the job, and the order stays kept; a key that is
    // simply absent is handled next.
    if (!secret)
        return Result<IssuedCertificate>(unexpected(std::move(secret).error()));
    if (!*secret) {
        forget_kept_order(job, step, "its key is not in the vault");
        return std::nullopt;
    }
    auto key = quillet::private_key_from_pkcs8_pem((*secret)->view());
    if (!key) {
        forget_kept_order(job, step, "its key cannot be read: " + key.error().text());
        return std::nullopt;
    }
    {
        auto db = job.db->lock();
        (void)count_kept_order_try(*db, kept.id);
    }
    log_info("job {}: the certificate of the kept order {} is asked for instead of a new order", job.job_id,
             kept.order_url);

    // Each failure is checked against the cancel flag first, so an error caused by a cancel ends
    // the job as canceled instead of forgetting the order.
    auto canceled = [&] { return job.cancel_flag && job.cancel_flag->load(); };
    auto order = quillet::fetch_order(account.account, kept.order_url);
    if (!order && canceled())
        return Result<IssuedCertificate>(unexpected(BackendError::canceled()));
    if (!order && answered_for_good(order.error())) {
        forget_kept_order(job, step, "the authority no longer serves it: " + order.error().text());
        return std::nullopt;
    }
    if (!order)
        return Result<IssuedCertificate>(unexpected(map_download_error(order.error())));
    const std::string status = order->order.status.value_or(std::string());
    std::optional<quillet::ValidOrder> valid;
    // Valid with a certificate URL: the order goes straight to the download with the kept key.
    if (status == "valid" && order->order.certificate) {
        valid = quillet::ValidOrder{std::move(order->order), std::move(order->url), account.account, std::move(*key)};
    } else if (status == "ready" || status == "processing") {
        // Kept just before its finalize request, which the authority did not take (ready) or
        // has not decided yet (processing): the request is made (or waited for) with the kept key.
        auto ready = quillet::order_ready_for_finalize(*order);
        // When order_ready_for_finalize gives none (as for processing), the order is handed over
        // as one to finalize once authorized, and finalize_order waits for it.
        auto finalized = quillet::finalize_order(ready ? std::move(*ready) : quillet::order_to_finalize_once_authorized(*order),
                                                 std::move(*key), names, options.timing.finalize_interval,
                                                 quillet::kFinalizeTimeout, quillet::real_pacing(canceled));
        if (!finalized && canceled())
            return Result<IssuedCertificate>(unexpected(BackendError::canceled()));
        // A refused order is forgotten as well as a final 4xx; other failures keep it.
        if (!finalized && (answered_for_good(finalized.error()) || quillet::is_order_refused(finalized.error()))) {
            forget_kept_order(job, step, "the authority does not sign it: " + finalized.error().text());
            return std::nullopt;
        }
        if (!finalized)
            return Result<IssuedCertificate>(unexpected(map_finalize_error(finalized.error())));
        valid = std::move(*finalized);
    } else {
        // Any other status, such as pending, invalid, or valid without a certificate URL, forgets
        // the order; "invalid" gives "the authority holds it invalid".
        forget_kept_order(job, step, "the authority holds it " + (status.empty() ? std::string("without a status") : status));
        return std::nullopt;
    }
    // A progress report that fails ends the job with its error, and the order stays kept.
    if (auto r = report_progress(job, JobStage::CertReady, 90, "证书签发完成，下载中…"); !r)
        return Result<IssuedCertificate>(unexpected(std::move(r).error()));
    auto downloaded = quillet::download_certificate(std::move(*valid), options.timing.poll_interval,
                                                    options.timing.download_timeout,
                                                    quillet::real_pacing(canceled));
    if (!downloaded && canceled())
        return Result<IssuedCertificate>(unexpected(BackendError::canceled()));
    if (!downloaded && answered_for_good(downloaded.error())) {
        forget_kept_order(job, step, "the authority no longer serves its certificate: " + downloaded.error().text());
        return std::nullopt;
    }
    if (!downloaded)
        return Result<IssuedCertificate>(unexpected(map_download_error(downloaded.error())));
    if (auto r = report_progress(job, JobStage::CertDownloaded, 95, "证书下载完成"); !r)
        return Result<IssuedCertificate>(unexpected(std::move(r).error()));

    // The chain is checked against the downloaded key, the job's names and the current time.
    auto checked = check_issued_certificate(downloaded->chain_pem,
                                            CertificateExpectation{downloaded->private_key_pem, names, system_now()});
    if (!checked) {
        log_error("job {}: the certificate of the kept order is refused: {}", job.job_id,
                  checked.error().detail().value_or(checked.error().message()));
        forget_kept_order(job, step, "its certificate does not fit the job");
        // The only error that also forgets the order: asking again would give the same
        // certificate.
        return Result<IssuedCertificate>(unexpected(std::move(checked).error()));
    }
    // The step goes with the certificate, so the runner can forget the row in the transaction that
    // stores it.
    return Result<IssuedCertificate>(IssuedCertificate{std::move(checked->chain_pem),
                                                       std::move(downloaded->private_key_pem),
                                                       std::move(checked->leaf.issuer),
                                                       std::move(checked->leaf.not_after), kept.order_url,
                                                       {}, step});
}

void remove_unkept_order_keys(SharedDatabase& db, SecretStore& secrets)
{
    auto names = secrets.secret_names();
    // When the vault cannot list its secrets, nothing is removed.
    if (!names)
        return;
    std::vector<std::string> kept_keys;
    for (const auto& name : *names)
        if (name.starts_with(k_kept_order_key_prefix))
            kept_keys.push_back(name);
    // With no prefixed keys, the database is not read at all.
    if (kept_keys.empty())
        return;
    DbResult<std::vector<KeptOrder>> listed = std::vector<KeptOrder>();
    {
        auto locked = db.lock();
        listed = list_kept_orders(*locked);
    }
    if (!listed)
        return;
    for (const auto& name : kept_keys) {
        const bool named = std::any_of(listed->begin(), listed->end(),
                                       [&](const KeptOrder& order) { return order.key_secret == name; });
        // Only a successful deletion is logged; a failed one is tried again at the next start.
        if (!named && secrets.delete_secret(name))
            log_info("kept order key {} without its order removed from the vault", name);
    }
}

}  // namespace ombri
