/*
 * Routes the notices that end a renewal job through a replaceable pair of senders, and gathers
 * each check's outcomes into one desktop notice. The senders sit in a global behind their own
 * mutex and are copied out before each send. Each RenewalPassNotices adds itself to a global set
 * when built, leaves it when destroyed and then sends its tally. At program end,
 * send_pending_renewal_pass_notices walks that set so the tallies of passes still alive go out.
 * failed and renewed emit their event first and count the outcome only when the gate let the event
 * through.
 */
#include "notify/renewal_notices.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "notify/notifications.hpp"

namespace ombri {
namespace {

// The checks' notices alive now, for the program's end.
std::mutex g_passes_mutex;
// Raw pointers stay valid because each object erases itself in its destructor before it goes; the
// set is read or changed only under g_passes_mutex.
std::set<RenewalPassNotices*> g_passes;

std::mutex g_senders_mutex;
// The default senders forward to the notification module; a null database pointer sends nothing.
RenewalNoticeSenders g_senders{
    [](platform::EventSink* app, const std::shared_ptr<SharedDatabase>& db, const std::string& domain,
       const std::string& message, std::optional<std::int64_t> streak) {
        if (db)
            deliver_renew_failed_notice(app, *db, domain, message, streak);
    },
    [](platform::EventSink* app, const std::shared_ptr<SharedDatabase>& db, const std::string& domain,
       const std::string& expires_at) {
        if (db)
            deliver_renew_success_notice(app, *db, domain, expires_at);
    },
};

// Returns a copy, so the lock is released before any sender runs and a sender replaced meanwhile
// still finishes.
RenewalNoticeSenders current_senders()
{
    std::lock_guard lock(g_senders_mutex);
    return g_senders;
}

}  // namespace

RenewalNoticeSenders set_renewal_notice_senders(RenewalNoticeSenders senders)
{
    std::lock_guard lock(g_senders_mutex);
    // std::exchange hands back the previous senders, so a test that installs fakes can put the
    // originals back with a second call.
    return std::exchange(g_senders, std::move(senders));
}

void send_renew_failed_notice(platform::EventSink* app, const std::shared_ptr<SharedDatabase>& db,
                              const std::string& domain, const std::string& message,
                              std::optional<std::int64_t> streak)
{
    // Copied out so that a sender runs without the senders' lock.
    if (auto senders = current_senders(); senders.failed)
        senders.failed(app, db, domain, message, streak);
}

void send_renew_success_notice(platform::EventSink* app, const std::shared_ptr<SharedDatabase>& db,
                               const std::string& domain, const std::string& expires_at)
{
    if (auto senders = current_senders(); senders.renewed)
        senders.renewed(app, db, domain, expires_at);
}

RenewalPassNotices::RenewalPassNotices(platform::EventSink* app, std::shared_ptr<SharedDatabase> db)
    : m_app(app), m_db(std::move(db))
{
    std::lock_guard lock(g_passes_mutex);
    g_passes.insert(this);
}

// Erasing waits while send_pending_renewal_pass_notices holds the list's lock; the later send_now
// then finds the tally it reset empty, so nothing is sent twice.
RenewalPassNotices::~RenewalPassNotices()
{
    {
        std::lock_guard lock(g_passes_mutex);
        g_passes.erase(this);
    }
    send_now();
}

void RenewalPassNotices::failed(const std::string& domain, const std::string& message,
                                std::optional<std::int64_t> streak)
{
    // With the gate off, the event is not sent and the outcome is not counted, so the desktop
    // notice never tells of it either.
    if (!m_db || !emit_renew_failed_event(m_app, *m_db, domain, message, streak))
        return;
    std::lock_guard lock(m_mutex);
    ++m_tally.failed;
    // Later outcomes overwrite earlier ones, so the notice names the latest failure.
    m_tally.failed_domain = domain;
    m_tally.failed_message = message;
    m_tally.failed_streak = streak;
}

void RenewalPassNotices::renewed(const std::string& domain, const std::string& expires_at)
{
    if (!m_db || !emit_renew_success_event(m_app, *m_db, domain, expires_at))
        return;
    std::lock_guard lock(m_mutex);
    ++m_tally.renewed;
    m_tally.renewed_domain = domain;
    m_tally.renewed_expires_at = expires_at;
}

void RenewalPassNotices::send_now()
{
    std::optional<std::string> body;
    {
        std::lock_guard lock(m_mutex);
        // Resetting the tally means a second call with nothing new counted sends nothing; the
        // notification itself goes out after the lock is released.
        body = renewal_pass_body(std::exchange(m_tally, RenewalPassTally{}));
    }
    if (body)
        send_notification(*body);
}

void send_pending_renewal_pass_notices()
{
    // Under the list's lock, so that no notice dies while it is told; a notice's own lock is
    // never held while the list's is taken.
    std::lock_guard lock(g_passes_mutex);
    for (RenewalPassNotices* pass : g_passes)
        pass->send_now();
}

}  // namespace ombri
