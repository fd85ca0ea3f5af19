// The certificate key, made on threads of their own from the start of the job: an RSA key takes
// from a tenth of a second to most of a second, longer than everything the job asks the
// authority before it needs the key.
#pragma once

#include "layer/domain.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/backend_error.hpp"
#include "quillet/akey.hpp"
#include "common/waits.hpp"

namespace ombri {

class CertificateKeyWorker {
public:
    // Starts making the key of `key_type` (as create_certificate_key reads it). An RSA key is
    // sought by two threads at once and the first found is kept: the time a search takes
    // varies widely from key to key, and the quicker of two is on average about half as long.
    // When no thread can be started, the key is made by take() instead.
    explicit CertificateKeyWorker(std::string key_type);
    // Stops the searches still running and waits for their threads: none outlives the job.
    ~CertificateKeyWorker();
    CertificateKeyWorker(const CertificateKeyWorker&) = delete;
    CertificateKeyWorker& operator=(const CertificateKeyWorker&) = delete;

    const std::string& key_type() const { return m_key_type; }

    // Waits until a key is made, or every search has failed (the error of the last); once only.
    Result<quillet::PrivateKey> take();

private:
    void search();
    void stop_and_join();

    const std::string m_key_type;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    Condition m_changed;
    std::optional<quillet::PrivateKey> m_key;
    std::optional<BackendError> m_error;
    std::size_t m_running = 0;
    std::vector<std::thread> m_threads;
};

}  // namespace ombri
