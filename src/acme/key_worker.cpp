#include "acme/key_worker.hpp"

#include <system_error>

#include "acme/account.hpp"

namespace ombri {

CertificateKeyWorker::CertificateKeyWorker(std::string key_type) : m_key_type(std::move(key_type))
{
    try {
        m_thread = std::thread([this] { m_key.emplace(create_certificate_key(m_key_type)); });
    } catch (const std::system_error&) {
        // take() makes the key on the caller's thread.
    }
}

CertificateKeyWorker::~CertificateKeyWorker()
{
    if (m_thread.joinable())
        m_thread.join();
}

Result<quillet::PrivateKey> CertificateKeyWorker::take()
{
    if (m_thread.joinable())
        m_thread.join();
    if (!m_key)
        m_key.emplace(create_certificate_key(m_key_type));
    return std::move(*m_key);
}

}  // namespace ombri
