#include "acme/key_worker.hpp"

#include <system_error>

#include "acme/account.hpp"

namespace ombri {
namespace {

std::size_t searches_for(const std::string& key_type)
{
    // A P-384 key takes about a millisecond: one search is enough.
    return key_type == "ecc" ? 1 : 2;
}

}  // namespace

CertificateKeyWorker::CertificateKeyWorker(std::string key_type) : m_key_type(std::move(key_type))
{
    const std::size_t wanted = searches_for(m_key_type);
    for (std::size_t i = 0; i < wanted; ++i) {
        {
            std::lock_guard lock(m_mutex);
            ++m_running;
        }
        try {
            m_threads.emplace_back([this] { search(); });
        } catch (const std::system_error&) {
            std::lock_guard lock(m_mutex);
            --m_running;
            // The searches already running suffice; with none, take() makes the key.
            break;
        }
    }
}

CertificateKeyWorker::~CertificateKeyWorker()
{
    stop_and_join();
}

void CertificateKeyWorker::search()
{
    auto key = create_certificate_key(m_key_type, [this] { return m_stop.load(); });
    {
        std::lock_guard lock(m_mutex);
        if (key) {
            if (!m_key) {
                m_key.emplace(std::move(*key));
                m_stop.store(true);
            }
        } else if (!m_stop.load()) {
            m_error.emplace(std::move(key).error());
        }
        --m_running;
    }
    m_changed.notify_all();
}

void CertificateKeyWorker::stop_and_join()
{
    m_stop.store(true);
    for (auto& thread : m_threads)
        if (thread.joinable())
            thread.join();
    m_threads.clear();
}

Result<quillet::PrivateKey> CertificateKeyWorker::take()
{
    bool started = false;
    {
        std::unique_lock lock(m_mutex);
        started = !m_threads.empty();
        m_changed.wait(lock, [this] { return m_key.has_value() || m_running == 0; });
    }
    // A key is there, or every search has ended: the others are told to stop, and end quickly.
    stop_and_join();
    if (m_key) {
        quillet::PrivateKey key = std::move(*m_key);
        m_key.reset();
        return key;
    }
    if (started && m_error)
        return unexpected(std::move(*m_error));
    return create_certificate_key(m_key_type);
}

}  // namespace ombri
