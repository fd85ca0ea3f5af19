// The error values of the backup subsystem: ERR_BACKUP with its message, and with the OS
// error's text as detail.
#pragma once

#include "layer/domain.hpp"

#include <string>
#include <system_error>

#include "error/backend_error.hpp"

namespace ombri {

inline BackendError backup_error(std::string message)
{
    return BackendError(ErrorCode::Backup, std::move(message));
}

inline BackendError backup_os_error(std::string message, const std::error_code& ec)
{
    return backup_error(std::move(message)).with_detail(ec.message());
}

// The message followed by the detail, for a text that tells the user of an error inside another.
inline std::string message_with_detail(const BackendError& error)
{
    return error.detail() ? error.message() + "：" + *error.detail() : error.message();
}

}  // namespace ombri
