// The issuance flow against an authority that answers wrongly in one way at a time: a
// certificate that cannot serve the job, an order for other names, more authorizations than
// names, challenge tokens no responder or TXT record should carry. Each is refused before
// anything of it is used or stored; a renewal keeps the certificate it has.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "acme/account.hpp"
#include "acme/authority_cache.hpp"
#include "acme/flow.hpp"
#include "acme/issued_certificate.hpp"
#include "acme/job_registry.hpp"
#include "acme/runner.hpp"
#include "cert/files.hpp"
#include "common/base64.hpp"
#include "common/openssl_owner.hpp"
#include "lib/startup_recovery.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/kept_orders.hpp"
#include "storage/logs.hpp"
#include "storage/renewal_policy.hpp"
#include "storage/settings.hpp"
#include "support/acme_standin.hpp"
#include "support/cert_checks.hpp"
#include "support/fake_data_protection.hpp"
#include "support/issue_job.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri::test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::hours k_day{24};

StandinLeaf leaf_with(const std::function<void(StandinLeaf&)>& change)
{
    StandinLeaf leaf;
    change(leaf);
    return leaf;
}

StandinAnswers answers_with(const std::function<void(StandinAnswers&)>& change)
{
    StandinAnswers answers;
    change(answers);
    return answers;
}

class AuthorityAnswersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto created = open_app_state(m_dir.path() / "data", "linux", false, std::make_shared<FakeDataProtection>());
        ASSERT_TRUE(created.has_value()) << created.error().to_text();
        m_state = *created;
        set_setting("http01_port", std::to_string(pick_free_port()));
        m_options.timing.poll_interval = 50ms;
        m_options.timing.finalize_interval = 50ms;
        m_options.timing.manual_pause = 50ms;
        // The stand-in decides a challenge without looking at the proof.
        m_options.self_check = [](const ChallengeServer&, std::string_view, std::string_view, std::uint16_t,
                                  const std::function<bool()>&) -> Result<void> { return {}; };
    }

    void set_setting(std::string_view key, std::string_view value)
    {
        auto db = m_state->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, key, value).has_value());
    }

    static IssueRequest request(std::string challenge_type = "http01")
    {
        IssueRequest req;
        req.domain = "a.answers.test";
        req.alt_names = {"www.answers.test"};
        req.challenge_type = std::move(challenge_type);
        req.dns_manual = req.challenge_type == "dns01";
        req.contact_email = "ops@answers.test";
        return req;
    }

    IssueJob make_job(IssueRequest req, std::optional<std::int64_t> cert_id = std::nullopt)
    {
        IssueJob job = job_on_state(*m_state, std::move(req));
        job.confirm_flag->store(true);
        job.cert_id = cert_id;
        return job;
    }

    // Runs the flow of `req` against `authority`.
    Result<IssuedCertificate> issue(AcmeStandin& authority, IssueRequest req = request())
    {
        ScopedEnv directory("OMBRI_ACME_DIRECTORY_URL", authority.directory_url());
        ScopedEnv root("OMBRI_ACME_CA_FILE", authority.https_root_file().string());
        IssueJob job = make_job(std::move(req));
        return run_issue_flow_with(job, m_options);
    }

    // Runs a whole job, flow and runner, against `authority`: a renewal of `cert_id` when given.
    // Gives the job's final status.
    // `with_job` sees the job before it runs.
    JobStatus run_job(AcmeStandin& authority, std::optional<std::int64_t> cert_id = std::nullopt,
                      const std::function<void(const IssueJob&)>& with_job = {})
    {
        ScopedEnv directory("OMBRI_ACME_DIRECTORY_URL", authority.directory_url());
        ScopedEnv root("OMBRI_ACME_CA_FILE", authority.https_root_file().string());
        IssueJob job = make_job(request(), cert_id);
        if (with_job)
            with_job(job);
        {
            auto db = m_state->db()->lock();
            auto logged = insert_job_log(*db, cert_id ? "renew" : "issue", "a.answers.test");
            EXPECT_TRUE(logged);
            job.job_log_id = logged ? *logged : 0;
        }
        const std::string job_id = job.job_id;
        m_state->jobs()->lock()->insert_or_assign(job_id, initial_job_status(job_id, "a.answers.test", cert_id));
        run_issue_job_with(std::move(job), [this](IssueJob& j) { return run_issue_flow_with(j, m_options); });
        return m_state->jobs()->lock()->at(job_id);
    }

    // The row of a.answers.test being renewed, its files in `folder` ("old chain", "old key",
    // "old pfx"), as the only row.
    CertificateRecord renewing_row(const std::filesystem::path& folder, std::string issued_at, std::string expires_at)
    {
        std::filesystem::create_directories(folder);
        write_file(folder / "fullchain.pem", "old chain");
        write_file(folder / "privkey.pem", "old key");
        write_file(folder / "cert.pfx", "old pfx");
        CertificateRecord record;
        record.domain = "a.answers.test";
        record.alt_names = {"www.answers.test"};
        record.challenge_type = "http01";
        record.directory = "staging";
        record.status = CertificateStatus::Renewing;
        record.cert_chain_path = (folder / "fullchain.pem").string();
        record.private_key_path = (folder / "privkey.pem").string();
        record.issuer = "Old CA";
        record.issued_at = std::move(issued_at);
        record.expires_at = std::move(expires_at);
        record.contact_email = "ops@answers.test";
        auto db = m_state->db()->lock();
        EXPECT_TRUE(db->execute("DELETE FROM certificates"));
        auto inserted = insert_certificate_record(*db, record);
        EXPECT_TRUE(inserted);
        record.id = inserted ? *inserted : 0;
        return record;
    }

    std::vector<CertificateRecord> rows()
    {
        auto db = m_state->db()->lock();
        auto listed = list_certificate_records(*db);
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<CertificateRecord>{};
    }

    static bool asked_for(const AcmeStandin& authority, std::string_view prefix)
    {
        const auto requests = authority.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [&](const std::string& request) { return request.starts_with(prefix); });
    }

    static std::string text_of(const BackendError& error)
    {
        return error.to_text() + " / " + error.detail().value_or("");
    }

    TempDir m_dir;
    std::shared_ptr<AppState> m_state;
    FlowOptions m_options;
};

