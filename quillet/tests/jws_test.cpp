// Signing and encodings: the JWS, the raw ES256 signature, the JWK thumbprint, account key PEM,
// and the key authorization with its token check.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <memory>

#include "common/base64.hpp"
#include "quillet/auth.hpp"
#include "quillet/cert.hpp"
#include "quillet/trans.hpp"

namespace quillet {
namespace {

std::string decode_text(const std::string& text)
{
    auto bytes = ombri::base64url_decode(text);
    EXPECT_TRUE(bytes) << text;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

AcmeTransport test_transport()
{
    auto key = create_account_key();
    EXPECT_TRUE(key);
    return AcmeTransport{std::string("https://ca.test/acct/1"), std::move(*key),
                         std::make_shared<NoncePool>("https://ca.test/nonce")};
}

// Verifies a raw r||s signature with OpenSSL by rebuilding the DER form it expects.
bool verify_raw_es256(const PrivateKey& key, const std::string& input, const std::vector<std::uint8_t>& raw)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int der_length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(md, der, static_cast<std::size_t>(der_length),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    return ok;
}

TEST(Base64url, HasNoPaddingAndTheUrlAlphabet)
{
    const std::pair<std::string, std::size_t> cases[] = {{"", 0}, {"a", 2}, {"ab", 3}, {"abc", 4}, {"\xFB\xFF", 3}};
    for (const auto& [input, length] : cases) {
        std::string out = base64url(input);
        EXPECT_EQ(out.size(), length);
        EXPECT_EQ(out.find_first_of("=+/"), std::string::npos) << out;
    }
}

TEST(BuildJws, SignsProtectedDotPayloadWithARaw64ByteSignature)
{
    AcmeTransport transport = test_transport();
    struct Case {
        const char* name;
        std::string payload;
        JwsForm form;
    };
    const Case cases[] = {
        {"kid with payload", R"({"identifiers":[]})", JwsForm::Kid},
        {"jwk form", R"({"contact":[],"termsOfServiceAgreed":true})", JwsForm::Jwk},
        {"post as get", R"("")", JwsForm::Kid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = build_jws(transport, "https://ca.test/order", "nonce-1", c.payload, c.form);
        ASSERT_TRUE(body) << body.error().full_text();
        auto jws = ombri::json::parse(*body);
        ASSERT_TRUE(jws);
        std::vector<std::string> keys;
        for (const auto& [k, v] : jws->items())
            keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"protected", "payload", "signature"}));

        auto header = ombri::json::parse(decode_text((*jws)["protected"].get<std::string>()));
        ASSERT_TRUE(header);
        EXPECT_EQ((*header)["alg"], "ES256");
        EXPECT_EQ((*header)["url"], "https://ca.test/order");
        EXPECT_EQ((*header)["nonce"], "nonce-1");
        EXPECT_EQ(header->contains("kid"), c.form == JwsForm::Kid);
        EXPECT_EQ(header->contains("jwk"), c.form == JwsForm::Jwk);
        if (c.form == JwsForm::Jwk) {
            EXPECT_EQ(ombri::json::dump((*header)["jwk"]), ombri::json::dump(account_jwk(transport)->to_json()));
        }

        std::string payload = (*jws)["payload"].get<std::string>();
        if (c.payload == R"("")") {
            EXPECT_EQ(payload, "");
        } else {
            EXPECT_EQ(decode_text(payload), c.payload);
        }

        std::string signature_text = (*jws)["signature"].get<std::string>();
        EXPECT_EQ(signature_text.size(), 86u);
        auto raw = ombri::base64url_decode(signature_text);
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->size(), 64u);
        std::string input = (*jws)["protected"].get<std::string>() + "." + payload;
        EXPECT_TRUE(verify_raw_es256(transport.key, input, *raw));
        EXPECT_FALSE(verify_raw_es256(transport.key, input + "x", *raw));
    }
}

TEST(BuildJws, EverySignatureIsSixtyFourBytes)
{
    AcmeTransport transport = test_transport();
    // Among many signatures some have r or s below 2^248; they must still be 32 bytes each.
    for (int i = 0; i < 300; ++i) {
        auto raw = sign_es256(transport.key, "input " + std::to_string(i));
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->size(), 64u);
        ASSERT_TRUE(verify_raw_es256(transport.key, "input " + std::to_string(i), *raw));
    }
}

TEST(Thumbprint, EqualsAnIndependentRfc7638Computation)
{
    AcmeTransport transport = test_transport();
    // The public point from its uncompressed octet form (04 || X || Y), not from the coordinates.
    unsigned char point[65];
    std::size_t length = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(transport.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                              &length),
              1);
    ASSERT_EQ(length, 65u);
    std::string x = ombri::base64url_encode(std::span<const std::uint8_t>(point + 1, 32));
    std::string y = ombri::base64url_encode(std::span<const std::uint8_t>(point + 33, 32));
    std::string canonical = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + x + "\",\"y\":\"" + y + "\"}";
    unsigned char digest[32];
    unsigned int digest_length = 0;
    ASSERT_EQ(EVP_Digest(canonical.data(), canonical.size(), digest, &digest_length, EVP_sha256(), nullptr), 1);
    std::string expected = ombri::base64url_encode(std::span<const std::uint8_t>(digest, 32));

    auto jwk = account_jwk(transport);
    ASSERT_TRUE(jwk);
    EXPECT_EQ(jwk->x, x);
    EXPECT_EQ(jwk->y, y);
    EXPECT_EQ(thumbprint_text(jwk_thumbprint(*jwk)).value(), expected);
    EXPECT_EQ(thumbprint_text(jwk_thumbprint(*account_jwk(transport))).value(), expected);
}

