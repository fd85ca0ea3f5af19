// The issuance flow against an authority that answers wrongly in one way at a time: a
// certificate that cannot serve the job, an order for other names, more authorizations than
// names, challenge tokens no responder or TXT record should carry. Each is refused before
// anything of it is used or stored; a renewal keeps the certificate it has.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "acme/account.hpp"
#include "acme/authority_cache.hpp"
#include "acme/flow.hpp"
#include "acme/job_registry.hpp"
#include "acme/runner.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/logs.hpp"
#include "storage/settings.hpp"
#include "support/acme_standin.hpp"
#include "support/fake_data_protection.hpp"
#include "support/issue_job.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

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
        auto created = AppState::create(m_dir.path() / "data", "linux", false, std::make_shared<FakeDataProtection>());
        ASSERT_TRUE(created.has_value()) << created.error().to_text();
        m_state = *created;
        set_setting("http01_port", std::to_string(pick_free_port()));
        m_options.timing.poll_interval = 50ms;
        m_options.timing.finalize_interval = 50ms;
        m_options.timing.order_ready_pause = 50ms;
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
    std::unique_ptr<BIO, decltype(&BIO_free)> chain(
        BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())), &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_text(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    return leaf && key && EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()) == 1;
}

TEST_F(AuthorityAnswersTest, DownloadedCertificateMustFitTheJob)
{
    auto private_key_block = [] {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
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
        {"valid only from next year", leaf_with([](StandinLeaf& l) {
             l.not_before = 365 * k_day;
             l.not_after = 455 * k_day;
         }),
         "ERR_CERT_DOWNLOAD", "下载的证书与申请不符", "证书自 "},
        {"a key block first", leaf_with([&](StandinLeaf& l) { l.before_chain = private_key_block(); }),
         "ERR_CERT_WRITE", "证书解析失败", "证书链的第一段不是证书，而是 PRIVATE KEY"},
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

TEST_F(AuthorityAnswersTest, RefusedCertificateOfARenewalKeepsTheRowAndFiles)
{
    const auto folder = m_state->certs_dir() / "a.answers.test";
    std::filesystem::create_directories(folder);
    write_file(folder / "fullchain.pem", "old chain");
    write_file(folder / "privkey.pem", "old key");
    CertificateRecord record;
    record.domain = "a.answers.test";
    record.alt_names = {"www.answers.test"};
    record.challenge_type = "http01";
    record.directory = "staging";
    record.status = CertificateStatus::Renewing;
    record.cert_chain_path = (folder / "fullchain.pem").string();
    record.private_key_path = (folder / "privkey.pem").string();
    record.issuer = "Old CA";
    record.issued_at = "2026-01-01T00:00:00+00:00";
    record.expires_at = "2027-01-01T00:00:00+00:00";
    record.contact_email = "ops@answers.test";
    std::int64_t id = 0;
    std::int64_t job_log = 0;
    {
        auto db = m_state->db()->lock();
        auto inserted = insert_certificate_record(*db, record);
        ASSERT_TRUE(inserted);
        id = *inserted;
        auto logged = insert_job_log(*db, "renew", "a.answers.test");
        ASSERT_TRUE(logged);
        job_log = *logged;
    }

    AcmeStandin authority(answers_with([](StandinAnswers& a) { a.leaf.other_key = true; }));
    ScopedEnv directory("OMBRI_ACME_DIRECTORY_URL", authority.directory_url());
    ScopedEnv root("OMBRI_ACME_CA_FILE", authority.https_root_file().string());
    IssueJob job = make_job(request(), id);
    job.job_log_id = job_log;
    const std::string job_id = job.job_id;
    m_state->jobs()->lock()->insert_or_assign(job_id, initial_job_status(job_id, "a.answers.test", id));
    run_issue_job_with(std::move(job), [this](IssueJob& j) { return run_issue_flow_with(j, m_options); });

    const JobStatus status = m_state->jobs()->lock()->at(job_id);
    EXPECT_EQ(status.state, JobState::Failed);
    EXPECT_EQ(status.error_code, "ERR_CERT_DOWNLOAD");
    EXPECT_EQ(status.error_detail, "证书的公钥不是本次申请的密钥");
    auto db = m_state->db()->lock();
    auto row = get_certificate_record(*db, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->status, CertificateStatus::Issued);
    EXPECT_EQ((*row)->cert_chain_path, record.cert_chain_path);
    EXPECT_EQ((*row)->issuer, "Old CA");
    EXPECT_EQ((*row)->expires_at, record.expires_at);
    EXPECT_EQ((*row)->last_error, "ERR_CERT_DOWNLOAD: 下载的证书与申请不符");
    EXPECT_EQ(read_file(folder / "fullchain.pem"), "old chain");
    EXPECT_EQ(read_file(folder / "privkey.pem"), "old key");
    auto rows = list_certificate_records(*db);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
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
