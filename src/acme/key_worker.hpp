// The certificate key, made on a thread of its own while the authorizations are validated: an
// RSA key takes up to most of a second, which would otherwise come after the validation.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "error/backend_error.hpp"
#include "quillet/akey.hpp"

namespace ombri {

class CertificateKeyWorker {
public:
    // Starts making the key of `key_type` (as create_certificate_key reads it). When no thread
    // can be started, the key is made by take() instead.
    explicit CertificateKeyWorker(std::string key_type);
    // Waits for the thread: it never outlives the job that started it.
    ~CertificateKeyWorker();
    CertificateKeyWorker(const CertificateKeyWorker&) = delete;
    CertificateKeyWorker& operator=(const CertificateKeyWorker&) = delete;

    const std::string& key_type() const { return m_key_type; }

    // Waits until the key is made; the error of create_certificate_key when it failed. Once only.
    Result<quillet::PrivateKey> take();

private:
    const std::string m_key_type;
    std::optional<Result<quillet::PrivateKey>> m_key;
    std::thread m_thread;
};

}  // namespace ombri
