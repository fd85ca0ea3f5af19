// The whole issuance road against a real ACME server (Pebble on loopback): account, orders of
// one and three names and a wildcard, HTTP-01 and DNS-01, RSA and P-384 keys, the download
// checked with OpenSSL; with every nonce accepted, with half of them and with nine in ten rejected.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "loopback_server.hpp"
#include "quillet/cert.hpp"
#include "quillet/dir.hpp"
#include "common/openssl_owner.hpp"
#include "quillet/log.hpp"
#include "quillet/order.hpp"
#include "support/pebble.hpp"
#include "support/tcp_proxy.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;

using ombri::OpenSslOwner;

void free_x509_stack(STACK_OF(X509) * stack)
{
    sk_X509_pop_free(stack, X509_free);
}

enum class Challenge { Http01, Dns01 };
enum class KeyKind { Rsa2048, P384 };

std::vector<OpenSslOwner<X509, X509_free>> read_certificates(const std::string& pem)
{
    std::vector<OpenSslOwner<X509, X509_free>> out;
    OpenSslOwner<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.emplace_back(cert);
    return out;
}

std::set<std::string> dns_names(X509* cert)
{
    std::set<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS)
            out.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Checks the chain as an application would: names, key match, key type, chain to Pebble's root.
void check_download(const DownloadedCertificate& download, const std::vector<std::string>& names, KeyKind kind,
                    const std::string& root_pem)
{
    ASSERT_TRUE(download.private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << download.private_key_pem;
    auto chain = read_certificates(download.chain_pem);
    ASSERT_GE(chain.size(), 2u) << download.chain_pem;
    X509* leaf = chain.front().get();
    EXPECT_EQ(dns_names(leaf), std::set<std::string>(names.begin(), names.end()));

    OpenSslOwner<BIO, BIO_free> bio(
        BIO_new_mem_buf(download.private_key_pem.data(), static_cast<int>(download.private_key_pem.size())));
    OpenSslOwner<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(leaf, key.get()), 1);
    if (kind == KeyKind::Rsa2048) {
        EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    } else {
        EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 384);
    }

    auto roots = read_certificates(root_pem);
    ASSERT_EQ(roots.size(), 1u);
    OpenSslOwner<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), roots.front().get());
    OpenSslOwner<STACK_OF(X509), free_x509_stack> untrusted(sk_X509_new_null());
    for (std::size_t i = 1; i < chain.size(); ++i)
        sk_X509_push(untrusted.get(), X509_dup(chain[i].get()));
    OpenSslOwner<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get());
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

// Pebble's DNS answers every name with 127.0.0.1, so its HTTP-01 validation comes here.
class Http01Responder {
public:
    Http01Responder()
        : m_server([this](const test::HttpAsked& asked) {
              std::lock_guard lock(m_mutex);
              const std::string prefix = "/.well-known/acme-challenge/";
              if (asked.path.starts_with(prefix))
                  if (auto it = m_bodies.find(asked.path.substr(prefix.size())); it != m_bodies.end())
                      return test::HttpAnswer{200, {{"Content-Type", "text/plain"}}, it->second};
              return test::HttpAnswer{404, {}, "not found"};
          })
    {
    }

