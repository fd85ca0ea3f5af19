// Private keys and the account key: P-256 generation, SEC1 PEM, the public JWK and the
// flattened JWS (ES256) that carries every signed request.
#pragma once

#include "layer/domain.hpp"

#include <memory>
#include <string>

#include "quillet/error.hpp"
#include "quillet/util.hpp"

struct evp_pkey_st;

namespace quillet {

struct AcmeTransport;

// Owns one OpenSSL private key (RSA or EC).
class PrivateKey {
public:
    PrivateKey() = default;
    // Takes over the key.
    explicit PrivateKey(evp_pkey_st* key) : m_key(key) {}

    evp_pkey_st* get() const { return m_key.get(); }
    explicit operator bool() const { return m_key != nullptr; }
    // A second owner of the same key, for a call that takes one over while the caller may still
    // need it (a finalize request that the authority turns away and that goes again later).
    PrivateKey share() const;

private:
    struct Free {
        void operator()(evp_pkey_st* key) const;
    };
    std::unique_ptr<evp_pkey_st, Free> m_key;
};

enum class JwsForm { Jwk, Kid };

// A new random NIST P-256 key; fails with "EcKey".
Result<PrivateKey> create_account_key();

// The unencrypted SEC1 EC private key PEM ("EC PRIVATE KEY"), curve named by its OID.
Result<std::string> account_key_to_pem(const PrivateKey& key);
// Reads an unencrypted SEC1 or PKCS#8 PEM holding a P-256 key; fails with "Failed to read PEM".
Result<PrivateKey> account_key_from_pem(const std::string& pem);

Result<Jwk> public_jwk(const PrivateKey& key);
Result<Jwk> account_jwk(const AcmeTransport& transport);

// The raw 64-byte ES256 signature (r then s, 32 bytes each) of the SHA-256 of `input`.
Result<std::vector<std::uint8_t>> sign_es256(const PrivateKey& key, std::string_view input);

// The flattened JWS body; `payload_json` exactly `""` marks a POST-as-GET (empty payload).
Result<std::string> build_jws(const AcmeTransport& transport, const std::string& url, const std::string& nonce,
                              const std::string& payload_json, JwsForm form);

}  // namespace quillet
