#include "updater/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "common/http_client.hpp"
#include "common/os_error.hpp"
#include "common/product.hpp"
#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "platform/event_sink.hpp"
#include "state/app_state.hpp"
#include "updater/check.hpp"
#include "common/waits.hpp"

namespace ombri {

namespace {

namespace fs = std::filesystem;

constexpr auto k_connect_timeout = std::chrono::seconds(6);
constexpr long k_max_redirects = 10;
// The partial file is the installer's name with this and a unique ending, so that two downloads
// at once never write into one file.
constexpr std::string_view k_partial_suffix = ".part-XXXXXX";

// The file the last successful download produced and the digest it was verified with.
struct VerifiedInstaller {
    std::string path;
    std::string sha256;
};

std::mutex g_verified_mutex;
std::optional<VerifiedInstaller> g_verified;

void set_verified(std::optional<VerifiedInstaller> value)
{
    std::lock_guard lock(g_verified_mutex);
    g_verified = std::move(value);
}

std::optional<VerifiedInstaller> verified()
{
    std::lock_guard lock(g_verified_mutex);
    return g_verified;
}

BackendError download_error(const char* message)
{
    return BackendError(ErrorCode::UpdateDownload, message);
}

BackendError canceled()
{
    return BackendError(ErrorCode::Canceled, "已取消下载");
}

// The download directory must be this user's own: the temporary directory is shared, and another
// account could otherwise have placed a directory or a link there to swap the installer between
// its verification and its launch.
Expected<fs::path, std::string> own_download_dir(const fs::path& parent)
{
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return unexpected(parent.string() + ": " + error.message());
    const fs::path dir = parent / k_download_dir_name;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return unexpected(dir.string() + ": " + os_error_message(errno));
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return unexpected(dir.string() + ": " + os_error_message(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return unexpected(dir.string() + ": not a directory of this user");
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return unexpected(dir.string() + ": " + os_error_message(errno));
    return dir;
}

// The directory in the shared temporary directory, or, when that one is not this user's own
// (another account made it first, or it cannot be made), the one in the first of the user's
// private places that gives one. The details of every place tried when none does.
Expected<fs::path, std::string> download_dir(const UpdateConfig& config)
{
    auto shared = own_download_dir(config.temp_dir);
    if (shared)
        return shared;
    std::string errors = shared.error();
    for (const fs::path& parent : config.private_temp_dirs) {
        auto dir = own_download_dir(parent);
        if (dir)
            return dir;
        errors += "; " + dir.error();
    }
    return unexpected(errors);
}

// The size refusals: no installer is that large, or the body is not the one that was offered.
BackendError too_large(std::string detail)
{
    return download_error("安装包过大").with_detail(std::move(detail));
}

BackendError declared_too_large(std::uint64_t declared, std::uint64_t limit)
{
    return too_large(fmt::format("declared size of {} bytes is above the limit of {} bytes", declared, limit));
}

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
        return *this;
    }
    int fd() const { return m_fd; }
    bool is_open() const { return m_fd >= 0; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

std::optional<std::uint64_t> content_length(const http::Response& head)
{
    const std::string* value = head.header("Content-Length");
    if (!value || value->empty())
        return std::nullopt;
    std::uint64_t length = 0;
    for (char c : *value) {
        if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10)
            return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

// Receives the body as it arrives: gathers it into pieces, writes each to the partial file,
// feeds it to the digest and reports it, and stops at a cancel or a failure.
class InstallerWriter {
public:
    InstallerWriter(const fs::path& installer, std::uint64_t size, std::uint64_t limit, Flag& cancel,
                    platform::EventSink& events)
        : m_partial(installer.string() + std::string(k_partial_suffix)), m_size(size), m_limit(limit),
          m_cancel(cancel), m_events(events)
    {
    }
    ~InstallerWriter()
    {
        if (!m_kept)
            discard();
    }

    bool receive(const http::Response& head, std::string_view bytes)
    {
        if (head.status < 200 || head.status > 299)
            return false;  // the status fails the download; its body is of no use
        if (cancel_requested() || !start(head))
            return false;
        // A body longer than the size its source declared is not the installer that was offered:
        // it is refused at the first byte too many, not after it has all arrived.
        m_arrived += bytes.size();
        if (m_size != 0 && m_arrived > m_size) {
            fail(download_error("安装包大小与更新信息不符")
                     .with_detail(fmt::format("body larger than its declared {} bytes", m_size)));
            return false;
        }
        if (m_arrived > m_limit) {
            fail(too_large(fmt::format("body larger than {} bytes", m_limit)));
            return false;
        }
        m_buffer.append(bytes);
        std::size_t at = 0;
        while (m_buffer.size() - at >= k_download_piece_bytes) {
            if (!write_piece(std::string_view(m_buffer).substr(at, k_download_piece_bytes)))
                return false;
            at += k_download_piece_bytes;
        }
        m_buffer.erase(0, at);
        return true;
    }

    // After the last byte: the rest of the body as the final piece.
    bool finish_body(const http::Response& head)
    {
        if (!start(head))
            return false;
        if (!m_buffer.empty() && !write_piece(m_buffer))
            return false;
        m_buffer.clear();
        if (cancel_requested())
            return false;
        if (::fsync(m_file.fd()) != 0) {
            fail(download_error("写入安装包失败").with_detail(os_error_message(errno)));
            return false;
        }
        return true;
    }

    bool cancel_requested()
    {
        if (!m_cancel.load())
            return false;
        if (!m_error)
            m_error = canceled();
        return true;
    }

    std::optional<BackendError>& error() { return m_error; }
    std::uint64_t received() const { return m_received; }
    Sha256& digest() { return m_digest; }

    void close() { m_file.close(); }
    void keep() { m_kept = true; }
    void discard()
    {
        m_file.close();
        if (m_created)
            ::unlink(m_partial.c_str());
    }
    const std::string& partial_path() const { return m_partial; }

private:
    bool start(const http::Response& head)
    {
        if (m_file.is_open())
            return true;
        if (m_error)
            return false;
        m_total = m_size != 0 ? m_size : content_length(head).value_or(0);
        if (m_total > m_limit) {
            fail(declared_too_large(m_total, m_limit));
            return false;
        }
        // A new file of this user only (mode 0600), never one that was there before.
        int fd = ::mkostemp(m_partial.data(), O_CLOEXEC);
        if (fd < 0) {
            fail(download_error("创建安装包文件失败").with_detail(os_error_message(errno)));
            return false;
        }
        m_created = true;
        m_file = FileHandle(fd);
        return true;
    }

    bool write_piece(std::string_view piece)
    {
        if (cancel_requested())
            return false;
        std::size_t written = 0;
        while (written < piece.size()) {
            ssize_t n = ::write(m_file.fd(), piece.data() + written, piece.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fail(download_error("写入安装包失败").with_detail(n < 0 ? os_error_message(errno) : "nothing written"));
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        m_digest.update(piece);
        m_received += piece.size();
        m_events.emit(k_update_progress_event, to_json(DownloadProgress{m_received, m_total}));
        return true;
    }

    void fail(BackendError error)
    {
        if (!m_error)
            m_error = std::move(error);
    }

    std::string m_partial;  // the template until the file is made, then its path
    bool m_created = false;
    std::uint64_t m_size;
    std::uint64_t m_limit;
    Flag& m_cancel;
    platform::EventSink& m_events;
    FileHandle m_file;
    std::string m_buffer;
    Sha256 m_digest;
    std::uint64_t m_received = 0;  // written to the file
    std::uint64_t m_arrived = 0;   // handed over by the transfer
    std::uint64_t m_total = 0;
    std::optional<BackendError> m_error;
    bool m_kept = false;
};

http::Request download_request(const UpdateConfig& config, std::string url)
{
    http::Request request;
    request.url = std::move(url);
    request.headers.push_back({"User-Agent", std::string(k_update_user_agent)});
    request.connect_timeout = k_connect_timeout;
    // An installer may take as long as it needs while it keeps arriving.
    request.timeout = std::chrono::milliseconds(0);
    request.stall_timeout = config.stall_timeout;
    request.max_redirects = k_max_redirects;
    // The writer holds the body to the limit itself, piece by piece as it arrives, so that a
    // body too large is told as such and not as a broken transfer.
    request.max_body_bytes = std::numeric_limits<std::size_t>::max();
    return request;
}

Result<std::string> run_download(AppState& state, platform::EventSink& events, const UpdateConfig& config)
{
    // The flag is cleared before the check that may come first, so that a cancel pressed while
    // it runs ends the check and the download with it.
    Flag& cancel = *state.update_cancel();
    cancel.exchange(false);
    // A cancel ends the request in flight, also while the server sends nothing at all.
    http::AbortScope abort([&cancel] { return cancel.load(); });
    UpdateInfo info;
    if (auto cached = load_cached_update_info(state); cached && cached->available) {
        info = std::move(*cached);
    } else {
        auto checked = check_for_update(state, true, config);
        if (cancel.load())
            return unexpected(canceled());
        if (!checked)
            return unexpected(std::move(checked).error());
        info = std::move(*checked);
    }
    if (!info.available)
        return unexpected(download_error("当前已是最新版本"));
    // Only an installer with a well-formed digest is fetched: anything else could never be
    // verified, so it is not downloaded at all and the user goes to the release page instead. The
    // same holds for a file of any other type than the platform's packages: the opener picks its
    // handler by the type, so a launcher or a script would be run instead of installed.
    const std::string file_name = info.asset ? installer_file_name(info.asset->name, config.installer) : std::string();
    if (!info.asset || !info.asset->sha256 || !is_sha256_hex(*info.asset->sha256) ||
        !is_package_file_name(file_name, config.installer))
        return unexpected(download_error("该平台暂无自动更新安装包").with_detail("请前往 GitHub Release 页面手动下载"));
    const UpdateAsset& asset = *info.asset;
    if (asset.size > config.max_installer_bytes)
        return unexpected(declared_too_large(asset.size, config.max_installer_bytes));

    set_verified(std::nullopt);

    auto dir = download_dir(config);
    if (!dir)
        return unexpected(download_error("创建临时目录失败").with_detail(dir.error()));
    const fs::path path = *dir / file_name;
    InstallerWriter writer(path, asset.size, config.max_installer_bytes, cancel, events);
    http::Request request = download_request(config, asset.url);
    request.body_sink = [&writer](const http::Response& head, std::string_view bytes) {
        return writer.receive(head, bytes);
    };
    auto response = http::send(request);
    if (!response) {
        if (cancel.load())
            return unexpected(canceled());
        return unexpected(download_error("连接下载服务器失败").with_detail(response.error()));
    }
    if (response->status < 200 || response->status > 299) {
        std::string_view phrase = http::reason_phrase(response->status);
        return unexpected(download_error("下载服务器响应异常")
                              .with_detail(fmt::format("HTTP {} {}", response->status,
                                                       phrase.empty() ? "<unknown status code>" : phrase)));
    }
    if (writer.error())
        return unexpected(std::move(*writer.error()));
    if (response->body_error) {
        if (cancel.load())
            return unexpected(canceled());
        return unexpected(download_error("下载中断").with_detail(*response->body_error));
    }
    if (!writer.finish_body(*response))
        return unexpected(std::move(*writer.error()));

    auto digest = writer.digest().finish();
    if (!digest)
        return unexpected(download_error("计算校验和失败").with_detail(digest.error()));
    const std::string actual = to_hex(*digest);
    if (!http::iequals(actual, *asset.sha256))
        return unexpected(download_error("安装包校验失败（sha256 不匹配）").with_detail("已放弃本次更新，请稍后重试"));

    writer.close();
    if (::rename(writer.partial_path().c_str(), path.c_str()) != 0)
        return unexpected(download_error("写入安装包失败").with_detail(os_error_message(errno)));
    writer.keep();

    log_info("updater: downloaded {} ({} bytes) -> {}", asset.name, writer.received(), path.string());
    set_verified(VerifiedInstaller{path.string(), actual});
    return path.string();
}

Expected<std::string, std::string> file_digest(const std::string& path)
{
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.is_open())
        return unexpected(os_error_message(errno));
    Sha256 digest;
    std::string buffer(k_download_piece_bytes, '\0');
    while (true) {
        ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return unexpected(os_error_message(errno));
        if (n == 0)
            break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    auto finished = OMBRI_TRY(digest.finish());
    return to_hex(finished);
}

}  // namespace

std::string installer_file_name(std::string_view asset_name, const InstallerKind& kind)
{
    auto cut = asset_name.find_last_of("/\\:");
    std::string_view name = cut == std::string_view::npos ? asset_name : asset_name.substr(cut + 1);
    // A control character (a NUL from a JSON "\u0000" among them) would cut the name short or
    // garble it on its way to the file system and the opener.
    const bool has_control = utf8::first_ascii_control(name).has_value();
    if (name.empty() || name == "." || name == ".." || has_control)
        return std::string(kind.fallback_file_name);
    return std::string(name);
}

bool is_package_file_name(std::string_view file_name, const InstallerKind& kind)
{
    const std::string_view suffix = kind.package_suffix;
    return file_name.size() > suffix.size() &&
           http::iequals(file_name.substr(file_name.size() - suffix.size()), suffix);
}

bool is_sha256_hex(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

Result<std::string> download_update(AppState& state, platform::EventSink& events, const UpdateConfig& config)
{
    auto result = run_download(state, events, config);
    if (!result)
        log_error("updater: 下载更新失败: {}（{}）", result.error().message(),
                  result.error().detail().value_or("无详情"));
    return result;
}

void cancel_update_download(AppState& state)
{
    // The download's request and its pieces read the flag; a new download clears it.
    state.update_cancel()->exchange(true, std::memory_order_seq_cst);
}

Result<void> install_update(const std::string& path, platform::DesktopShell& app, platform::Opener& opener,
                            std::chrono::milliseconds pause)
{
    // The file is hashed again: what is opened must still be the bytes that were verified.
    auto expected = verified();
    if (!expected || expected->path != path)
        return unexpected(download_error("安装包不存在"));
    auto digest = file_digest(path);
    if (!digest || *digest != expected->sha256)
        return unexpected(download_error("安装包不存在"));

    auto opened = opener.open(path);
    if (!opened)
        return unexpected(BackendError(ErrorCode::Internal, "启动安装程序失败").with_detail(opened.error()));
    log_info("updater: installer launched, exiting app");
    sleep_for(pause);
    app.quit(0);
    return {};
}

Result<void> open_release_page(platform::Opener& opener, const UpdateConfig& config)
{
    auto opened = opener.open(config.release_page_url);
    if (!opened)
        return unexpected(BackendError::internal(opened.error()));
    return {};
}

}  // namespace ombri