// The public key of a PKCS#8 PEM key equals the one of the chain's first certificate.
bool leaf_has_key(const std::string& chain_pem, const std::string& key_pem)
{
    OpenSslOwner<BIO, BIO_free> chain(
        BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
    OpenSslOwner<BIO, BIO_free> key_text(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    OpenSslOwner<X509, X509_free> leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
    OpenSslOwner<EVP_PKEY, EVP_PKEY_free> key(
        PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr));
    return leaf && key && EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()) == 1;
}

TEST_F(AuthorityAnswersTest, DownloadedCertificateMustFitTheJob)
{
    auto private_key_block = [] {
        OpenSslOwner<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
        OpenSslOwner<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(length));
    };
    const struct {
        const char* name;
        StandinLeaf leaf;
        // Empty when the certificate is taken.
        std::string code;
        std::string message;
        std::string detail_start;
    } cases[] = {
        {"the job's names and key", {}, "", "", ""},
        {"names in other letter case and order", leaf_with([](StandinLeaf& l) {
             l.names = std::vector<std::string>{"WWW.answers.test", "A.Answers.Test"};
         }),
         "", "", ""},
        {"issued two minutes ahead of our clock", leaf_with([](StandinLeaf& l) { l.not_before = 2min; }), "", "", ""},
        {"another key", leaf_with([](StandinLeaf& l) { l.other_key = true; }), "ERR_CERT_DOWNLOAD",
         "下载的证书与申请不符", "证书的公钥不是本次申请的密钥"},
        {"the issuer first", leaf_with([](StandinLeaf& l) { l.issuer_first = true; }), "ERR_CERT_DOWNLOAD",
         "下载的证书与申请不符", "证书的公钥不是本次申请的密钥"},
        {"other names only", leaf_with([](StandinLeaf& l) { l.names = std::vector<std::string>{"other.example"}; }),
         "ERR_CERT_DOWNLOAD", "下载的证书与申请不符",
         "证书的域名（other.example）与申请的域名（a.answers.test, www.answers.test）不一致"},
        {"a name too many", leaf_with([](StandinLeaf& l) {
             l.names = std::vector<std::string>{"a.answers.test", "www.answers.test", "extra.answers.test"};
         }),
         "ERR_CERT_DOWNLOAD", "下载的证书与申请不符",
         "证书的域名（a.answers.test, extra.answers.test, www.answers.test）与申请的域名"},
        {"a name missing", leaf_with([](StandinLeaf& l) { l.names = std::vector<std::string>{"a.answers.test"}; }),
         "ERR_CERT_DOWNLOAD", "下载的证书与申请不符", "证书的域名（a.answers.test）与申请的域名"},
        {"no names", leaf_with([](StandinLeaf& l) { l.names = std::vector<std::string>{}; }), "ERR_CERT_DOWNLOAD",
         "下载的证书与申请不符", "证书的域名（无）与申请的域名"},
        {"expired ten days ago", leaf_with([](StandinLeaf& l) {
             l.not_before = -100 * k_day;
             l.not_after = -10 * k_day;
         }),
         "ERR_CERT_DOWNLOAD", "下载的证书与申请不符", "证书已于 "},
        {"ended two minutes ago", leaf_with([](StandinLeaf& l) {
             l.not_before = -6 * k_day;
             l.not_after = -2min;
         }),
         "ERR_CERT_DOWNLOAD", "下载的证书与申请不符", "证书已于 "},
        {"valid only from next year", leaf_with([](StandinLeaf& l) {
             l.not_before = 365 * k_day;
             l.not_after = 455 * k_day;
         }),
         "ERR_CERT_DOWNLOAD", "下载的证书与申请不符", "证书自 "},
        {"a key block first", leaf_with([&](StandinLeaf& l) { l.before_chain = private_key_block(); }),
         "ERR_CERT_DOWNLOAD", "下载的证书链无效", "证书链的第 1 段不是证书，而是 PRIVATE KEY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcmeStandin authority(answers_with([&](StandinAnswers& a) { a.leaf = c.leaf; }));
        auto issued = issue(authority);
        ASSERT_EQ(authority.csr_names().size(), 1u);
        if (c.code.empty()) {
            ASSERT_TRUE(issued) << text_of(issued.error());
            EXPECT_TRUE(leaf_has_key(issued->chain_pem, issued->key_pem));
            continue;
        }
        ASSERT_FALSE(issued);
        EXPECT_EQ(error_code_name(issued.error().code()), c.code);
        EXPECT_EQ(issued.error().message(), c.message);
        EXPECT_TRUE(issued.error().detail().value_or("").starts_with(c.detail_start)) << text_of(issued.error());
    }
}