TEST(Thumbprint, MatchesAKnownVector)
{
    // The P-256 key of RFC 7515 appendix A.3 and its RFC 7638 thumbprint, computed with the
    // openssl command line over the canonical JSON text.
    Jwk jwk;
    jwk.x = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
    jwk.y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
    EXPECT_EQ(ombri::json::dump(jwk_thumbprint(jwk).to_json()),
              R"({"crv":"P-256","kty":"EC","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})");
    EXPECT_EQ(thumbprint_text(jwk_thumbprint(jwk)).value(), "oKIywvGUpTVTyxMQ3bwIIeQUudfr_CkLMjCE19ECD-U");
}

// For as long as it lives, this thread's OpenSSL calls see a library context with no algorithm at
// all, as where a configuration leaves SHA-256 out.
class NoAlgorithms {
public:
    NoAlgorithms() : m_context(OSSL_LIB_CTX_new()), m_null(OSSL_PROVIDER_load(m_context, "null"))
    {
        m_before = OSSL_LIB_CTX_set0_default(m_context);
    }
    ~NoAlgorithms()
    {
        OSSL_LIB_CTX_set0_default(m_before);
        OSSL_PROVIDER_unload(m_null);
        OSSL_LIB_CTX_free(m_context);
    }
    NoAlgorithms(const NoAlgorithms&) = delete;
    NoAlgorithms& operator=(const NoAlgorithms&) = delete;

private:
    OSSL_LIB_CTX* m_context;
    OSSL_PROVIDER* m_null;
    OSSL_LIB_CTX* m_before = nullptr;
};

// A digest OpenSSL cannot compute is an error, never a made-up value sent to the authority.
TEST(Sha256, FailureIsAnErrorThatTheKeyAuthorizationPassesOn)
{
    AcmeTransport transport = test_transport();
    const std::string token = "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA";
    {
        NoAlgorithms none;
        auto digest = sha256("abc");
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().text(), "SHA-256 failed");
        EXPECT_FALSE(digest.error().full_text().empty());
        for (bool for_dns : {false, true}) {
            auto authorization = compute_key_authorization(token, transport, for_dns);
            ASSERT_FALSE(authorization);
            EXPECT_EQ(authorization.error().text(), "SHA-256 failed");
        }
    }
    auto digest = sha256("abc");
    ASSERT_TRUE(digest);
    EXPECT_EQ(base64url(*digest), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(AccountKeyPem, RoundTripsAndRefusesOtherKeys)
{
    AcmeTransport transport = test_transport();
    auto pem = account_key_to_pem(transport.key);
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
    auto again = account_key_from_pem(*pem);
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ(public_jwk(*again)->x, account_jwk(transport)->x);

    auto pkcs8 = private_key_to_pkcs8_pem(transport.key);
    ASSERT_TRUE(pkcs8);
    EXPECT_TRUE(account_key_from_pem(*pkcs8));

    auto rsa = create_rsa_key(2048);
    ASSERT_TRUE(rsa);
    auto p384 = create_p384_key();
    ASSERT_TRUE(p384);
    for (const std::string& text : {*private_key_to_pkcs8_pem(*rsa), *private_key_to_pkcs8_pem(*p384),
                                    std::string("not a pem"), std::string()}) {
        auto refused = account_key_from_pem(text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "Failed to read PEM");
    }
}

TEST(KeyAuthorization, RefusesTokensThatAreEmptyTooLongOrOutsideTheBase64urlAlphabet)
{
    AcmeTransport transport = test_transport();
    std::string thumb = thumbprint_text(jwk_thumbprint(*account_jwk(transport))).value();
    struct Case {
        std::string token;
        // The refusal's text; empty when the token is accepted.
        std::string refused;
    };
    const Case cases[] = {
        {"evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA", ""},
        {"a", ""},
        {std::string(256, 'A'), ""},
        {"", "Invalid challenge token: empty"},
        {std::string(257, 'A'), "Invalid challenge token: 257 characters, more than 256"},
        {std::string(4 << 20, 'A'), "Invalid challenge token: 4194304 characters, more than 256"},
        {"../../etc/passwd", "Invalid challenge token: not base64url"},
        {"abc def", "Invalid challenge token: not base64url"},
        {"abc=", "Invalid challenge token: not base64url"},
        {"abc+/", "Invalid challenge token: not base64url"},
        {"a\nb", "Invalid challenge token: not base64url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.substr(0, 64));
        auto http = compute_key_authorization(c.token, transport, false);
        auto dns = compute_key_authorization(c.token, transport, true);
        if (!c.refused.empty()) {
            ASSERT_FALSE(http);
            EXPECT_EQ(http.error().text(), c.refused);
            ASSERT_FALSE(dns);
            EXPECT_EQ(dns.error().text(), c.refused);
            continue;
        }
        ASSERT_TRUE(http && dns);
        EXPECT_EQ(*http, c.token + "." + thumb);
        EXPECT_EQ(*dns, base64url(sha256(*http).value()));
        EXPECT_EQ(dns->size(), 43u);
    }
}

}  // namespace
}  // namespace quillet