    std::uint16_t port() const { return m_server.port(); }
    void add(const std::string& token, const std::string& body)
    {
        std::lock_guard lock(m_mutex);
        m_bodies[token] = body;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_bodies;
    test::LoopbackServer m_server;
};

class PebbleFlow : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        m_pebble = std::make_unique<ombri::test::Pebble>(ombri::test::PebbleOptions{m_http.port(), GetParam()});
        m_directory_url = m_pebble->directory_url();
        m_trust = Trust{m_pebble->https_root_file().string()};
    }

    void TearDown() override { m_pebble.reset(); }

    Result<AcmeAccount> new_account()
    {
        auto directory = fetch_directory(DirectoryChoice::custom(m_directory_url), m_trust);
        if (!directory)
            return ombri::unexpected(std::move(directory).error());
        return register_new_account(*directory, {"mailto:admin@example.com"});
    }

    // The road of the issuance flow, from the order to the downloaded chain.
    Result<DownloadedCertificate> issue(const AcmeAccount& account, const std::vector<std::string>& names,
                                        Challenge challenge, KeyKind kind)
    {
        auto order = create_order(account, names.front(), {names.begin() + 1, names.end()});
        if (!order)
            return ombri::unexpected(std::move(order).error());
        auto authorizations = fetch_authorizations(*order);
        if (!authorizations)
            return ombri::unexpected(std::move(authorizations).error());
        if (authorizations->size() != names.size())
            return fail("unexpected number of authorizations");
        std::vector<AcmeChallenge> chosen;
        for (const auto& authorization : *authorizations) {
            auto found = challenge == Challenge::Http01 ? find_http_challenge(authorization)
                                                        : find_dns_challenge(authorization);
            if (!found)
                return fail("challenge type not offered");
            if (challenge == Challenge::Http01) {
                auto body = http_challenge_body(*found);
                if (!body)
                    return ombri::unexpected(std::move(body).error());
                m_http.add(found->challenge.token, *body);
            } else {
                auto value = dns_challenge_value(*found);
                if (!value)
                    return ombri::unexpected(std::move(value).error());
                m_pebble->set_txt("_acme-challenge." + authorization.authorization.identifier.value, *value);
            }
            chosen.push_back(std::move(*found));
        }
        for (const auto& found : chosen) {
            auto triggered = signed_post(account->transport, found.challenge.url, Json::object());
            if (!triggered)
                return ombri::unexpected(std::move(triggered).error());
            auto record = read_json_body<ApiChallenge>(std::move(*triggered));
            if (!record)
                return ombri::unexpected(std::move(record).error());
            auto decided = poll_authorization(account, found.authorization_url, 100ms, 60s);
            if (!decided)
                return ombri::unexpected(std::move(decided).error());
            if (!decided->status || *decided->status != "valid") {
                for (const auto& c : decided->challenges)
                    if (c.error)
                        return fail("Validation failed: " + format_problem(*c.error));
                return fail("Validation failed and no error found");
            }
        }
        std::optional<ReadyOrder> ready;
        for (int i = 0; i < 300 && !(ready = order_ready_for_finalize(*order)); ++i) {
            std::this_thread::sleep_for(100ms);
            if (auto refreshed = refresh_order(*order); !refreshed)
                return ombri::unexpected(std::move(refreshed).error());
        }
        if (!ready)
            return fail("order never became ready");
        auto key = kind == KeyKind::Rsa2048 ? create_rsa_key(2048) : create_p384_key();
        if (!key)
            return ombri::unexpected(std::move(key).error());
        auto valid = finalize_order(std::move(*ready), std::move(*key), names, 100ms);
        if (!valid)
            return ombri::unexpected(std::move(valid).error());
        return download_certificate(std::move(*valid));
    }

    Http01Responder m_http;
    std::unique_ptr<ombri::test::Pebble> m_pebble;
    std::string m_directory_url;
    Trust m_trust;
};

TEST_P(PebbleFlow, AccountIsRegisteredAndFoundAgainWithItsKey)
{
    auto account = new_account();
    ASSERT_TRUE(account) << account.error().full_text();
    ASSERT_TRUE((*account)->transport.key_id);
    EXPECT_EQ((*account)->account.status.value_or(""), "valid");
    EXPECT_EQ((*account)->account.contact, std::vector<std::string>{"mailto:admin@example.com"});

    auto pem = export_account_key_pem(*account);
    ASSERT_TRUE(pem) << pem.error().full_text();
    EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << *pem;

    auto directory = fetch_directory(DirectoryChoice::custom(m_directory_url), m_trust);
    ASSERT_TRUE(directory) << directory.error().full_text();
    auto again = load_account_from_pem(*directory, *pem, {"mailto:admin@example.com"});
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ((*again)->transport.key_id, (*account)->transport.key_id);
    auto first_jwk = account_jwk((*account)->transport);
    auto second_jwk = account_jwk((*again)->transport);
    ASSERT_TRUE(first_jwk && second_jwk);
    EXPECT_EQ(thumbprint_text(jwk_thumbprint(*first_jwk)).value(), thumbprint_text(jwk_thumbprint(*second_jwk)).value());
}