// The PEM armour of `der` under `label`, in lines of 64 characters.
std::string pem_block(const std::string& label, const std::string& der)
{
    const std::string text = base64_encode(der);
    std::string out = "-----BEGIN " + label + "-----\n";
    for (std::size_t at = 0; at < text.size(); at += 64)
        out += text.substr(at, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

// The bytes inside the first PEM block of `pem`.
std::string der_of(const std::string& pem)
{
    const std::size_t begin = pem.find('\n') + 1;
    const std::size_t end = pem.find("-----END");
    std::string text;
    for (char c : pem.substr(begin, end - begin))
        if (c != '\n' && c != '\r')
            text += c;
    auto bytes = base64_decode(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string with_crlf(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// The CERTIFICATE blocks of a text with LF line ends: what a chain the program takes is stored as.
std::string certificate_blocks(const std::string& text)
{
    std::string lf;
    for (char c : text)
        if (c != '\r')
            lf += c;
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    std::string out;
    for (std::size_t at = lf.find(begin); at != std::string::npos; at = lf.find(begin, at + 1)) {
        const std::size_t stop = lf.find(end, at);
        out += lf.substr(at, stop + end.size() - at);
    }
    return out;
}

std::vector<std::string> dns_entries(const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    for (const auto& name : names)
        out.push_back("DNS:" + name);
    return out;
}

// The certificate authorities the chains of a test are made of: a root, the intermediate it
// certified, an older root that cross-signed it, and another CA.
struct ChainPki {
    TestAuthority root{"Answers Root"};
    TestAuthority intermediate = root.intermediate({.common_name = "Answers Intermediate"});
    TestAuthority old_root{"Answers Old Root"};
    TestAuthority unrelated{"Unrelated CA"};
    // Another CA of the intermediate's name.
    TestAuthority namesake = unrelated.intermediate({.common_name = "Answers Intermediate"});
    TestAuthority expired_intermediate = root.intermediate(
        {.common_name = "Answers Intermediate", .not_before = -400 * k_day, .not_after = -k_day});
    // A CA that may certify no further CA, and one it certified all the same.
    TestAuthority path_zero = root.intermediate({.common_name = "Answers Path Zero", .path_length = 0});
    TestAuthority under_path_zero = path_zero.intermediate({.common_name = "Answers Under Path Zero"});
    // A certificate that says it is no CA, whose key certified a CA all the same.
    TestAuthority not_a_ca = root.intermediate({.common_name = "Answers Not A CA", .ca = false});
    TestAuthority under_not_a_ca = not_a_ca.intermediate({.common_name = "Answers Under Not A CA"});
    // Intermediates by their extended key usage: one a web server's chain may hold, and ones it
    // may not.
    TestAuthority server_auth_intermediate =
        root.intermediate({.common_name = "Answers Server CA", .extended_key_usage = "serverAuth,clientAuth"});
    TestAuthority any_use_intermediate =
        root.intermediate({.common_name = "Answers Any Use CA", .extended_key_usage = "anyExtendedKeyUsage"});
    TestAuthority any_use_server_intermediate = root.intermediate(
        {.common_name = "Answers Any Use Server CA", .extended_key_usage = "anyExtendedKeyUsage,serverAuth"});
    TestAuthority client_auth_intermediate =
        root.intermediate({.common_name = "Answers Client CA", .extended_key_usage = "clientAuth"});
    TestAuthority code_signing_intermediate =
        root.intermediate({.common_name = "Answers Code CA", .extended_key_usage = "codeSigning"});
    // A CA for any use under one for clients only.
    TestAuthority under_client_auth = client_auth_intermediate.intermediate({.common_name = "Answers Under Client CA"});
    // Two CAs that certified each other.
    TestAuthority loop_a{"Answers Loop A"};
    TestAuthority loop_b{"Answers Loop B"};

    // A leaf of the request's key for the job's names, changed by `change`.
    static TestCertificate leaf_spec(const std::vector<std::string>& names,
                                     const std::function<void(TestCertificate&)>& change = {})
    {
        TestCertificate spec{.common_name = names.front(), .alt_names = dns_entries(names),
                             .extended_key_usage = "serverAuth"};
        if (change)
            change(spec);
        return spec;
    }
};

using ChainMaker = std::function<std::string(const ChainPki& pki, const std::string& key,
                                             const std::vector<std::string>& names)>;

// A leaf of the intermediate, changed by `change`, followed by the intermediate.
ChainMaker leaf_and_intermediate(std::function<void(TestCertificate&)> change = {})
{
    return [change](const ChainPki& pki, const std::string& key, const std::vector<std::string>& names) {
        return pki.intermediate.issue(key, ChainPki::leaf_spec(names, change)) + pki.intermediate.certificate_pem();
    };
}

// A leaf of `issuer` followed by the given blocks.
ChainMaker leaf_of(TestAuthority ChainPki::*issuer, std::function<std::string(const ChainPki&)> above)
{
    return [issuer, above](const ChainPki& pki, const std::string& key, const std::vector<std::string>& names) {
        return (pki.*issuer).issue(key, ChainPki::leaf_spec(names)) + above(pki);
    };
}

// A leaf under `count` intermediates, each certified by the one above it and the topmost by the
// root, followed by all of them.
ChainMaker leaf_under_intermediates(std::size_t count)
{
    return [count](const ChainPki& pki, const std::string& key, const std::vector<std::string>& names) {
        std::vector<TestAuthority> cas{pki.root};
        for (std::size_t i = 0; i < count; ++i)
            cas.push_back(cas.back().intermediate({.common_name = "Answers Level " + std::to_string(i + 1)}));
        std::string chain = cas.back().issue(key, ChainPki::leaf_spec(names));
        for (auto ca = cas.rbegin(); ca + 1 != cas.rend(); ++ca)
            chain += ca->certificate_pem();
        return chain;
    };
}

// The second block of a leaf-and-intermediate chain replaced by what `change` makes of it.
ChainMaker intermediate_changed(std::function<std::string(const std::string& intermediate)> change)
{
    return [change](const ChainPki& pki, const std::string& key, const std::vector<std::string>& names) {
        return pki.intermediate.issue(key, ChainPki::leaf_spec(names)) + change(pki.intermediate.certificate_pem());
    };
}

// A chain that clients cannot load, or whose leaf cannot serve the job, is refused before
// anything of it is stored; one they can is stored as its certificates alone, and nginx loads it.
TEST_F(AuthorityAnswersTest, DownloadedChainIsStoredOnlyWhenClientsCanLoadIt)
{
    // A chain with a block cut short or broken is read again while the download's bound lasts,
    // and refused as it reads when the bound is over.
    m_options.timing.download_timeout = 2s;
    const ChainPki pki;
    const std::string broken_chain = "下载的证书链无效";
    const std::string misfit = "下载的证书与申请不符";
    const struct {
        const char* name;
        ChainMaker chain;
        // Empty when the chain is taken.
        std::string message;
        std::string detail_start;
    } cases[] = {
        {"leaf and intermediate", leaf_and_intermediate(), "", ""},
        {"leaf, intermediate and root",
         [](const ChainPki& p, const std::string& key, const std::vector<std::string>& names) {
             return p.intermediate.issue(key, ChainPki::leaf_spec(names)) + p.intermediate.certificate_pem() +
                    p.root.certificate_pem();
         },
         "", ""},
        {"a cross-signed second intermediate whose cross-sign has ended",
         [](const ChainPki& p, const std::string& key, const std::vector<std::string>& names) {
             return p.intermediate.issue(key, ChainPki::leaf_spec(names)) + p.intermediate.certificate_pem() +
                    p.old_root.cross_sign(
                        p.root, {.common_name = "Answers Root", .not_before = -400 * k_day, .not_after = -10 * k_day});
         },
         "", ""},
        {"a leaf of a CA that may certify no further CA",
         leaf_of(&ChainPki::path_zero,
                 [](const ChainPki& p) { return p.path_zero.certificate_pem() + p.root.certificate_pem(); }),
         "", ""},
        {"as many blocks as the bound allows", leaf_under_intermediates(k_max_chain_certificates - 1), "", ""},
        {"a CA under one that may certify no further CA",
         leaf_of(&ChainPki::under_path_zero,
                 [](const ChainPki& p) {
                     return p.under_path_zero.certificate_pem() + p.path_zero.certificate_pem() + p.root.certificate_pem();
                 }),
         broken_chain, "证书链第 3 段限定其下最多 0 张中间证书，链中却有 1 张"},
        {"an intermediate for servers and clients",
         leaf_of(&ChainPki::server_auth_intermediate,
                 [](const ChainPki& p) { return p.server_auth_intermediate.certificate_pem(); }),
         "", ""},
        {"an intermediate for any use and servers",
         leaf_of(&ChainPki::any_use_server_intermediate,
                 [](const ChainPki& p) { return p.any_use_server_intermediate.certificate_pem(); }),
         "", ""},
        {"an intermediate for any use alone, which OpenSSL's clients refuse",
         leaf_of(&ChainPki::any_use_intermediate,
                 [](const ChainPki& p) { return p.any_use_intermediate.certificate_pem(); }),
         broken_chain, "证书链第 2 段的扩展密钥用法不含 serverAuth"},
        {"an intermediate for clients only",
         leaf_of(&ChainPki::client_auth_intermediate,
                 [](const ChainPki& p) { return p.client_auth_intermediate.certificate_pem(); }),
         broken_chain, "证书链第 2 段的扩展密钥用法不含 serverAuth"},
        {"an intermediate for code signing only",
         leaf_of(&ChainPki::code_signing_intermediate,
                 [](const ChainPki& p) {
                     return p.code_signing_intermediate.certificate_pem() + p.root.certificate_pem();
                 }),
         broken_chain, "证书链第 2 段的扩展密钥用法不含 serverAuth"},
        {"a second intermediate for clients only",
         leaf_of(&ChainPki::under_client_auth,
                 [](const ChainPki& p) {
                     return p.under_client_auth.certificate_pem() + p.client_auth_intermediate.certificate_pem();
                 }),
         broken_chain, "证书链第 3 段的扩展密钥用法不含 serverAuth"},
        {"a CA under a certificate that is no CA",
         leaf_of(&ChainPki::under_not_a_ca,
                 [](const ChainPki& p) { return p.under_not_a_ca.certificate_pem() + p.not_a_ca.certificate_pem(); }),
         broken_chain, "证书链的第 3 段不是 CA 证书"},
        {"two CAs that certified each other, sent A, B, A, B",
         leaf_of(&ChainPki::loop_a,
                 [](const ChainPki& p) {
                     const std::string a = p.loop_b.cross_sign(p.loop_a, {.common_name = "Answers Loop A"});
                     const std::string b = p.loop_a.cross_sign(p.loop_b, {.common_name = "Answers Loop B"});
                     return a + b + a + b;
                 }),
         broken_chain, "证书链的第 4 段与第 2 段是同一张证书"},
        {"one block more than the bound", leaf_under_intermediates(k_max_chain_certificates), broken_chain,
         "证书链有 11 张证书，超过 10 张的上限"},
        {"500 intermediates", leaf_under_intermediates(500), broken_chain, "证书链有 501 张证书，超过 10 张的上限"},
        {"CRLF line ends and text around the blocks",
         [](const ChainPki& p, const std::string& key, const std::vector<std::string>& names) {
             return with_crlf("issued by the stand-in\n" + p.intermediate.issue(key, ChainPki::leaf_spec(names)) +
                              "intermediate:\n" + p.intermediate.certificate_pem() + "end\n");
         },
         "", ""},
        {"a common name beside the names",
         leaf_and_intermediate([](TestCertificate& c) { c.common_name = "Answers Test Leaf"; }), "", ""},
        {"serverAuth and clientAuth",
         leaf_and_intermediate([](TestCertificate& c) { c.extended_key_usage = "serverAuth,clientAuth"; }), "", ""},
        {"no extended key usage", leaf_and_intermediate([](TestCertificate& c) { c.extended_key_usage.clear(); }),
         "", ""},
        {"broken base64 in the intermediate", intermediate_changed([](std::string pem) {
             pem[pem.find('\n') + 10] = '*';
             return pem;
         }),
         broken_chain, "证书链的第 2 段无法读取："},
        {"a truncated intermediate", intermediate_changed([](std::string pem) { return pem.substr(0, pem.size() / 2); }),
         broken_chain, "证书链的第 2 段无法读取："},
        {"an intermediate cut inside its certificate", intermediate_changed([](std::string pem) {
             const std::string der = der_of(pem);
             return pem_block("CERTIFICATE", der.substr(0, der.size() - 20));
         }),
         broken_chain, "证书链的第 2 段不是完整的证书："},
        {"a key block between leaf and intermediate",
         intermediate_changed([](std::string pem) { return pem_block("EC PRIVATE KEY", "\x30\x03\x02\x01\x01") + pem; }),
         broken_chain, "证书链的第 2 段不是证书，而是 EC PRIVATE KEY"},
        {"bytes after the leaf inside its block",
         [](const ChainPki& p, const std::string& key, const std::vector<std::string>& names) {
             const std::string leaf = p.intermediate.issue(key, ChainPki::leaf_spec(names));
             return pem_block("CERTIFICATE", der_of(leaf) + "xyz") + p.intermediate.certificate_pem();
         },
         broken_chain, "证书链的第 1 段在证书之后还有 3 个字节"},
        {"the leaf alone",
         [](const ChainPki& p, const std::string& key, const std::vector<std::string>& names) {
             return p.intermediate.issue(key, ChainPki::leaf_spec(names));
         },
         broken_chain, "证书链只有一张证书"},
        {"an unrelated CA after the leaf", intermediate_changed([&](const std::string&) {
             return pki.unrelated.certificate_pem();
         }),
         broken_chain, "证书链的第 2 段不是第 1 段的签发者："},
        {"a leaf signed by another CA of the intermediate's name",
         [](const ChainPki& p, const std::string& key, const std::vector<std::string>& names) {
             return p.namesake.issue(key, ChainPki::leaf_spec(names)) + p.intermediate.certificate_pem();
         },
         broken_chain, "证书链第 1 段的签名无法用第 2 段的公钥验证"},
        {"an expired intermediate",
         [](const ChainPki& p, const std::string& key, const std::vector<std::string>& names) {
             return p.expired_intermediate.issue(key, ChainPki::leaf_spec(names)) +
                    p.expired_intermediate.certificate_pem() + p.root.certificate_pem();
         },
         broken_chain, "签发证书（证书链第 2 段）已于 "},
        {"a leaf for clientAuth only",
         leaf_and_intermediate([](TestCertificate& c) { c.extended_key_usage = "clientAuth"; }), misfit,
         "证书的扩展密钥用法不含 serverAuth"},
        {"a leaf that is a CA", leaf_and_intermediate([](TestCertificate& c) { c.ca = true; }), misfit,
         "证书是 CA 证书"},
        {"an IP address beside the names",
         leaf_and_intermediate([](TestCertificate& c) { c.alt_names.push_back("IP:192.0.2.1"); }), misfit,
         "证书的备用名称含有域名以外的条目（IP Address:192.0.2.1）"},
        {"an e-mail address beside the names",
         leaf_and_intermediate([](TestCertificate& c) { c.alt_names.push_back("email:ops@answers.test"); }), misfit,
         "证书的备用名称含有域名以外的条目（email:ops@answers.test）"},
        {"a URI beside the names",
         leaf_and_intermediate([](TestCertificate& c) { c.alt_names.push_back("URI:https://a.answers.test/"); }),
         misfit, "证书的备用名称含有域名以外的条目（URI:https://a.answers.test/）"},
        {"a leaf that ended two minutes ago", leaf_and_intermediate([](TestCertificate& c) {
             c.not_before = -6 * k_day;
             c.not_after = -2min;
         }),
         misfit, "证书已于 "},
    };
    const auto folder = *cert_dir_for_domain(m_state->certs_dir(), "a.answers.test", AcmeDirectory::staging);
    const TempDir scratch;
    write_file(scratch.path() / "root.pem", pki.root.certificate_pem());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        {
            auto db = m_state->db()->lock();
            ASSERT_TRUE(db->execute("DELETE FROM certificates"));
        }
        std::string sent;
        AcmeStandin authority(answers_with([&](StandinAnswers& a) {
            a.leaf.chain = [&](const std::string& key, const std::vector<std::string>& names) {
                sent = c.chain(pki, key, names);
                return sent;
            };
        }));
        const JobStatus status = run_job(authority);
        if (!c.message.empty()) {
            EXPECT_EQ(status.state, JobState::Failed);
            EXPECT_EQ(status.error_code, "ERR_CERT_DOWNLOAD");
            EXPECT_TRUE(status.error_detail.value_or("").starts_with(c.detail_start))
                << status.error_detail.value_or("");
            EXPECT_TRUE(rows().empty());
            EXPECT_FALSE(std::filesystem::exists(folder / "fullchain.pem"));
            continue;
        }
        ASSERT_EQ(status.state, JobState::Completed) << status.error_detail.value_or("");
        ASSERT_EQ(rows().size(), 1u);
        const std::string stored = read_file(folder / "fullchain.pem");
        EXPECT_EQ(stored, certificate_blocks(sent));
        EXPECT_EQ(nginx_refusal(folder / "fullchain.pem", folder / "privkey.pem", scratch.path()), "");
        EXPECT_EQ(openssl_verify_refusal(folder / "fullchain.pem", scratch.path() / "root.pem", scratch.path()), "");
        EXPECT_TRUE(std::filesystem::exists(folder / "cert.pfx"));
    }
}

TEST_F(AuthorityAnswersTest, RefusedCertificateOfARenewalKeepsTheRowAndFiles)
{
    const ChainPki pki;
    const struct {
        const char* name;
        StandinLeaf leaf;
        std::string detail;
        // The detail only starts with `detail`; OpenSSL's reason follows.
        bool detail_goes_on;
        std::string last_error;
    } cases[] = {
        {"another key", leaf_with([](StandinLeaf& l) { l.other_key = true; }), "证书的公钥不是本次申请的密钥", false,
         "ERR_CERT_DOWNLOAD: 下载的证书与申请不符"},
        {"broken base64 in the intermediate", leaf_with([&](StandinLeaf& l) {
             l.chain = [&](const std::string& key, const std::vector<std::string>& names) {
                 std::string intermediate = pki.intermediate.certificate_pem();
                 intermediate[intermediate.find('\n') + 10] = '*';
                 return pki.intermediate.issue(key, ChainPki::leaf_spec(names)) + intermediate;
             };
         }),
         "证书链的第 2 段无法读取：", true, "ERR_CERT_DOWNLOAD: 下载的证书链无效"},
        {"a CA under one that may certify no further CA", leaf_with([&](StandinLeaf& l) {
             l.chain = [&](const std::string& key, const std::vector<std::string>& names) {
                 return pki.under_path_zero.issue(key, ChainPki::leaf_spec(names)) +
                        pki.under_path_zero.certificate_pem() + pki.path_zero.certificate_pem();
             };
         }),
         "证书链第 3 段限定其下最多 0 张中间证书，链中却有 1 张", false, "ERR_CERT_DOWNLOAD: 下载的证书链无效"},
        {"an intermediate for clients only", leaf_with([&](StandinLeaf& l) {
             l.chain = [&](const std::string& key, const std::vector<std::string>& names) {
                 return pki.client_auth_intermediate.issue(key, ChainPki::leaf_spec(names)) +
                        pki.client_auth_intermediate.certificate_pem();
             };
         }),
         "证书链第 2 段的扩展密钥用法不含 serverAuth，其下的证书不能用于网站", false,
         "ERR_CERT_DOWNLOAD: 下载的证书链无效"},
    };
    // A chain that does not read is read again until the download's bound: a short one here.
    m_options.timing.download_timeout = 2s;
    const auto folder = m_state->certs_dir() / "a.answers.test";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CertificateRecord record =
            renewing_row(folder, "2026-01-01T00:00:00+00:00", "2027-01-01T00:00:00+00:00");
        const std::int64_t id = record.id;

        AcmeStandin authority(answers_with([&](StandinAnswers& a) { a.leaf = c.leaf; }));
        const JobStatus status = run_job(authority, id);

        EXPECT_EQ(status.state, JobState::Failed);
        EXPECT_EQ(status.error_code, "ERR_CERT_DOWNLOAD");
        if (c.detail_goes_on)
            EXPECT_TRUE(status.error_detail.value_or("").starts_with(c.detail)) << status.error_detail.value_or("");
        else
            EXPECT_EQ(status.error_detail, c.detail);
        const auto kept = rows();
        ASSERT_EQ(kept.size(), 1u);
        const CertificateRecord& row = kept.front();
        EXPECT_EQ(row.id, id);
        EXPECT_EQ(row.status, CertificateStatus::Issued);
        EXPECT_EQ(row.cert_chain_path, record.cert_chain_path);
        EXPECT_EQ(row.issuer, "Old CA");
        EXPECT_EQ(row.expires_at, record.expires_at);
        // The row's last error keeps the authority's reason beside the message.
        EXPECT_TRUE(row.last_error.value_or("").starts_with(c.last_error + "（" + c.detail))
            << row.last_error.value_or("");
        EXPECT_EQ(read_file(folder / "fullchain.pem"), "old chain");
        EXPECT_EQ(read_file(folder / "privkey.pem"), "old key");
        EXPECT_EQ(read_file(folder / "cert.pfx"), "old pfx");
    }
}

// A certificate shorter than 90 days is not made due again right after it is stored.
TEST_F(AuthorityAnswersTest, ShortCertificateIsDueOnlyAfterAThirdOfItsLifetime)
{
    AcmeStandin authority(answers_with([](StandinAnswers& a) {
        a.leaf.not_before = 0s;
        a.leaf.not_after = 6 * k_day;
    }));
    const JobStatus status = run_job(authority);
    ASSERT_EQ(status.state, JobState::Completed) << status.error_detail.value_or("");
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    const auto issued_at = parse_rfc3339(stored.front().issued_at);
    const auto renew_after = parse_rfc3339(stored.front().renew_after.value_or(""));
    ASSERT_TRUE(issued_at && renew_after);
    // Two days after the row's issue, less the moments between the authority's issue and the row.
    EXPECT_LE(*renew_after - *issued_at, 2 * k_day);
    EXPECT_GT(*renew_after - *issued_at, 2 * k_day - 1min);
    EXPECT_FALSE(renewal_due(stored.front(), *issued_at + 1min));
    EXPECT_FALSE(renewal_due(stored.front(), *renew_after));
    EXPECT_TRUE(renewal_due(stored.front(), *renew_after + 1s));
}

// The authority signs a certificate for 60 seconds. A renewal of one with 89 days left keeps the
// current one, files and row, and fails saying why; a first issue completes, saying that the
// certificate is due at once, and the renewal check never takes it up.
TEST_F(AuthorityAnswersTest, ACertificateThatEndsWithinAMinuteIsNoPlainSuccess)
{
    const auto minute_leaf = [](StandinAnswers& a) {
        a.leaf.not_before = -1min;
        a.leaf.not_after = 60s;
    };
    {
        SCOPED_TRACE("renewal");
        const auto folder = m_state->certs_dir() / "a.answers.test";
        const CertificateRecord record = renewing_row(folder, format_rfc3339_utc(system_now() - k_day),
                                                      format_rfc3339_utc(system_now() + 89 * k_day));
        const std::int64_t id = record.id;
        AcmeStandin authority(answers_with(minute_leaf));
        const JobStatus status = run_job(authority, id);
        EXPECT_EQ(status.state, JobState::Failed);
        EXPECT_EQ(status.error_code, "ERR_CERT_DOWNLOAD");
        EXPECT_TRUE(status.error_detail.value_or("").find(record.expires_at) != std::string::npos)
            << status.error_detail.value_or("");
        const auto kept = rows();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.front().status, CertificateStatus::Issued);
        EXPECT_EQ(kept.front().expires_at, record.expires_at);
        EXPECT_EQ(kept.front().issuer, "Old CA");
        EXPECT_TRUE(kept.front().last_error.value_or("").starts_with(
            "ERR_CERT_DOWNLOAD: 续期得到的证书比现有证书更早到期，已保留现有证书"))
            << kept.front().last_error.value_or("");
        EXPECT_EQ(read_file(folder / "fullchain.pem"), "old chain");
        EXPECT_EQ(read_file(folder / "privkey.pem"), "old key");
        auto db = m_state->db()->lock();
        ASSERT_TRUE(db->execute("DELETE FROM certificates"));
        ASSERT_TRUE(db->execute("DELETE FROM job_logs"));
    }
    {
        SCOPED_TRACE("first issue");
        AcmeStandin authority(answers_with(minute_leaf));
        const JobStatus status = run_job(authority);
        ASSERT_EQ(status.state, JobState::Completed) << status.error_detail.value_or("");
        ASSERT_TRUE(status.warning.has_value());
        EXPECT_TRUE(status.warning->starts_with("证书有效期过短")) << *status.warning;
        EXPECT_EQ(job_finished_payload(status).at("warning").get<std::string>(), *status.warning);
        const auto stored = rows();
        ASSERT_EQ(stored.size(), 1u);
        const auto end = parse_rfc3339(stored.front().expires_at);
        ASSERT_TRUE(end);
        for (auto at : {system_now(), *end - 1s, *end + 1h, *end + 30 * k_day})
            EXPECT_FALSE(renewal_due(stored.front(), at));
        auto db = m_state->db()->lock();
        auto due = list_due_certificates(*db, system_now());
        ASSERT_TRUE(due);
        EXPECT_TRUE(std::none_of(due->begin(), due->end(),
                                 [&](const CertificateRecord& row) { return renewal_due(row, system_now()); }));
    }
}

std::int64_t count_of(const AcmeStandin& authority, std::string_view request)
{
    const auto requests = authority.requests();
    return std::count(requests.begin(), requests.end(), request);
}

// The certificate of a valid order answers busy, and the job is canceled while it is read again:
// the order stays kept with its key, and the next try for the same names downloads and stores its
// certificate without a new order. A kept order the authority no longer serves, or one past its
// expiry, is forgotten, and the try makes a new order.
TEST_F(AuthorityAnswersTest, AKeptOrderIsFinishedByTheNextTryOrForgottenWhenItCannotBe)
{
    const struct {
        const char* name;
        // What the next try meets.
        std::function<void(Database&)> before_next;
        std::optional<StandinReply> order_read;
        std::int64_t orders;
    } cases[] = {
        {"served", {}, std::nullopt, 1},
        {"no longer served", {}, StandinReply::problem(404, "malformed", "no such order"), 2},
        {"expired", [](Database& db) { ASSERT_TRUE(db.execute("UPDATE kept_orders SET expires='2000-01-01T00:00:00Z'")); },
         std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> busy{true};
        std::atomic<bool> order_refused{false};
        AcmeStandin authority(answers_with([&](StandinAnswers& a) {
            a.reply = [&](const std::string& asked, std::size_t) -> std::optional<StandinReply> {
                if (asked == "POST /cert" && busy)
                    return StandinReply::problem(503, "serverInternal", "The service is busy", "1");
                if (asked == "POST /order/1" && order_refused.exchange(false))
                    return c.order_read;
                return std::nullopt;
            };
        }));
        std::thread canceler;
        const JobStatus first = run_job(authority, std::nullopt, [&](const IssueJob& job) {
            canceler = std::thread([&authority, flag = job.cancel_flag] {
                const auto limit = std::chrono::steady_clock::now() + 60s;
                while (count_of(authority, "POST /cert") < 2 && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(10ms);
                flag->store(true);
            });
        });
        canceler.join();
        EXPECT_EQ(first.state, JobState::Canceled);
        EXPECT_TRUE(rows().empty());
        std::vector<KeptOrder> kept;
        {
            auto db = m_state->db()->lock();
            auto listed = list_kept_orders(*db);
            ASSERT_TRUE(listed);
            kept = *listed;
            if (c.before_next)
                c.before_next(*db);
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.front().domain, "a.answers.test");
        EXPECT_EQ(kept.front().order_url, authority.url("/order/1"));
        auto key = m_state->secrets()->get_secret(kept.front().key_secret);
        ASSERT_TRUE(key && *key);
        EXPECT_TRUE((*key)->view().starts_with("-----BEGIN PRIVATE KEY-----"));

        busy = false;
        order_refused = c.order_read.has_value();
        const JobStatus next = run_job(authority);
        ASSERT_EQ(next.state, JobState::Completed) << next.error_detail.value_or("");
        EXPECT_EQ(rows().size(), 1u);
        EXPECT_EQ(count_of(authority, "POST /order"), c.orders);
        EXPECT_EQ(count_of(authority, "POST /finalize"), c.orders);
        {
            auto db = m_state->db()->lock();
            auto listed = list_kept_orders(*db);
            ASSERT_TRUE(listed);
            EXPECT_TRUE(listed->empty());
            ASSERT_TRUE(db->execute("DELETE FROM certificates"));
            ASSERT_TRUE(db->execute("DELETE FROM job_logs"));
        }
        auto gone = m_state->secrets()->get_secret(kept.front().key_secret);
        ASSERT_TRUE(gone);
        EXPECT_FALSE(gone->has_value());
        forget_directory(authority.directory_url());
    }
}

TEST_F(AuthorityAnswersTest, OrderMustListTheNamesAskedFor)
{
    using Identifiers = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* name;
        Identifiers listed;
        // Empty when the order is taken.
        std::string detail;
    } cases[] = {
        {"letter case and order", {{"dns", "WWW.answers.test"}, {"dns", "a.answers.test"}}, ""},
        {"a name added",
         {{"dns", "a.answers.test"}, {"dns", "www.answers.test"}, {"dns", "evil.example"}},
         R"(Order lists an identifier that was not requested: "dns":"evil.example")"},
        {"a name changed",
         {{"dns", "a.answers.test"}, {"dns", "evil.example"}},
         R"(Order lists an identifier that was not requested: "dns":"evil.example")"},
        {"another type",
         {{"dns", "a.answers.test"}, {"ip", "www.answers.test"}},
         R"(Order lists an identifier that was not requested: "ip":"www.answers.test")"},
        {"a name left out",
         {{"dns", "a.answers.test"}},
         R"(Order lacks the requested identifier "dns":"www.answers.test")"},
        {"a name listed again",
         {{"dns", "a.answers.test"}, {"dns", "www.answers.test"}, {"dns", "a.answers.test"}},
         "Order lists 3 identifiers for the 2 requested"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinAnswers answers;
        answers.order = [&](json::Json& order) {
            order["identifiers"] = json::Json::array();
            for (const auto& [type, value] : c.listed)
                order["identifiers"].push_back({{"type", type}, {"value", value}});
        };
        AcmeStandin authority(answers);
        auto issued = issue(authority);
        if (c.detail.empty()) {
            ASSERT_TRUE(issued) << text_of(issued.error());
            continue;
        }
        ASSERT_FALSE(issued);
        EXPECT_EQ(issued.error().code(), ErrorCode::OrderCreate);
        EXPECT_EQ(issued.error().message(), "创建订单失败");
        EXPECT_EQ(issued.error().detail(), c.detail);
        EXPECT_FALSE(asked_for(authority, "POST /authz/"));
    }
}

TEST_F(AuthorityAnswersTest, CertificateRequestCarriesTheJobsNamesWhateverTheOrderLaterLists)
{
    int orders_sent = 0;
    StandinAnswers answers;
    // Every order after the new one (the answer to the finalize request) lists a name more.
    answers.order = [&](json::Json& order) {
        if (orders_sent++ > 0)
            order["identifiers"].push_back({{"type", "dns"}, {"value", "evil.example"}});
    };
    AcmeStandin authority(answers);
    IssueRequest req = request();
    req.alt_names = {"www.answers.test", "A.answers.test"};
    auto issued = issue(authority, req);
    ASSERT_TRUE(issued) << text_of(issued.error());
    EXPECT_EQ(authority.csr_names(), (std::vector<std::vector<std::string>>{{"a.answers.test", "www.answers.test"}}));
}

TEST_F(AuthorityAnswersTest, AuthorizationListIsBoundedByTheOrdersNames)
{
    const struct {
        const char* name;
        std::function<void(json::Json& order)> change;
        std::string detail;
    } cases[] = {
        {"2000 authorizations for two names",
         [](json::Json& order) {
             order["authorizations"] = json::Json::array();
             for (int i = 0; i < 2000; ++i)
                 order["authorizations"].push_back("https://127.0.0.1:1/authz/" + std::to_string(i));
         },
         "Order lists 2000 authorizations for 2 identifiers"},
        {"one authorization twice", [](json::Json& order) { order["authorizations"][1] = order["authorizations"][0]; },
         "Order lists an authorization twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcmeStandin authority(answers_with([&](StandinAnswers& a) { a.order = c.change; }));
        auto issued = issue(authority);
        ASSERT_FALSE(issued);
        EXPECT_EQ(issued.error().code(), ErrorCode::OrderCreate);
        EXPECT_EQ(issued.error().message(), "获取域名授权失败");
        EXPECT_EQ(issued.error().detail(), c.detail);
        EXPECT_FALSE(asked_for(authority, "POST /authz/"));
    }
}

TEST_F(AuthorityAnswersTest, ChallengeTokenMustBeShortBase64url)
{
    const struct {
        std::string token;
        // Empty when the token is taken.
        std::string detail;
    } cases[] = {
        {"evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA", ""},
        {"", "Invalid challenge token: empty"},
        {std::string(4 << 20, 'A'), "Invalid challenge token: 4194304 characters, more than 256"},
        {"../../../etc/passwd", "Invalid challenge token: not base64url"},
        {"tok en", "Invalid challenge token: not base64url"},
    };
    // A token taken for DNS-01 would lead to a wait for public resolvers: only HTTP-01 goes on.
    for (const std::string challenge_type : {"http01", "dns01"}) {
        for (const auto& c : cases) {
            if (challenge_type == "dns01" && c.detail.empty())
                continue;
            SCOPED_TRACE(challenge_type + " " + c.token.substr(0, 40));
            StandinAnswers answers;
            answers.authorization_status = "pending";
            answers.authorization = [&](json::Json& authorization, std::size_t) {
                for (auto& challenge : authorization["challenges"])
                    challenge["token"] = c.token;
            };
            AcmeStandin authority(answers);
            auto issued = issue(authority, request(challenge_type));
            if (c.detail.empty()) {
                ASSERT_TRUE(issued) << text_of(issued.error());
                continue;
            }
            ASSERT_FALSE(issued);
            EXPECT_EQ(issued.error().code(), ErrorCode::OrderCreate);
            EXPECT_EQ(issued.error().message(), "生成验证内容失败");
            EXPECT_EQ(issued.error().detail(), c.detail);
            EXPECT_FALSE(asked_for(authority, "POST /chall/"));
        }
    }
}

TEST_F(AuthorityAnswersTest, SuccessfulRsaJobLogsNoError)
{
    set_setting("cert_key_type", "rsa");
    AcmeStandin authority;
    clear_logs();
    auto issued = issue(authority);
    ASSERT_TRUE(issued) << text_of(issued.error());
    for (const auto& entry : get_logs(Logger::k_capacity))
        EXPECT_NE(entry.level, "ERROR") << entry.msg;
}

// A connection that breaks after the authority has acted on a request and before its answer: the
// same signed body never goes out again (the authority would see its nonce twice), a request is
// signed anew when it is sent again, and a lost finalize answer is read from the order instead of
// finalizing twice.
TEST_F(AuthorityAnswersTest, ALostAnswerNeverSendsASignedRequestTwice)
{
    const struct {
        const char* name;
        std::vector<StandinDrop> drops;
    } cases[] = {
        {"reset after newOrder", {{"POST /order", true}}},
        {"closed after the challenge trigger", {{"POST /chall/0", false}}},
        {"closed after finalize", {{"POST /finalize", false}}},
        {"reset after finalize", {{"POST /finalize", true}}},
        {"all three", {{"POST /order", true}, {"POST /chall/1", false}, {"POST /finalize", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcmeStandin authority(answers_with([&](StandinAnswers& a) {
            a.authorization_status = "pending";
            a.keep_alive = true;
            a.drops = c.drops;
        }));
        auto issued = issue(authority);
        ASSERT_TRUE(issued) << text_of(issued.error());
        const auto requests = authority.requests();
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /finalize"), 1);
        const auto nonces = authority.nonces();
        EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), nonces.size())
            << "a nonce went out twice";
    }
}

// An authority puts its refusal of an order (a CAA record, a name it will not sign for) into the
// order's error: the job's detail and the log tell it, bounded as the authority's texts are.
TEST_F(AuthorityAnswersTest, AnInvalidOrderTellsTheAuthoritysReason)
{
    const std::string caa = "CAA record for a.answers.test prevents issuance";
    const std::string long_detail(64 * 1024, 'x');
    const struct {
        const char* name;
        std::string detail;
        std::string shown;
    } cases[] = {
        {"CAA", caa, caa},
        {"a detail of 64 KiB", long_detail, utf8::excerpt(long_detail, quillet::kMaxProblemTextBytes)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Once the authority has taken the finalize request, it sets the order to invalid.
        AcmeStandin authority(answers_with([&](StandinAnswers& a) {
            a.order = [&](json::Json& order) {
                if (order["status"] != "valid")
                    return;
                order["status"] = "invalid";
                order.erase("certificate");
                order["error"] = {{"type", "urn:ietf:params:acme:error:caa"}, {"detail", c.detail}};
            };
        }));
        clear_logs();
        auto issued = issue(authority);
        ASSERT_FALSE(issued);
        EXPECT_EQ(issued.error().code(), ErrorCode::FinalizeFailed);
        const std::string expected =
            "Order is in status: Some(\"invalid\"): urn:ietf:params:acme:error:caa: " + c.shown;
        EXPECT_EQ(issued.error().detail(), expected);
        const auto logs = get_logs(Logger::k_capacity);
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const auto& entry) {
            return entry.level == "ERROR" && entry.msg.find(expected) != std::string::npos;
        }));
    }
}

// Three first jobs at once on a fresh install: one registers the account, the others wait for it
// and use its key, so that no account is registered only to be lost.
TEST_F(AuthorityAnswersTest, FirstJobsAtOnceRegisterOneAccount)
{
    AcmeStandin authority;
    ScopedEnv directory_url("OMBRI_ACME_DIRECTORY_URL", authority.directory_url());
    ScopedEnv root("OMBRI_ACME_CA_FILE", authority.https_root_file().string());
    auto directory = kept_directory(quillet::DirectoryChoice::staging());
    ASSERT_TRUE(directory) << directory.error().text();
    constexpr int k_jobs = 3;
    std::vector<Result<JobAccount>> accounts(k_jobs, unexpected(BackendError::internal("not run")));
    {
        std::vector<std::jthread> jobs;
        for (int i = 0; i < k_jobs; ++i)
            jobs.emplace_back([&, i] {
                accounts[i] = load_or_register_account(*directory, *m_state->secrets(), "staging", "ops@answers.test");
            });
    }
    const auto requests = authority.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /account"), 1);
    auto stored = m_state->secrets()->get_secrets({account_secret_name("staging", "ops@answers.test")});
    ASSERT_TRUE(stored && (*stored)[0]);
    auto key = quillet::account_key_from_pem(std::string((*stored)[0]->view()));
    ASSERT_TRUE(key);
    for (const auto& account : accounts) {
        ASSERT_TRUE(account) << account.error().to_text();
        EXPECT_EQ(quillet::account_key_thumbprint(account->account->transport.key).value_or("a"),
                  quillet::account_key_thumbprint(*key).value_or("b"));
    }
    forget_directory(authority.directory_url());
}

}  // namespace
}  // namespace ombri::test
