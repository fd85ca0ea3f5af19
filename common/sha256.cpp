/*
 * Computes SHA-256 through an OpenSSL EVP digest context kept behind a private Context. The first
 * failure of setup, update or finish is stored with OpenSSL's queued errors, later updates are
 * skipped, and finish returns that text instead of a digest. sha256_of is one update followed by
 * finish.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include "common/openssl_errors.hpp"
#include "common/openssl_owner.hpp"

namespace ombri {

struct Sha256::Context {
    OpenSslOwner<EVP_MD_CTX, EVP_MD_CTX_free> ctx{EVP_MD_CTX_new()};
    std::string error;

    // Only the first failure is kept, since later ones follow from it; draining also leaves the
    // thread's queue empty.
    void fail(std::string_view what)
    {
        if (error.empty())
            error = std::string(what) + ": " + drain_openssl_errors();
    }
};

Sha256::Sha256() : m_context(std::make_unique<Context>())
{
    if (!m_context->ctx)
        m_context->fail("cannot create a digest context");
    else if (EVP_DigestInit_ex(m_context->ctx.get(), EVP_sha256(), nullptr) != 1)
        m_context->fail("cannot start SHA-256");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece)
{
    if (!m_context->error.empty() || piece.empty())
        return;
    if (EVP_DigestUpdate(m_context->ctx.get(), piece.data(), piece.size()) != 1)
        m_context->fail("cannot feed SHA-256");
}

Expected<Sha256::Digest, std::string> Sha256::finish()
{
    if (!m_context->error.empty())
        return unexpected(m_context->error);
    Digest digest{};
    unsigned int length = 0;
    // A length other than 32 also counts as a failure, so a returned digest is always fully
    // written.
    if (EVP_DigestFinal_ex(m_context->ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        m_context->fail("cannot finish SHA-256");
        return unexpected(m_context->error);
    }
    return digest;
}

Expected<Sha256::Digest, std::string> sha256_of(std::string_view data)
{
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

Expected<Sha256::Digest, std::string> sha256_of(std::span<const std::uint8_t> data)
{
    return sha256_of(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace ombri
