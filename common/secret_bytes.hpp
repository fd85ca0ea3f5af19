// Bytes of a secret in memory: not copyable, wiped when they die.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace ombri {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    explicit SecretBytes(std::string_view text) : m_bytes(text.begin(), text.end()) {}
    ~SecretBytes() { wipe(); }

    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // The moved-from vector is cleared so its destructor's wipe finds nothing; the moved buffer
    // now belongs to this object and is wiped when it dies.
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            // The old bytes are wiped before their buffer is replaced, since the assignment would
            // release them without wiping.
            wipe();
            m_bytes = std::move(other.m_bytes);
            other.m_bytes.clear();
        }
        return *this;
    }

    std::span<const std::uint8_t> bytes() const { return m_bytes; }
    // The view points into the owned buffer and holds only until the object is moved from,
    // assigned to or destroyed.
    std::string_view view() const
    {
        return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()};
    }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }

private:
    void wipe()
    {
        // OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop as a dead
        // store.
        if (!m_bytes.empty())
            OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }

    std::vector<std::uint8_t> m_bytes;
};

}  // namespace ombri
