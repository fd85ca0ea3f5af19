/*
 * Checks that each ErrorCode maps to its name in enum order, and the three forms a BackendError
 * takes: JSON, where a detail appears only after with_detail and the last one wins; plain text,
 * where the detail is dropped; and text with detail, where the reason is bracketed, cut to a byte
 * bound and repaired where its bytes are not valid UTF-8. It also checks that the conversion
 * factories log one ERROR line each, and that Result holds either a value or an error.
 */
#include <gtest/gtest.h>

#include "error/backend_error.hpp"
#include "logs/logger.hpp"

namespace ombri {
namespace {

TEST(ErrorCode, EveryCodeHasItsNameInOrder)
{
    const char* names[] = {
        "ERR_INVALID_DOMAIN", "ERR_ACME_CONNECTION", "ERR_ACME_ACCOUNT", "ERR_ACME_RATE_LIMIT",
        "ERR_ORDER_CREATE", "ERR_CHALLENGE_UNSUPPORTED", "ERR_HTTP01_PORT_BUSY", "ERR_HTTP01_UNREACHABLE",
        "ERR_HTTP01_PRIVILEGE", "ERR_DNS_PROVIDER_AUTH", "ERR_DNS_PROVIDER_API", "ERR_DNS_TXT_NOT_FOUND",
        "ERR_DNS_PROPAGATION_TIMEOUT", "ERR_VALIDATION_FAILED", "ERR_FINALIZE_FAILED", "ERR_CERT_DOWNLOAD",
        "ERR_CERT_WRITE", "ERR_DUPLICATE_CERT", "ERR_DEPLOY", "ERR_BACKUP", "ERR_BACKUP_PASSWORD",
        "ERR_CANCELED", "ERR_COOL_DOWN", "ERR_INVALID_SETTING", "ERR_UPDATE_CHECK", "ERR_UPDATE_DOWNLOAD",
        "ERR_DB", "ERR_INTERNAL"};
    // Ties the table to the code count, so adding a code without its name here fails to compile.
    static_assert(std::size(names) == k_error_code_count);
    for (std::size_t i = 0; i < k_error_code_count; ++i) {
        // Casting the index assumes the codes run from 0 with no gaps, so names[i] must be the
        // name of the i-th code.
        auto code = static_cast<ErrorCode>(i);
        EXPECT_EQ(error_code_name(code), names[i]);
        EXPECT_EQ(BackendError(code, "m").to_json()["code"], names[i]);
    }
}

TEST(BackendError, JsonFormHasDetailOnlyWhenThereIsOne)
{
    struct Case {
        BackendError error;
        const char* json;
    };
    // An empty detail still yields a "detail" key once with_detail was called, and a second
    // with_detail replaces the first.
    const Case cases[] = {
        {BackendError(ErrorCode::InvalidDomain, "域名无效"), R"({"code":"ERR_INVALID_DOMAIN","message":"域名无效"})"},
        {BackendError(ErrorCode::Deploy, "").with_detail(""), R"({"code":"ERR_DEPLOY","message":"","detail":""})"},
        {BackendError(ErrorCode::Backup, "a\nb").with_detail("first").with_detail("second"),
         R"({"code":"ERR_BACKUP","message":"a\nb","detail":"second"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json::dump(c.error.to_json()), c.json);
    }
}

TEST(BackendError, TextFormIsCodeColonMessage)
{
    auto e = BackendError(ErrorCode::Internal, "内部错误").with_detail("ignored");
    EXPECT_EQ(e.to_text(), "ERR_INTERNAL: 内部错误");
}

// The form kept for the user to read later: the peer's reason in brackets, cut to a bound that
// still holds any reason an API or authority gives.
TEST(BackendError, TextWithDetailKeepsTheReasonBounded)
{
    const std::string long_reason = "could not resolve " + std::string(5000, 'x');
    // The marker records the reason's full size: "could not resolve " is 18 bytes plus 5000 'x'
    // makes 5018, and the marker's ellipsis counts as 3 UTF-8 bytes in cut.size().
    const std::string cut = "… (5018 bytes)";
    struct Case {
        BackendError error;
        std::string text;
    };
    // Unlike the JSON form, an empty detail adds no brackets, and the kept part of a long reason
    // plus the marker is exactly k_peer_reason_max_bytes bytes.
    const Case cases[] = {
        {BackendError(ErrorCode::ValidationFailed, "域名所有权验证失败"), "ERR_VALIDATION_FAILED: 域名所有权验证失败"},
        {BackendError(ErrorCode::ValidationFailed, "域名所有权验证失败").with_detail(""),
         "ERR_VALIDATION_FAILED: 域名所有权验证失败"},
        {BackendError(ErrorCode::ValidationFailed, "域名所有权验证失败").with_detail("could not resolve a.test"),
         "ERR_VALIDATION_FAILED: 域名所有权验证失败（could not resolve a.test）"},
        {BackendError(ErrorCode::ValidationFailed, "域名所有权验证失败").with_detail(long_reason),
         "ERR_VALIDATION_FAILED: 域名所有权验证失败（" + long_reason.substr(0, k_peer_reason_max_bytes - cut.size()) + cut +
             "）"},
        {BackendError(ErrorCode::DnsProviderApi, "x").with_detail("bad \xff byte"), "ERR_DNS_PROVIDER_API: x（bad \uFFFD byte）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(c.error.to_text_with_detail(), c.text);
    }
}

TEST(BackendError, ConversionsLogOneErrorLineEach)
{
    struct Case {
        BackendError (*convert)(std::string_view);
        ErrorCode code;
        const char* message;
        const char* log_prefix;
    };
    const Case cases[] = {
        {&BackendError::internal, ErrorCode::Internal, "内部错误", "Internal error: "},
        {&BackendError::from_db, ErrorCode::Db, "数据库操作失败", "DB error: "},
        {&BackendError::from_json, ErrorCode::Internal, "数据解析失败", "JSON error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_prefix);
        // Clearing first means the single log line counted below can only come from this
        // conversion.
        clear_logs();
        BackendError e = c.convert("disk I/O error");
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.detail(), "disk I/O error");
        auto logs = get_logs(10);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, "ERROR");
        EXPECT_EQ(logs[0].msg, std::string(c.log_prefix) + "disk I/O error");
    }
}

TEST(Result, CarriesValueOrError)
{
    auto ok = []() -> Result<int> { return 5; }();
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 5);
    // Result<void> carries no value, so only its false state and its error's code are checked.
    auto bad = []() -> Result<void> { return unexpected(BackendError(ErrorCode::Canceled, "已取消")); }();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), ErrorCode::Canceled);
}

}  // namespace
}  // namespace ombri