TEST_P(PebbleFlow, CertificatesAreIssuedForEveryChallengeAndKeyType)
{
    struct Case {
        std::vector<std::string> names;
        Challenge challenge;
        KeyKind kind;
    };
    const Case cases[] = {
        {{"one.example.com"}, Challenge::Http01, KeyKind::Rsa2048},
        {{"a.example.org", "b.example.org", "c.example.org"}, Challenge::Http01, KeyKind::P384},
        {{"three.example.net", "www.three.example.net", "api.three.example.net"}, Challenge::Dns01, KeyKind::Rsa2048},
        {{"*.wild.example.com", "wild.example.com"}, Challenge::Dns01, KeyKind::P384},
    };
    std::atomic<int> retries{0};
    set_log_sink([&](LogLevel, std::string_view, std::string_view message) {
        if (message == "Retrying on bad nonce")
            ++retries;
    });
    auto account = new_account();
    ASSERT_TRUE(account) << account.error().full_text();
    const std::string root = m_pebble->issuing_root_pem();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.front());
        auto download = issue(*account, c.names, c.challenge, c.kind);
        ASSERT_TRUE(download) << download.error().full_text() << "\n" << m_pebble->logs();
        check_download(*download, c.names, c.kind, root);
    }
    set_log_sink(nullptr);
    if (GetParam() >= 50) {
        EXPECT_GT(retries.load(), 0);
    }
}

// Pebble's listener sits behind a relay that counts the TCP connections: every request of an
// issuance, and of the next one in the same process, rides on one kept-alive connection, also
// when most nonces are rejected.
TEST_P(PebbleFlow, IssuancesReuseOneConnectionToTheAuthority)
{
    ombri::test::TcpProxy proxy(m_pebble->acme_port());
    const std::string relayed = "https://127.0.0.1:" + std::to_string(proxy.port());
    m_directory_url = relayed + "/dir";
    auto account = new_account();
    ASSERT_TRUE(account) << account.error().full_text();
    // Pebble names its URLs after the host it was asked at, so they all lead through the relay.
    ASSERT_TRUE((*account)->transport.key_id && (*account)->transport.key_id->starts_with(relayed + "/"))
        << (*account)->transport.key_id.value_or("");
    EXPECT_EQ(proxy.accepted(), 1);
    for (const std::string name : {"reuse-one.example.com", "reuse-two.example.com"}) {
        SCOPED_TRACE(name);
        auto download = issue(*account, {name}, Challenge::Http01, KeyKind::P384);
        ASSERT_TRUE(download) << download.error().full_text() << "\n" << m_pebble->logs();
        EXPECT_EQ(proxy.accepted(), 1);
    }
}

TEST_P(PebbleFlow, RefusedValidationComesBackWithTheAuthoritysProblem)
{
    auto account = new_account();
    ASSERT_TRUE(account) << account.error().full_text();
    auto order = create_order(*account, "nobody-serves.example.com", {});
    ASSERT_TRUE(order) << order.error().full_text();
    auto authorizations = fetch_authorizations(*order);
    ASSERT_TRUE(authorizations && authorizations->size() == 1u);
    auto found = find_http_challenge(authorizations->front());
    ASSERT_TRUE(found);
    // No proof is published: the responder answers 404.
    auto triggered = signed_post((*account)->transport, found->challenge.url, Json::object());
    ASSERT_TRUE(triggered) << triggered.error().full_text();
    auto decided = poll_authorization(*account, found->authorization_url, 100ms, 60s);
    ASSERT_TRUE(decided) << decided.error().full_text();
    EXPECT_EQ(decided->status.value_or(""), "invalid");
    ASSERT_TRUE(order_ready_for_finalize(*order) == std::nullopt);
    ASSERT_TRUE(refresh_order(*order));
    EXPECT_EQ(order->order.status.value_or(""), "invalid");
}

std::string rejection_name(const ::testing::TestParamInfo<int>& info)
{
    return "Reject" + std::to_string(info.param) + "Percent";
}

INSTANTIATE_TEST_SUITE_P(NonceRejection, PebbleFlow, ::testing::Values(0, 50, 90),
                         rejection_name);

// The bound on the attempts of one request leaves room for an authority that rejects nearly
// every nonce: twenty issuances in a row all get their certificates. Only the highest rejection
// rate tells, so the case runs with it alone.
class PebbleFlowRejectingNearlyEveryNonce : public PebbleFlow {};

TEST_P(PebbleFlowRejectingNearlyEveryNonce, TwentyIssuancesAllGetThroughRejectedNonces)
{
    auto account = new_account();
    ASSERT_TRUE(account) << account.error().full_text();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "many-" + std::to_string(i) + ".example.com";
        SCOPED_TRACE(name);
        auto download = issue(*account, {name}, Challenge::Http01, KeyKind::P384);
        ASSERT_TRUE(download) << download.error().full_text() << "\n" << m_pebble->logs();
    }
}

INSTANTIATE_TEST_SUITE_P(NonceRejection, PebbleFlowRejectingNearlyEveryNonce, ::testing::Values(90),
                         rejection_name);

}  // namespace
}  // namespace quillet
