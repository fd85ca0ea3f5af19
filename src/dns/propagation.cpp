#include "dns/propagation.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <fmt/format.h>

#include "common/main_thread.hpp"
#include "common/utf8.hpp"
#include "common/waits.hpp"

namespace ombri {
namespace {

using Clock = std::chrono::steady_clock;

// Google Public DNS, AliDNS, DNSPod Public DNS, asked in this order.
constexpr const char* k_public_resolvers = "8.8.8.8:53,223.5.5.5:53,119.29.29.29:53";
// Resolvers asked at the same time in one round of a query.
constexpr std::size_t k_parallel_servers = 2;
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
    // The server set TC: `records` holds those of its answer that fit.
    bool truncated = false;
    TxtRecords records;
};

// The TXT records of an answer, as far as they read.
int read_txt_records(const unsigned char* answer, int length, TxtRecords& records)
{
    ares_txt_ext* txt = nullptr;
    const int parsed = ares_parse_txt_reply_ext(answer, length, &txt);
    if (parsed != ARES_SUCCESS)
        return parsed;
    for (const ares_txt_ext* part = txt; part; part = part->next) {
        if (part->record_start || records.empty())
            records.emplace_back();
        records.back().emplace_back(reinterpret_cast<const char*>(part->txt), part->length);
    }
    ares_free_data(txt);
    return ARES_SUCCESS;
}

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length)
{
    auto* state = static_cast<QueryState*>(arg);
    state->done = true;
    state->status = status;
    // The header's TC bit. c-ares reads an answer without records that fit as no data.
    constexpr int k_header_bytes = 12;
    if (answer && length >= k_header_bytes && (answer[2] & 0x02)) {
        state->truncated = true;
        read_txt_records(answer, length, state->records);
        return;
    }
    if (status != ARES_SUCCESS)
        return;
    state->status = read_txt_records(answer, length, state->records);
}

// A final answer of the name server: asking another one would only repeat it.
bool is_negative(int status)
{
    return status == ARES_ENOTFOUND || status == ARES_ENODATA;
}

// A c-ares channel bound to one name server, asked once per query: c-ares's own retries run
// through the whole server list with growing time-outs (six sends and 45 seconds for three
// servers), so the rounds are counted here instead.
class ServerChannel {
public:
    ServerChannel() = default;
    ServerChannel(const ServerChannel&) = delete;
    ServerChannel& operator=(const ServerChannel&) = delete;
    ~ServerChannel()
    {
        if (m_channel)
            ares_destroy(m_channel);
    }

    // Over UDP, an answer the server truncated (TC) comes back as it is, for the caller to ask
    // again over TCP (`tcp`) and to fall back on when that fails. No EDNS, no search list: the
    // name is always asked as an absolute name.
    Result<void> open(const std::string& server, std::chrono::milliseconds timeout, bool tcp = false)
    {
        ares_options options{};
        options.flags = ARES_FLAG_NOSEARCH | (tcp ? ARES_FLAG_USEVC : ARES_FLAG_IGNTC);
        options.timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
        options.tries = 1;
        options.domains = nullptr;
        options.ndomains = 0;
        int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS;
#ifdef ARES_OPT_QUERY_CACHE
        // Newer c-ares caches answers, negative ones by the zone's SOA for up to an hour; a
        // record that was missing at the first poll would then stay missing to the deadline.
        options.qcache_max_ttl = 0;
        mask |= ARES_OPT_QUERY_CACHE;
#endif
        if (const int status = ares_init_options(&m_channel, &options, mask); status != ARES_SUCCESS) {
            m_channel = nullptr;
            return unexpected(BackendError::internal(fmt::format("c-ares: {}", ares_strerror(status))));
        }
        if (const int status = ares_set_servers_ports_csv(m_channel, server.c_str()); status != ARES_SUCCESS)
            return unexpected(BackendError::internal(
                fmt::format("c-ares: resolver \"{}\": {}", server, ares_strerror(status))));
        return {};
    }

    void send(const std::string& name, QueryState& state)
    {
        ares_query(m_channel, name.c_str(), ns_c_in, ns_t_txt, on_answer, &state);
    }

