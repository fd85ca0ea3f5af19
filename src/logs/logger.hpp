// The process logger: a ring of the newest lines for the log page and, once the data directory
// is known, app.log beside the database.
#pragma once

#include "layer/foundation.hpp"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"

namespace ombri {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

std::string_view log_level_name(LogLevel level);

struct LogEntry {
    std::string time;
    std::string level;
    std::string msg;
};

json::Json to_json(const LogEntry& entry);

class Logger {
public:
    static constexpr std::size_t k_capacity = 1000;
    // Larger than this at start-up, app.log is moved to app.log.1.
    static constexpr std::uintmax_t k_rotate_above = 5 * 1024 * 1024;
    // Longer messages are cut (and say so): texts from outside must not fill the memory.
    static constexpr std::size_t k_max_message_bytes = 16 * 1024;

    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The one process logger, created on first use.
    static Logger& process();

    static bool enabled(LogLevel level) { return level <= LogLevel::Info; }

    void write(LogLevel level, std::string msg);
    // Creates the directory, rotates and attaches app.log; never fails (without a file the
    // logger goes on with the ring alone).
    void open_log_file(const std::filesystem::path& data_dir);
    std::vector<LogEntry> newest(std::size_t limit) const;
    void clear();

private:
    mutable std::mutex m_ring_mutex;
    std::deque<LogEntry> m_ring;
    // The ring and the file each have their own lock; they are never held together.
    std::mutex m_file_mutex;
    int m_fd = -1;
};

// What a message becomes in a log line: line breaks and control characters escaped, so that
// texts from outside (authority problems, provider and system messages) cannot forge lines, and
// at most `k_max_message_bytes` of it kept.
std::string log_safe_message(std::string_view msg);
// Line breaks as "\\n"/"\\r", other control characters but the tab as "\\xNN".
std::string escape_control_characters(std::string_view text);

void init_logger();
inline void open_log_file(const std::filesystem::path& data_dir) { Logger::process().open_log_file(data_dir); }
inline std::vector<LogEntry> get_logs(std::size_t limit) { return Logger::process().newest(limit); }
inline void clear_logs() { Logger::process().clear(); }

template <class... Args>
void log_at(LogLevel level, fmt::format_string<Args...> format, Args&&... args)
{
    if (!Logger::enabled(level))
        return;
    Logger::process().write(level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args)
{
    log_at(LogLevel::Error, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(fmt::format_string<Args...> format, Args&&... args)
{
    log_at(LogLevel::Warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args)
{
    log_at(LogLevel::Info, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(fmt::format_string<Args...> format, Args&&... args)
{
    log_at(LogLevel::Debug, format, std::forward<Args>(args)...);
}

}  // namespace ombri
