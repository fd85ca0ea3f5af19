// SHA-256 over data that arrives in pieces, on OpenSSL.
#pragma once

#include "layer/foundation.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace ombri {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    // Errors of setting up, feeding or finishing come back from finish().
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view piece);
    Expected<Digest, std::string> finish();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// The digest of data that is all at hand.
Expected<Sha256::Digest, std::string> sha256_of(std::string_view data);
Expected<Sha256::Digest, std::string> sha256_of(std::span<const std::uint8_t> data);

}  // namespace ombri
