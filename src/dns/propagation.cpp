#include "dns/propagation.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace ombri {
namespace {

using Clock = std::chrono::steady_clock;

// Google Public DNS, AliDNS, DNSPod Public DNS, asked in this order.
constexpr const char* k_public_resolvers = "8.8.8.8:53,223.5.5.5:53,119.29.29.29:53";
constexpr int k_query_timeout_ms = 5000;
constexpr int k_query_tries = 2;
// How long the wait may go without looking at the cancel check.
constexpr auto k_cancel_latency = std::chrono::milliseconds(100);

BackendError canceled_error()
{
    return BackendError::canceled();
}

bool is_canceled(const CancelCheck& canceled)
{
    return canceled && canceled();
}

Result<void> library_ready()
{
    static int status = ARES_ENOTINITIALIZED;
    static std::once_flag once;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (status != ARES_SUCCESS)
        return unexpected(BackendError::internal(fmt::format("c-ares: {}", ares_strerror(status))));
    return {};
}

struct QueryState {
    bool done = false;
    int status = ARES_SUCCESS;
    TxtRecords records;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length)
{
    auto* state = static_cast<QueryState*>(arg);
    state->done = true;
    state->status = status;
    if (status != ARES_SUCCESS)
        return;
    ares_txt_ext* txt = nullptr;
    const int parsed = ares_parse_txt_reply_ext(answer, length, &txt);
    if (parsed != ARES_SUCCESS) {
        state->status = parsed;
        return;
    }
    for (const ares_txt_ext* part = txt; part; part = part->next) {
        if (part->record_start || state->records.empty())
            state->records.emplace_back();
        state->records.back().emplace_back(reinterpret_cast<const char*>(part->txt), part->length);
    }
    ares_free_data(txt);
}

enum class QueryEnd { answered, failed, canceled };

class TxtResolver {
public:
    TxtResolver() = default;
    TxtResolver(const TxtResolver&) = delete;
    TxtResolver& operator=(const TxtResolver&) = delete;
    ~TxtResolver()
    {
        if (m_channel)
            ares_destroy(m_channel);
    }

    Result<void> open()
    {
        if (auto ready = library_ready(); !ready)
            return ready;

        ares_options options{};
        // Truncated answers are used as they are: the query stays on UDP. No EDNS, no search
        // list: the name is always asked as an absolute name.
        options.flags = ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH;
        options.timeout = k_query_timeout_ms;
        options.tries = k_query_tries;
        options.domains = nullptr;
        options.ndomains = 0;
        const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS;
        if (const int status = ares_init_options(&m_channel, &options, mask); status != ARES_SUCCESS) {
            m_channel = nullptr;
            return unexpected(BackendError::internal(fmt::format("c-ares: {}", ares_strerror(status))));
        }

        const char* servers = std::getenv("OMBRI_DNS_RESOLVERS");
        if (!servers || !*servers)
            servers = k_public_resolvers;
        if (const int status = ares_set_servers_ports_csv(m_channel, servers); status != ARES_SUCCESS)
            return unexpected(BackendError::internal(
                fmt::format("c-ares: resolvers \"{}\": {}", servers, ares_strerror(status))));
        return {};
    }

    QueryEnd query(const std::string& name, const CancelCheck& canceled, TxtRecords& records)
    {
        QueryState state;
        ares_query(m_channel, name.c_str(), ns_c_in, ns_t_txt, on_answer, &state);
        while (!state.done) {
            if (is_canceled(canceled)) {
                // Runs the callback with ARES_ECANCELLED before it returns, so `state` is
                // not touched afterwards.
                ares_cancel(m_channel);
                return QueryEnd::canceled;
            }
            if (!pump())
                ares_cancel(m_channel);
        }
        if (state.status != ARES_SUCCESS)
            return QueryEnd::failed;
        records = std::move(state.records);
        return QueryEnd::answered;
    }

private:
    // One round of waiting for the channel's sockets; false when polling itself failed.
    bool pump()
    {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(m_channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool readable = ARES_GETSOCK_READABLE(bits, i);
            const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
            if (!readable && !writable)
                continue;
            fds[count].fd = sockets[i];
            fds[count].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
            fds[count].revents = 0;
            ++count;
        }

        timeval longest{0, static_cast<suseconds_t>(
                               std::chrono::microseconds(k_cancel_latency).count())};
        timeval wait{};
        ares_timeout(m_channel, &longest, &wait);
        const int wait_ms = static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000);

        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                return true;
            return false;
        }
        bool processed = false;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            const bool in = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            const bool out = fds[i].revents & POLLOUT;
            ares_process_fd(m_channel, in ? fds[i].fd : ARES_SOCKET_BAD,
                            out ? fds[i].fd : ARES_SOCKET_BAD);
            processed = true;
        }
        if (!processed)
            ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        return true;
    }

    ares_channel m_channel = nullptr;
};

// False when cancelled before the time was up.
bool sleep_unless_canceled(std::chrono::milliseconds duration, const CancelCheck& canceled)
{
    const auto until = Clock::now() + duration;
    for (;;) {
        if (is_canceled(canceled))
            return false;
        const auto now = Clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, k_cancel_latency));
    }
}

std::string_view without_surrounding_quotes(std::string_view text)
{
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

}  // namespace

bool txt_records_hold_value(const TxtRecords& records, std::string_view expected_value)
{
    const std::string_view wanted = without_surrounding_quotes(expected_value);
    for (const auto& strings : records) {
        std::string joined;
        for (const auto& part : strings)
            joined += part;
        if (utf8::to_lossy(joined).find(wanted) != std::string::npos)
            return true;
    }
    return false;
}

Result<void> wait_txt_propagation(std::string_view record_name, std::string_view expected_value,
                                  const CancelCheck& canceled, const PropagationTiming& timing)
{
    TxtResolver resolver;
    if (auto opened = resolver.open(); !opened)
        return opened;
    const auto deadline = Clock::now() + timing.deadline;
    const std::string name(record_name);

    for (;;) {
        if (is_canceled(canceled))
            return unexpected(canceled_error());
        if (Clock::now() >= deadline) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.deadline).count();
            return unexpected(BackendError(ErrorCode::DnsPropagationTimeout,
                                           fmt::format("TXT 记录传播超时（已等待 {} 秒）", seconds)));
        }

        TxtRecords records;
        switch (resolver.query(name, canceled, records)) {
        case QueryEnd::canceled:
            return unexpected(canceled_error());
        case QueryEnd::answered:
            if (txt_records_hold_value(records, expected_value))
                return {};
            break;
        case QueryEnd::failed:
            break;
        }

        if (!sleep_unless_canceled(timing.poll_interval, canceled))
            return unexpected(canceled_error());
    }
}

}  // namespace ombri
