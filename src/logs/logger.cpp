/*
 * Keeps the process log. Each accepted message is cleaned by log_safe_message and stored in a ring
 * of the newest k_capacity entries, which newest() reads. Once open_log_file has attached app.log,
 * the message is also appended there as one line. write and clear take the ring lock and the file
 * lock one after the other, so a reader of the ring never waits on a disk write.
 */
#include "logs/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "common/hex.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"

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
    // Reached only for a value outside the five enumerators, which then reads as INFO.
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

std::string escape_control_characters(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 32);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            out += "\\x";
            append_hex(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string log_safe_message(std::string_view msg)
{
    // The cut comes before escaping, so the limit counts input bytes. The notice gives the kept
    // and original sizes, e.g. " …[cut: 16384 of 20000 bytes]".
    const std::string_view kept = utf8::first_bytes(msg, Logger::k_max_message_bytes);
    std::string out = escape_control_characters(kept);
    if (kept.size() < msg.size())
        out += fmt::format(" …[cut: {} of {} bytes]", kept.size(), msg.size());
    return out;
}

void Logger::write(LogLevel level, std::string msg)
{
    // Debug and Trace are dropped here as well as in log_at, since enabled passes only Error, Warn
    // and Info.
    if (!enabled(level))
        return;
    LogEntry entry{format_local_hms(system_now()), std::string(log_level_name(level)),
                   log_safe_message(msg)};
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
    // write may take only part of the line, and the loop resumes where it stopped. On a zero or
    // negative return, the rest of the line is dropped without a retry.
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
    // A missing app.log sets ec and skips the rotation. Above 5 MiB, app.log.1 is removed first so
    // the rename can take its name; errors of both are ignored.
    if (!ec && size > k_rotate_above) {
        std::filesystem::remove(old_path, ec);
        std::filesystem::rename(log_path, old_path, ec);
    }
    // Opened outside the lock. On failure fd is -1 and write keeps only the ring. A later call
    // closes and replaces the earlier descriptor.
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
    // Walks from the back, so the result is newest first; a limit of 0 gives an empty vector.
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
