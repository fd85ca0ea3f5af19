/*
 * Restarts orders kept from earlier runs. It first calls remove_unkept_order_keys, then lists the
 * kept orders and forgets those whose stored expiry has passed. For every other order it starts
 * one job. An order whose linked certificate still exists with the same domain and directory is
 * renewed. Any other order becomes a fresh issue built from its stored request fields.
 */
#include "lib/kept_orders_start.hpp"

#include "acme/kept_order.hpp"
#include "commands/certificates.hpp"
#include "common/time_format.hpp"
#include "logs/logger.hpp"
#include "storage/certificates.hpp"
#include "storage/kept_orders.hpp"

namespace ombri {
namespace {

IssueRequest request_of(const KeptOrder& kept)
{
    IssueRequest req;
    req.domain = kept.domain;
    req.alt_names = kept.alt_names;
    req.challenge_type = kept.challenge_type;
    req.provider_id = kept.provider_id;
    req.dns_manual = kept.dns_manual;
    req.directory = kept.directory;
    req.contact_email = kept.contact_email;
    return req;
}

// An order with no stored expiry, or one whose text fails to parse as RFC 3339, counts as
// unexpired. Only a parsed time before now expires it.
bool expired(const KeptOrder& kept, SystemTime now)
{
    if (!kept.expires)
        return false;
    auto ends = parse_rfc3339(*kept.expires);
    return ends && *ends < now;
}

}  // namespace

void finish_kept_orders(AppState& state, const IssueServices& services)
{
    remove_unkept_order_keys(*state.db(), *state.secrets());
    DbResult<std::vector<KeptOrder>> listed = std::vector<KeptOrder>();
    {
        // The database lock is held only for the listing and is released before the loop. Each
        // certificate lookup below takes it again briefly.
        auto db = state.db()->lock();
        listed = list_kept_orders(*db);
    }
    if (!listed) {
        log_warn("the kept orders cannot be read: {}", listed.error().text());
        return;
    }
    const SystemTime now = system_now();
    for (const auto& kept : *listed) {
        const KeptStep step{kept.id, kept.key_secret};
        if (expired(kept, now)) {
            forget_kept_order(*state.db(), *state.secrets(), step, kept.domain,
                              "the order has expired at the authority (" + *kept.expires + ")");
            continue;
        }
        bool renews = false;
        if (kept.cert_id) {
            auto db = state.db()->lock();
            auto row = get_certificate_record(*db, *kept.cert_id);
            // The order is a renewal only when the row exists and both domain and directory still
            // match. A lookup error, a missing row or a changed row makes it a fresh issue
            // instead.
            renews = row && *row && (*row)->domain == kept.domain && (*row)->directory == kept.directory;
        }
        log_info("the certificate of the kept order {} of {} is fetched by a job of its own", kept.id, kept.domain);
        auto started = renews ? renew_now(state, services, *kept.cert_id)
                              : start_issue(state, services, request_of(kept), std::nullopt);
        // A job that fails to start is only logged. The order stays kept, because
        // forget_kept_order is called here only for expired orders.
        if (!started)
            log_warn("the job for the kept order {} of {} could not start; it is tried at the next start or the next "
                     "job for its names: {}",
                     kept.id, kept.domain, started.error().to_text());
    }
}

void finish_kept_orders_in_background(std::shared_ptr<AppState> state, platform::EventSink& app, Runtime& runtime)
{
    // The state moves into the task and stays alive while the task runs. The shell and the runtime
    // are captured by reference, so both must outlive the task. Exceptions are caught and logged
    // so none escapes the task.
    runtime.spawn([state = std::move(state), &app, &runtime] {
        try {
            finish_kept_orders(*state, IssueServices{app, runtime});
        } catch (const std::exception& e) {
            log_error("the kept orders could not be finished: {}", e.what());
        }
    });
}

}  // namespace ombri
