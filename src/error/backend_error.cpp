/*
 * Maps each error code to its fixed name and builds the back end's error values. The factory
 * functions choose the code and the user-facing message and keep the raw text as detail, some
 * logging it first. The renderers build the JSON and text forms from the code, the message and the
 * detail.
 */
#include "error/backend_error.hpp"

#include <array>

#include "common/utf8.hpp"
#include "logs/logger.hpp"

namespace ombri {
namespace {

// Position i holds the name of the ErrorCode whose value is i, so a code added to the enum needs
// its name at the same position here. The array's size is tied to k_error_code_count.
constexpr std::array<std::string_view, k_error_code_count> k_names = {
    "ERR_INVALID_DOMAIN",
    "ERR_ACME_CONNECTION",
    "ERR_ACME_ACCOUNT",
    "ERR_ACME_RATE_LIMIT",
    "ERR_ORDER_CREATE",
    "ERR_CHALLENGE_UNSUPPORTED",
    "ERR_HTTP01_PORT_BUSY",
    "ERR_HTTP01_UNREACHABLE",
    "ERR_HTTP01_PRIVILEGE",
    "ERR_DNS_PROVIDER_AUTH",
    "ERR_DNS_PROVIDER_API",
    "ERR_DNS_TXT_NOT_FOUND",
    "ERR_DNS_PROPAGATION_TIMEOUT",
    "ERR_VALIDATION_FAILED",
    "ERR_FINALIZE_FAILED",
    "ERR_CERT_DOWNLOAD",
    "ERR_CERT_WRITE",
    "ERR_DUPLICATE_CERT",
    "ERR_DEPLOY",
    "ERR_BACKUP",
    "ERR_BACKUP_PASSWORD",
    "ERR_CANCELED",
    "ERR_COOL_DOWN",
    "ERR_INVALID_SETTING",
    "ERR_UPDATE_CHECK",
    "ERR_UPDATE_DOWNLOAD",
    "ERR_DB",
    "ERR_INTERNAL",
};

}  // namespace

std::string_view error_code_name(ErrorCode code)
{
    // at() throws std::out_of_range for a value outside the table instead of reading past it.
    return k_names.at(static_cast<std::size_t>(code));
}

BackendError BackendError::with_detail(std::string detail) &&
{
    m_detail = std::move(detail);
    return std::move(*this);
}

BackendError BackendError::canceled()
{
    return BackendError(ErrorCode::Canceled, "任务已取消");
}

BackendError BackendError::internal(std::string_view error_text)
{
    log_error("Internal error: {}", error_text);
    // The raw text is logged first, then kept as detail, while the message stays generic.
    return BackendError(ErrorCode::Internal, "内部错误").with_detail(std::string(error_text));
}

BackendError BackendError::from_db(std::string_view db_error_text)
{
    log_error("DB error: {}", db_error_text);
    return BackendError(ErrorCode::Db, "数据库操作失败").with_detail(std::string(db_error_text));
}

BackendError BackendError::from_json(std::string_view json_error_text)
{
    log_error("JSON error: {}", json_error_text);
    return BackendError(ErrorCode::Internal, "数据解析失败").with_detail(std::string(json_error_text));
}

BackendError BackendError::from_io(std::string_view io_error_text)
{
    return BackendError(ErrorCode::Internal, "IO 操作失败").with_detail(std::string(io_error_text));
}

json::Json BackendError::to_json() const
{
    json::Json out = json::Json::object();
    out["code"] = std::string(error_code_name(m_code));
    out["message"] = m_message;
    if (m_detail)
        out["detail"] = *m_detail;
    return out;
}

std::string BackendError::to_text() const
{
    return std::string(error_code_name(m_code)) + ": " + m_message;
}

std::string BackendError::to_text_with_detail() const
{
    if (!m_detail || m_detail->empty())
        return to_text();
    // The detail is made valid UTF-8 and cut to at most k_peer_reason_max_bytes before it goes
    // between full-width parentheses. An empty detail gives plain to_text().
    return to_text() + "（" + utf8::excerpt_within(utf8::to_lossy(*m_detail), k_peer_reason_max_bytes) + "）";
}

}  // namespace ombri
