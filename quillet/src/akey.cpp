/*
 * Holds the account key's cryptography: a P-256 key is created or read from PEM and written back
 * as SEC1 PEM, its public point becomes the JWK, and ES256 signatures are made over a JWS signing
 * input. build_jws ties these together. It signs the protected header (alg, url, nonce, and either
 * the account's JWK or its key id) and the payload with the transport's key, and returns the
 * flattened JWS JSON that signed requests post.
 */
#include "quillet/akey.hpp"

#include "common/openssl_errors.hpp"
#include "common/openssl_owner.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "quillet/trans.hpp"

namespace quillet {
namespace {

using ombri::OpenSslOwner;

// Copies what the memory BIO holds; a BIO with no bytes gives the empty text.
std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Reads one public coordinate and left-pads it to 32 bytes, the P-256 field size, so a coordinate
// with leading zero bytes still yields 32 bytes (43 base64url characters). A value that does not
// fit in 32 bytes makes BN_bn2binpad return -1, which fails here.
Result<std::string> coordinate(const PrivateKey& key, const char* name)
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &raw) != 1)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    OpenSslOwner<BIGNUM, BN_free> bn(raw);
    std::uint8_t bytes[32];
    if (BN_bn2binpad(bn.get(), bytes, sizeof bytes) != 32)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    return base64url(std::span<const std::uint8_t>(bytes, 32));
}

// True only for an EC key whose group is named prime256v1; a group name too long for the 64-byte
// buffer fails the read and counts as not P-256.
bool is_p256(EVP_PKEY* key)
{
    if (EVP_PKEY_is_a(key, "EC") != 1)
        return false;
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1)
        return false;
    return std::string_view(group, length) == SN_X9_62_prime256v1;
}

}  // namespace

void PrivateKey::Free::operator()(evp_pkey_st* key) const
{
    EVP_PKEY_free(key);
}

// Returns a second owner of the same OpenSSL key by raising its reference count; each owner's Free
// drops one reference. With no key, or a failed up-ref, the result is empty.
PrivateKey PrivateKey::share() const
{
    // Taking another reference only counts; it cannot fail on a key that exists.
    if (m_key && EVP_PKEY_up_ref(m_key.get()) == 1)
        return PrivateKey(m_key.get());
    return PrivateKey();
}

// The named-curve encoding records the curve by its name rather than as explicit parameters.
Result<PrivateKey> create_account_key()
{
    OpenSslOwner<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), SN_X9_62_prime256v1) != 1 ||
        EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        return fail("EcKey", ombri::drain_openssl_errors("unknown OpenSSL error"));
    return PrivateKey(raw);
}

Result<std::string> account_key_to_pem(const PrivateKey& key)
{
    OpenSslOwner<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    // "type-specific" is the SEC1 ECPrivateKey structure for an EC key.
    OpenSslOwner<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
    // An encoder context that found no encoder for this key, selection and format would write
    // nothing, so it is refused before encoding.
    if (!bio || !encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0 ||
        OSSL_ENCODER_to_bio(encoder.get(), bio.get()) != 1)
        return fail("private_key_to_pem", ombri::drain_openssl_errors("unknown OpenSSL error"));
    return bio_text(bio.get());
}

Result<PrivateKey> account_key_from_pem(const std::string& pem)
{
    OpenSslOwner<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return fail("Failed to read PEM", ombri::drain_openssl_errors("unknown OpenSSL error"));
    // An empty pass phrase callback result keeps an encrypted key from prompting.
    PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (!key)
        return fail("Failed to read PEM", ombri::drain_openssl_errors("unknown OpenSSL error"));
    // ES256 needs a P-256 key; any other key could only produce signatures the authority refuses.
    if (!is_p256(key.get()))
        return fail("Failed to read PEM", "not a P-256 EC private key");
    return key;
}

// Only x and y come from the key; the other JWK members keep their defaults (ES256, P-256, EC,
// sig).
Result<Jwk> public_jwk(const PrivateKey& key)
{
    auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
    if (!x)
        return ombri::unexpected(std::move(x).error());
    auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!y)
        return ombri::unexpected(std::move(y).error());
    Jwk jwk;
    jwk.x = std::move(*x);
    jwk.y = std::move(*y);
    return jwk;
}

Result<Jwk> account_jwk(const AcmeTransport& transport)
{
    return public_jwk(transport.key);
}

// The first DigestSign call, with no buffer, gives the largest DER length; the second writes the
// signature and sets the real length. The DER ECDSA-Sig is then parsed, and r and s are each
// padded to 32 bytes into the 64-byte r||s form that a JWS carries.
Result<std::vector<std::uint8_t>> sign_es256(const PrivateKey& key, std::string_view input)
{
    OpenSslOwner<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    std::vector<unsigned char> der(length);
    if (EVP_DigestSign(md.get(), der.data(), &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    const unsigned char* cursor = der.data();
    OpenSslOwner<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    if (!sig)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    std::vector<std::uint8_t> raw(64);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
        return fail(ombri::drain_openssl_errors("unknown OpenSSL error"));
    return raw;
}

// Kid form fails without a key id; Jwk form embeds the public key instead. The signing input is
// the base64url protected header, a dot, and the base64url payload.
Result<std::string> build_jws(const AcmeTransport& transport, const std::string& url, const std::string& nonce,
                              const std::string& payload_json, JwsForm form)
{
    Json header = Json::object();
    header["alg"] = "ES256";
    header["url"] = url;
    header["nonce"] = nonce;
    if (form == JwsForm::Jwk) {
        auto jwk = account_jwk(transport);
        if (!jwk)
            return ombri::unexpected(std::move(jwk).error());
        header["jwk"] = jwk->to_json();
    } else {
        if (!transport.key_id)
            return fail("no key id for a signed request");
        header["kid"] = *transport.key_id;
    }
    std::string protected_text = base64url(ombri::json::dump(header));
    // The JSON text "" (POST-as-GET) becomes an empty payload, not the base64url of two quote
    // characters; any other JSON is encoded as it stands, e.g. {} gives "e30".
    std::string payload_text = payload_json == "\"\"" ? std::string() : base64url(payload_json);
    auto signature = sign_es256(transport.key, protected_text + "." + payload_text);
    if (!signature)
        return ombri::unexpected(std::move(signature).error());
    Json body = Json::object();
    body["protected"] = protected_text;
    body["payload"] = payload_text;
    body["signature"] = base64url(*signature);
    return ombri::json::dump(body);
}

}  // namespace quillet
