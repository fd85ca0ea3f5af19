#include "notify/renewal_notices.hpp"

#include <mutex>
#include <utility>

#include "notify/notifications.hpp"

namespace ombri {
namespace {

std::mutex g_senders_mutex;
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

RenewalNoticeSenders current_senders()
{
    std::lock_guard lock(g_senders_mutex);
    return g_senders;
}

}  // namespace

RenewalNoticeSenders set_renewal_notice_senders(RenewalNoticeSenders senders)
{
    std::lock_guard lock(g_senders_mutex);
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
}

RenewalPassNotices::~RenewalPassNotices()
{
    if (m_failed > 0)
        send_notification(renew_failures_body(m_failed, m_domain, m_message, m_streak));
}

void RenewalPassNotices::failed(const std::string& domain, const std::string& message,
                                std::optional<std::int64_t> streak)
{
    if (!m_db || !emit_renew_failed_event(m_app, *m_db, domain, message, streak))
        return;
    std::lock_guard lock(m_mutex);
    ++m_failed;
    m_domain = domain;
    m_message = message;
    m_streak = streak;
}

}  // namespace ombri