    // Runs the callbacks of outstanding queries with ARES_ECANCELLED before it returns.
    void cancel() { ares_cancel(m_channel); }

    ares_channel get() const { return m_channel; }

private:
    ares_channel m_channel = nullptr;
};

thread_local std::size_t t_socket_waits = 0;

// One round of waiting for the sockets of every channel; false when polling itself failed.
bool pump(const std::vector<std::unique_ptr<ServerChannel>>& channels)
{
    std::vector<pollfd> fds;
    std::vector<ares_channel> owners;
    timeval longest{0, static_cast<suseconds_t>(std::chrono::microseconds(k_cancel_latency).count())};
    for (const auto& channel : channels) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel->get(), sockets, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool readable = ARES_GETSOCK_READABLE(bits, i);
            const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
            if (!readable && !writable)
                continue;
            fds.push_back(pollfd{sockets[i],
                                 static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0});
            owners.push_back(channel->get());
        }
        // The time-out is the one ares_timeout points to: it leaves `wait` unwritten when
        // `longest` comes first.
        timeval wait{};
        longest = *ares_timeout(channel->get(), &longest, &wait);
    }
    // c-ares counts what is left of a time-out in whole milliseconds, down: the last fraction of
    // one reads as nothing left, before the time-out is due. A wait of at least a millisecond
    // lets it come due instead of asking again and again.
    const int wait_ms = std::max(1, static_cast<int>(longest.tv_sec * 1000 + longest.tv_usec / 1000));
    ++t_socket_waits;

    const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);
    if (ready < 0)
        return errno == EINTR;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
            continue;
        const bool in = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        const bool out = fds[i].revents & POLLOUT;
        ares_process_fd(owners[i], in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Lets every channel notice the time-outs that are due.
    for (const auto& channel : channels)
        ares_process_fd(channel->get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    return true;
}

enum class RoundEnd { answered, negative, no_answer, canceled };

// Asks the servers at once; the first final answer (records or a negative one) ends the round. A
// server that truncates its answer is asked again over TCP; when that fails, or has not answered
// when the round ends, the records of the truncated answer are the round's answer, unless another
// server gave one.
RoundEnd ask_round(const std::string& name, const std::vector<std::string>& servers,
                   const PropagationTiming& timing, const CancelCheck& canceled, TxtRecords& records)
{
    // The question asked again over TCP gets a time-out of its own from c-ares; the round keeps
    // the one it began with.
    const auto round_end = Clock::now() + timing.query_timeout;
    const std::size_t count = servers.size();
    // The states outlive the channels: destroying or cancelling a channel runs its callbacks.
    // Those of the UDP questions first, then those of the TCP ones.
    std::vector<QueryState> states(2 * count);
    std::vector<bool> over_tcp(count, false);
    std::vector<std::unique_ptr<ServerChannel>> channels;
    for (std::size_t i = 0; i < count; ++i) {
        auto channel = std::make_unique<ServerChannel>();
        if (!channel->open(servers[i], timing.query_timeout)) {
            states[i].done = true;
            states[i].status = ARES_ECONNREFUSED;
            continue;
        }
        channel->send(name, states[i]);
        channels.push_back(std::move(channel));
    }
    auto cancel_all = [&] {
        for (auto& channel : channels)
            channel->cancel();
    };
    // The records of a truncated answer whose TCP question failed or is still out.
    auto truncated_records = [&]() -> TxtRecords* {
        for (std::size_t i = 0; i < count; ++i)
            if (states[i].truncated && !states[i].records.empty() &&
                !(states[count + i].done && states[count + i].status == ARES_SUCCESS))
                return &states[i].records;
        return nullptr;
    };
    auto answered = [&](TxtRecords& found) {
        records = std::move(found);
        cancel_all();
        return RoundEnd::answered;
    };
    auto unanswered = [&] {
        if (TxtRecords* partial = truncated_records())
            return answered(*partial);
        cancel_all();
        return RoundEnd::no_answer;
    };

    for (;;) {
        bool pending = false;
        for (std::size_t i = 0; i < count; ++i) {
            QueryState& udp = states[i];
            if (udp.truncated && !over_tcp[i]) {
                over_tcp[i] = true;
                auto channel = std::make_unique<ServerChannel>();
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(round_end - Clock::now());
                if (channel->open(servers[i], std::max(left, std::chrono::milliseconds(1)), true)) {
                    channel->send(name, states[count + i]);
                    channels.push_back(std::move(channel));
                } else {
                    states[count + i].done = true;
                    states[count + i].status = ARES_ECONNREFUSED;
                }
            }
            QueryState& state = udp.truncated ? states[count + i] : udp;
            if (!state.done) {
                pending = true;
                continue;
            }
            if (state.status == ARES_SUCCESS)
                return answered(state.records);
            if (is_negative(state.status)) {
                cancel_all();
                return RoundEnd::negative;
            }
        }
        if (!pending || Clock::now() >= round_end)
            return unanswered();
        if (is_canceled(canceled)) {
            cancel_all();
            return RoundEnd::canceled;
        }
        if (!pump(channels))
            return unanswered();
    }
}

// The resolver list of a wait, checked once when the wait begins.
Result<std::vector<std::string>> resolver_addresses()
{
    const char* configured = std::getenv("OMBRI_DNS_RESOLVERS");
    const std::string_view list = configured && *configured ? configured : k_public_resolvers;
    std::vector<std::string> servers;
    std::string_view rest = list;
    for (;;) {
        const auto comma = rest.find(',');
        std::string entry(rest.substr(0, comma));
        if (!entry.empty())
            servers.push_back(std::move(entry));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (servers.empty())
        return unexpected(BackendError::internal(fmt::format("c-ares: no resolver in \"{}\"", list)));
    for (const auto& server : servers) {
        ServerChannel probe;
        if (auto opened = probe.open(server, std::chrono::seconds(1)); !opened)
            return unexpected(std::move(opened).error());
    }
    return servers;
}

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
        sleep_for(std::min<Clock::duration>(until - now, k_cancel_latency));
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

std::size_t txt_query_socket_waits()
{
    return t_socket_waits;
}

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

TxtQueryEnd query_txt_records(const std::string& name, const std::vector<std::string>& resolvers,
                              const PropagationTiming& timing, const CancelCheck& canceled, TxtRecords& records)
{
    expect_off_main_thread("a DNS query");
    if (resolvers.empty() || !library_ready())
        return TxtQueryEnd::failed;
    const std::size_t at_once = std::min(k_parallel_servers, resolvers.size());
    std::size_t next = 0;
    for (int attempt = 0; attempt < timing.query_attempts; ++attempt) {
        std::vector<std::string> servers;
        for (std::size_t i = 0; i < at_once; ++i)
            servers.push_back(resolvers[(next + i) % resolvers.size()]);
        next = (next + at_once) % resolvers.size();
        switch (ask_round(name, servers, timing, canceled, records)) {
        case RoundEnd::answered:
            return TxtQueryEnd::answered;
        case RoundEnd::negative:
            return TxtQueryEnd::failed;
        case RoundEnd::canceled:
            return TxtQueryEnd::canceled;
        case RoundEnd::no_answer:
            break;
        }
    }
    return TxtQueryEnd::failed;
}

Result<void> wait_txt_propagation(std::string_view record_name, std::string_view expected_value,
                                  const CancelCheck& canceled, const PropagationTiming& timing)
{
    if (auto ready = library_ready(); !ready)
        return ready;
    auto resolvers = resolver_addresses();
    if (!resolvers)
        return unexpected(std::move(resolvers).error());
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
        switch (query_txt_records(name, *resolvers, timing, canceled, records)) {
        case TxtQueryEnd::canceled:
            return unexpected(canceled_error());
        case TxtQueryEnd::answered:
            if (txt_records_hold_value(records, expected_value))
                return {};
            break;
        case TxtQueryEnd::failed:
            break;
        }

        if (!sleep_unless_canceled(timing.poll_interval, canceled))
            return unexpected(canceled_error());
    }
}

}  // namespace ombri
