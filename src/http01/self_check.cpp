/*
 * Fetches the HTTP-01 challenge path for a token from host:port on this machine and checks that
 * the reply is an HTTP/1.1 200 that contains the key authorization the challenge server serves.
 * The name is resolved on a detached thread, then each address is tried in turn, one GET is sent
 * and the reply is read until the peer closes. Every step polls the cancel callback and stays
 * within one shared deadline. The step hook is reached as the lookup thread starts.
 */
#include "http01/self_check.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/product.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "http01/socket_wait.hpp"
#include "runtime/step_hook.hpp"
#include "common/waits.hpp"

namespace ombri {
namespace {

using namespace std::chrono_literals;
using http01::Clock;
using http01::k_cancel_slice;
using http01::send_all;
using http01::Wait;
using http01::wait_for;

// The self-check's limit for one read, and for the handshake of one address.
constexpr auto k_self_check_read_limit = 5s;
constexpr auto k_connect_limit = 5s;
// The self-check reads no more than this: the right answer is a few hundred bytes.
constexpr std::size_t k_self_check_reply_limit = 16 * 1024;
constexpr std::size_t k_reply_detail_chars = 200;

struct Connected {
    UniqueFd fd;
    std::string error;
    bool canceled = false;
};

// Never destroyed: a lookup thread left running at the end of the process may still reach it.
StepHook<SelfCheckStep>& self_check_hook()
{
    static auto* hook = new StepHook<SelfCheckStep>();
    return *hook;
}

// What the lookup thread hands over; shared, so that whichever of the thread and the check ends
// last frees it.
struct HostLookup {
    // The lookup thread writes all of these fields under `mutex` in one go, and the check reads
    // them only under the same lock.
    std::mutex mutex;
    Condition finished_changed;
    bool finished = false;
    std::string error;
    addrinfo* found = nullptr;

