#include "logs/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "common/time_format.hpp"

namespace ombri {

std::string_view log_level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Warn:
        return "WARN";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Trace:
        return "TRACE";
    }
    return "INFO";
}

json::Json to_json(const LogEntry& entry)
{
    json::Json out = json::Json::object();
    out["time"] = entry.time;
    out["level"] = entry.level;
    out["msg"] = entry.msg;
    return out;
}

Logger::~Logger()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Logger& Logger::process()
{
    // Never destroyed: threads may still log while the process exits.
    static Logger* logger = new Logger();
    return *logger;
}

void init_logger()
{
    Logger::process();
}

void Logger::write(LogLevel level, std::string msg)
{
    if (!enabled(level))
        return;
    LogEntry entry{format_local_hms(std::chrono::system_clock::now()), std::string(log_level_name(level)),
                   std::move(msg)};
    std::string line = "[" + entry.time + "][" + entry.level + "] " + entry.msg + "\n";
    {
        std::lock_guard lock(m_ring_mutex);
        m_ring.push_back(std::move(entry));
        while (m_ring.size() > k_capacity)
            m_ring.pop_front();
    }
    std::lock_guard lock(m_file_mutex);
    if (m_fd < 0)
        return;
    // One write per line, straight to the OS, so a written line survives an abrupt end.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(m_fd, p, left);
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Logger::open_log_file(const std::filesystem::path& data_dir)
{
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    auto log_path = data_dir / "app.log";
    auto old_path = data_dir / "app.log.1";
    auto size = std::filesystem::file_size(log_path, ec);
    if (!ec && size > k_rotate_above) {
        std::filesystem::remove(old_path, ec);
        std::filesystem::rename(log_path, old_path, ec);
    }
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::lock_guard lock(m_file_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

std::vector<LogEntry> Logger::newest(std::size_t limit) const
{
    std::lock_guard lock(m_ring_mutex);
    std::vector<LogEntry> out;
    out.reserve(std::min(limit, m_ring.size()));
    for (auto it = m_ring.rbegin(); it != m_ring.rend() && out.size() < limit; ++it)
        out.push_back(*it);
    return out;
}

void Logger::clear()
{
    {
        std::lock_guard lock(m_ring_mutex);
        m_ring.clear();
    }
    std::lock_guard lock(m_file_mutex);
    // O_APPEND puts the next line at the new end, that is at the start of the emptied file.
    if (m_fd >= 0 && ::ftruncate(m_fd, 0) != 0) {
        // Clearing is best effort; the ring is already empty.
    }
}

}  // namespace ombri
