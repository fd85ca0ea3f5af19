#include "acme/error_classification.hpp"

#include <gtest/gtest.h>

#include "logs/logger.hpp"

namespace ombri {
namespace {

struct ClassifyCase {
    std::string text;
    std::string context;
    ErrorCode code;
    std::string message;
};

// The code and message of the case, and its text as the detail.
void expect_classified(const BackendError& e, const ClassifyCase& c)
{
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.detail(), c.text);
}

class ClassifyAcmeError : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyAcmeError, PicksCodeAndMessage)
{
    expect_classified(classify_acme_error(GetParam().text, GetParam().context), GetParam());
}

const std::string k_rate = "触发了 Let's Encrypt 速率限制";
const std::string k_connection = "无法连接 ACME 服务";
const std::string k_validation = "域名所有权验证失败";

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyAcmeError,
    testing::Values(
        ClassifyCase{"too many certificates already issued", "创建订单失败", ErrorCode::AcmeRateLimit, k_rate},
        ClassifyCase{"urn:ietf:params:acme:error:rateLimited: slow down", "创建订单失败", ErrorCode::AcmeRateLimit,
                     k_rate},
        ClassifyCase{"Rate limit exceeded; connection kept", "创建订单失败", ErrorCode::AcmeRateLimit, k_rate},
        ClassifyCase{"connection refused", "创建订单失败", ErrorCode::AcmeConnection, k_connection},
        ClassifyCase{"operation timed out", "加载账户失败", ErrorCode::AcmeConnection, k_connection},
        ClassifyCase{"IO error: broken pipe", "加载账户失败", ErrorCode::AcmeConnection, k_connection},
        ClassifyCase{"Curl error 7", "加载账户失败", ErrorCode::AcmeConnection, k_connection},
        ClassifyCase{"Connection refused", "创建订单失败", ErrorCode::OrderCreate, "创建订单失败"},
        ClassifyCase{"error in validation", "创建订单失败", ErrorCode::ValidationFailed, k_validation},
        ClassifyCase{"urn:ietf:params:acme:error:unauthorized: no", "x 验证失败", ErrorCode::ValidationFailed,
                     k_validation},
        ClassifyCase{"dns problem: NXDOMAIN", "x 验证失败", ErrorCode::ValidationFailed, k_validation},
        ClassifyCase{"DNS PROBLEM: NXDOMAIN", "获取域名授权失败", ErrorCode::OrderCreate, "获取域名授权失败"},
        ClassifyCase{"something else", "创建订单失败", ErrorCode::OrderCreate, "创建订单失败"},
        // A validation the authority did not decide in time failed, with or without the reason it
        // gave meanwhile, whatever words that reason has.
        ClassifyCase{"Validation timeout: challenge stayed pending for 120s", "a.test 验证失败",
                     ErrorCode::ValidationFailed, k_validation},
        ClassifyCase{"Validation timeout: challenge stayed pending for 120s; last error: "
                     "urn:ietf:params:acme:error:connection: The server could not connect to validation target",
                     "a.test 验证失败", ErrorCode::ValidationFailed, k_validation},
        // A refused challenge is a validation failure whatever words and letter case its
        // reason has.
        ClassifyCase{refused_challenge_text("Failed: DNS problem: NXDOMAIN looking up A for a.test"),
                     "a.test 验证失败", ErrorCode::ValidationFailed, k_validation},
        ClassifyCase{refused_challenge_text("Failed: Fetching http://a.test/: connection refused"),
                     "a.test 验证失败", ErrorCode::ValidationFailed, k_validation},
        ClassifyCase{refused_challenge_text("Validation failed and no error found"), "a.test 验证失败",
                     ErrorCode::ValidationFailed, k_validation},
        ClassifyCase{refused_challenge_text("Failed: urn:ietf:params:acme:error:incorrectResponse"),
                     "a.test 验证失败", ErrorCode::ValidationFailed, k_validation}));

// The account's own requests: a limit or a connection keeps its code, and an account the
// authority refuses (closed, unauthorized, its contact refused) is never a failed validation of
// the names, nor an account code that would hold the names back in the cool-down.
class ClassifyAccountError : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyAccountError, PicksCodeAndMessage)
{
    expect_classified(classify_account_error(GetParam().text, GetParam().context), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyAccountError,
    testing::Values(
        ClassifyCase{"urn:ietf:params:acme:error:invalidContact: contact email has invalid domain", "账户注册失败",
                     ErrorCode::OrderCreate, "账户注册失败"},
        ClassifyCase{"urn:ietf:params:acme:error:unauthorized: Account is not valid, has status \"deactivated\"",
                     "加载账户失败", ErrorCode::OrderCreate, "加载账户失败"},
        ClassifyCase{"Account is closed, status \"revoked\"", "加载账户失败", ErrorCode::OrderCreate, "加载账户失败"},
        ClassifyCase{"urn:ietf:params:acme:error:rejectedIdentifier: validation of the contact", "账户注册失败",
                     ErrorCode::OrderCreate, "账户注册失败"},
        ClassifyCase{"urn:ietf:params:acme:error:rateLimited: too many registrations", "账户注册失败",
                     ErrorCode::AcmeRateLimit, k_rate},
        ClassifyCase{"httpReqError: connection refused", "账户注册失败", ErrorCode::AcmeConnection, k_connection},
        ClassifyCase{"EcKey", "无法导出账户密钥", ErrorCode::OrderCreate, "无法导出账户密钥"}));

TEST(ClassifyAcmeErrorLog, WritesOneErrorLine)
{
    clear_logs();
    (void)classify_acme_error("boom", "创建订单失败");
    auto logs = get_logs(10);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, "ERROR");
    EXPECT_EQ(logs[0].msg, "ACME error: boom");
}

}  // namespace
}  // namespace ombri