    // Frees the address list only when the last owner lets go, so the list stays valid while
    // connect_to walks it.
    ~HostLookup()
    {
        if (found)
            ::freeaddrinfo(found);
    }
};

struct Resolved {
    std::shared_ptr<HostLookup> lookup;
    std::string error;
    bool canceled = false;
};

// The system's lookup has no time limit or cancel of its own: a name whose servers do not answer
// holds it for every retry the resolver makes. So it runs on a thread of its own, which the
// check leaves to end alone when the user cancels or the time is up.
Resolved look_up(const std::string& host, std::uint16_t port, Clock::time_point until,
                 const std::function<bool()>& canceled)
{
    // The thread holds its own copies of the shared pointer and the host, so it can outlive this
    // call and the caller's string.
    auto lookup = std::make_shared<HostLookup>();
    try {
        std::thread([lookup, host, service = std::to_string(port)] {
            self_check_hook().reach(SelfCheckStep::looking_up);
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
            std::string error;
            if (rc != 0)
                error = rc == EAI_SYSTEM ? os_error_message(errno) : std::string(::gai_strerror(rc));
            std::lock_guard lock(lookup->mutex);
            lookup->found = found;
            lookup->error = std::move(error);
            lookup->finished = true;
            lookup->finished_changed.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // A failure to start the thread is reported as an ordinary lookup error, not as a cancel.
        return {nullptr, e.what(), false};
    }
    std::unique_lock lock(lookup->mutex);
    while (!lookup->finished) {
        // Returning early drops only this side's pointer; the thread's copy keeps the HostLookup
        // alive until the thread ends.
        if (canceled && canceled())
            return {nullptr, {}, true};
        const auto now = Clock::now();
        if (now >= until)
            return {nullptr, "name lookup timed out", false};
        // The loop tests `finished` again after each wake, which covers spurious wake-ups. With a
        // cancel callback each wait is cut to k_cancel_slice so the callback is polled; without
        // one, the wait lasts until the deadline or the notify.
        lookup->finished_changed.wait_until(lock, canceled ? std::min(until, now + k_cancel_slice) : until);
    }
    if (!lookup->error.empty())
        return {nullptr, lookup->error, false};
    return {std::move(lookup), {}, false};
}

// Tries the addresses in order, each with its own connect limit, all within `until`. The
// socket stays non-blocking.
Connected connect_to(const std::string& host, std::uint16_t port, Clock::time_point until,
                     const std::function<bool()>& canceled)
{
    Resolved resolved = look_up(host, port, until, canceled);
    if (resolved.canceled)
        return {UniqueFd(), {}, true};
    if (!resolved.lookup)
        return {UniqueFd(), std::move(resolved.error)};

    // This text is kept only when the list is empty. Otherwise each failing address replaces it,
    // so the error returned is the last address's.
    std::string last_error = "no address";
    for (addrinfo* ai = resolved.lookup->found; ai; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (fd.get() < 0) {
            last_error = os_error_message(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // Each address gets at most k_connect_limit but never runs past `until`. For
                // example, with 7 s left the first address may use 5 s and the next only the
                // remaining 2 s.
                switch (wait_for(fd.get(), POLLOUT, std::min(until, Clock::now() + k_connect_limit), canceled)) {
                case Wait::Canceled:
                    return {UniqueFd(), {}, true};
                case Wait::TimedOut:
                    error = ETIMEDOUT;
                    break;
                case Wait::Failed:
                    error = errno;
                    break;
                // Writability only means the handshake ended; SO_ERROR holds its result, 0 on
                // success.
                case Wait::Ready: {
                    socklen_t length = sizeof error;
                    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                        error = errno;
                    break;
                }
                }
            }
        }
        if (error != 0) {
            last_error = os_error_message(error);
            continue;
        }
        return {std::move(fd), {}};
    }
    return {UniqueFd(), last_error};
}

}  // namespace

std::function<void(SelfCheckStep)> set_self_check_hook(std::function<void(SelfCheckStep)> hook)
{
    return self_check_hook().set(std::move(hook));
}

Result<void> self_check_challenge(const ChallengeServer& server, std::string_view host, std::string_view token,
                                  std::uint16_t port, const std::function<bool()>& canceled)
{
    // Without the served key authorization there is nothing to compare, so the check fails before
    // any network work.
    const std::optional<std::string> expected = served_key_authorization(server, token);
    if (!expected)
        return unexpected(BackendError(ErrorCode::Internal, "挑战 token 未注册"));

    // One deadline covers the lookup, the connect, the send and every read; the per-step limits
    // can only shorten it.
    const auto until = Clock::now() + k_self_check_limit;
    std::string host_port = fmt::format("{}:{}", host, port);
    std::string path = fmt::format("{}{}", k_challenge_path_prefix, token);
    // The Host header carries the port, for example "example.com:80". "Connection: close" lets the
    // read loop end when the server closes the connection.
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nUser-Agent: {}\r\n\r\n",
                                      path, host_port, k_self_check_user_agent);

    Connected connected = connect_to(std::string(host), port, until, canceled);
    if (connected.canceled)
        return unexpected(BackendError::canceled());
    if (connected.fd.get() < 0)
        return unexpected(
            BackendError(ErrorCode::Http01Unreachable,
                         fmt::format("无法连接本机 {}：请确认域名解析到本机公网 IP、路由器/防火墙放行 80 "
                                     "端口（部分 NAT 环境本机回环不通属正常现象）",
                                     host_port))
                .with_detail(connected.error));
    const int fd = connected.fd.get();

    // send_all reports failure as an errno value, and ECANCELED is taken as the user's cancel.
    if (int error = send_all(fd, request, until, canceled); error != 0) {
        if (error == ECANCELED)
            return unexpected(BackendError::canceled());
        return unexpected(BackendError::from_io(os_error_message(error)));
    }

    std::string reply;
    bool over_limit = false;
    char buffer[4096];
    for (;;) {
        // Each recv asks for no more than the room left. After four full 4096-byte reads the room
        // is 0, so the reply counts as over the limit and nothing more is read.
        std::size_t room = k_self_check_reply_limit - reply.size();
        if (room == 0) {
            over_limit = true;
            break;
        }
        switch (wait_for(fd, POLLIN, std::min(until, Clock::now() + k_self_check_read_limit), canceled)) {
        case Wait::Ready:
            break;
        case Wait::Canceled:
            return unexpected(BackendError::canceled());
        case Wait::TimedOut:
            return unexpected(BackendError::from_io(os_error_message(ETIMEDOUT)));
        case Wait::Failed:
            return unexpected(BackendError::from_io(os_error_message(errno)));
        }
        // With MSG_DONTWAIT, a readiness that finds no data gives EAGAIN and goes back to waiting
        // instead of blocking.
        ssize_t n = ::recv(fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return unexpected(BackendError::from_io(os_error_message(errno)));
        }
        // Zero bytes means the server closed the connection, which is the normal end of the reply.
        if (n == 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    // An over-limit reply skips the UTF-8 test: it fails below anyway, and the cut at 16 KiB may
    // split a code point.
    if (!over_limit && !utf8::is_valid(reply))
        return unexpected(BackendError::from_io("stream did not contain valid UTF-8"));

    // The status line must begin the reply, but the key authorization may appear anywhere in it,
    // headers included.
    bool passed = !over_limit && reply.size() >= 12 && reply.starts_with("HTTP/1.1 200") &&
                  reply.find(*expected) != std::string::npos;
    if (passed)
        return {};
    // to_lossy replaces any code point cut at the limit, so the detail, made of the first
    // k_reply_detail_chars code points, is valid text.
    std::string shown = utf8::to_lossy(reply);
    return unexpected(BackendError(ErrorCode::Http01Unreachable, "自检失败：验证响应不正确，请检查端口转发与防火墙")
                          .with_detail(std::string(utf8::first_code_points(shown, k_reply_detail_chars))));
}

}  // namespace ombri
