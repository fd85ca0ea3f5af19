#include "acme/error_classification.hpp"

#include <array>

#include "logs/logger.hpp"
#include "quillet/auth.hpp"

namespace ombri {
namespace {

constexpr std::string_view k_refused_challenge_prefix = "Validation failed: ";

struct Rule {
    std::array<std::string_view, 6> words;
    ErrorCode code;
    std::string_view message;
};

constexpr std::string_view k_validation_failed_message = "域名所有权验证失败";

constexpr std::array<Rule, 3> k_rules = {{
    {{"too many certificates", "rateLimit", "Rate limit", "", "", ""}, ErrorCode::AcmeRateLimit,
     "触发了 Let's Encrypt 速率限制"},
    // The HTTP wrapper names name-resolution and TLS failures "dns error: ..." and "tls error: ...".
    {{"connection", "timed out", "IO error", "Curl", "dns error: ", "tls error: "}, ErrorCode::AcmeConnection,
     "无法连接 ACME 服务"},
    {{"validation", "unauthorized", "dns problem", "", "", ""}, ErrorCode::ValidationFailed,
     k_validation_failed_message},
}};

}  // namespace

std::string refused_challenge_text(std::string_view reason)
{
    return std::string(k_refused_challenge_prefix) + std::string(reason);
}

BackendError classify_acme_error(std::string_view error_text, std::string_view context)
{
    log_error("ACME error: {}", error_text);
    std::string detail(error_text);

    // The authority's own reason for refusing a challenge is free text ("DNS problem: ...",
    // "Connection refused", "Invalid response"), so its words say nothing reliable about the
    // kind of failure: the refusal itself does.
    // A challenge the authority did not decide in time is no more a validated name, whatever
    // reason follows its time-out.
    if (error_text.starts_with(k_refused_challenge_prefix) || error_text.starts_with(quillet::kPollTimeout))
        return BackendError(ErrorCode::ValidationFailed, std::string(k_validation_failed_message))
            .with_detail(std::move(detail));

    for (const Rule& rule : k_rules)
        for (std::string_view word : rule.words)
            if (!word.empty() && error_text.find(word) != std::string_view::npos)
                return BackendError(rule.code, std::string(rule.message)).with_detail(std::move(detail));
    return BackendError(ErrorCode::OrderCreate, std::string(context)).with_detail(std::move(detail));
}

BackendError classify_account_error(std::string_view error_text, std::string_view context)
{
    BackendError classified = classify_acme_error(error_text, context);
    if (classified.code() != ErrorCode::ValidationFailed)
        return classified;
    return BackendError(ErrorCode::OrderCreate, std::string(context)).with_detail(std::string(error_text));
}

}  // namespace ombri
