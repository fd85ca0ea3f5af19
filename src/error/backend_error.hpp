// The one error value of the back end, and the codes the front end and the job log key on.
#pragma once

#include "layer/foundation.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace ombri {

// The numeric values are positions; outside the process only the names are used, and they are
// stored in the job log, so neither the order nor the names may change.
enum class ErrorCode : std::uint8_t {
    InvalidDomain,
    AcmeConnection,
    AcmeAccount,
    AcmeRateLimit,
    OrderCreate,
    ChallengeUnsupported,
    Http01PortBusy,
    Http01Unreachable,
    Http01Privilege,
    DnsProviderAuth,
    DnsProviderApi,
    DnsTxtNotFound,
    DnsPropagationTimeout,
    ValidationFailed,
    FinalizeFailed,
    CertDownload,
    CertWrite,
    DuplicateCert,
    Deploy,
    Backup,
    BackupPassword,
    Canceled,
    CoolDown,
    InvalidSetting,
    UpdateCheck,
    UpdateDownload,
    Db,
    Internal,
};

inline constexpr std::size_t k_error_code_count = 28;

std::string_view error_code_name(ErrorCode code);

// The most kept of a reason a peer (an API, the certificate authority) gave: enough for any
// such reason, while an error page sent in its place is not kept whole.
inline constexpr std::size_t k_peer_reason_max_bytes = 4096;

class BackendError {
public:
    BackendError(ErrorCode code, std::string message) : m_message(std::move(message)), m_code(code) {}

    // Replaces any earlier detail.
    BackendError with_detail(std::string detail) &&;

    // These three log one ERROR line as they convert, so callers never log the result again.
    static BackendError internal(std::string_view error_text);
    static BackendError from_db(std::string_view db_error_text);
    static BackendError from_json(std::string_view json_error_text);
    // An operating-system read or write error (also a reply that is not UTF-8); logs nothing.
    static BackendError from_io(std::string_view io_error_text);
    // A job canceled by the user: ERR_CANCELED "任务已取消"; logs nothing.
    static BackendError canceled();

    ErrorCode code() const { return m_code; }
    const std::string& message() const { return m_message; }
    const std::optional<std::string>& detail() const { return m_detail; }

    // {"code":..., "message":..., "detail":...}; `detail` left out when there is none.
    json::Json to_json() const;
    // "ERR_X: message"; the detail is not part of it.
    std::string to_text() const;
    // "ERR_X: message（detail）", the detail cut to k_peer_reason_max_bytes; to_text() when
    // there is no detail. Where a failure is kept for the user to read later, the peer's own
    // reason is what says what to fix.
    std::string to_text_with_detail() const;

private:
    std::string m_message;
    std::optional<std::string> m_detail;
    ErrorCode m_code;
};

template <class T>
using Result = Expected<T, BackendError>;

}  // namespace ombri
