// The HTTP-01 challenge server: a minimal plain-HTTP responder on all IPv4 interfaces that
// answers "/.well-known/acme-challenge/<token>" with the token's key authorization. The
// self-check that fetches that URL through the domain's public address is in self_check.hpp.
//
// Jobs that validate on the same port at once share one listener: each job holds a
// ChallengeServer, a handle on the listener of its port, and adds and removes its own tokens in
// the listener's token table. The listener closes when the last handle on it goes.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/backend_error.hpp"

namespace ombri {

struct ChallengeListener;

// One job's handle on the shared listener of a port; destroying it removes the tokens added
// through it and, when it was the last handle, stops the listener.
class ChallengeServer {
public:
    ChallengeServer(ChallengeServer&& other) noexcept;
    ChallengeServer& operator=(ChallengeServer&& other) noexcept;
    ChallengeServer(const ChallengeServer&) = delete;
    ChallengeServer& operator=(const ChallengeServer&) = delete;
    ~ChallengeServer();

    // The port the listener is bound to (the one the system chose when 0 was asked for).
    std::uint16_t port() const { return m_port; }

private:
    ChallengeServer(std::shared_ptr<ChallengeListener> listener, std::uint16_t port, std::uint64_t handle_id);

    std::shared_ptr<ChallengeListener> m_listener;
    std::uint16_t m_port = 0;
    // Marks the tokens added through this handle in the shared table.
    std::uint64_t m_handle_id = 0;

    friend Result<ChallengeServer> start_challenge_server(std::uint16_t port);
    friend void add_challenge_token(ChallengeServer& server, std::string token,
                                    std::string key_authorization);
    friend void remove_challenge_token(ChallengeServer& server, std::string_view token);
    friend std::uint64_t challenge_connections_accepted(const ChallengeServer& server);
    friend bool wait_challenge_token_answered(const ChallengeServer& server, std::string_view token,
                                              std::uint64_t after, std::chrono::milliseconds limit);
    friend std::optional<std::string> served_key_authorization(const ChallengeServer& server,
                                                               std::string_view token);
    friend void stop_challenge_server(ChallengeServer& server);
};

inline constexpr std::string_view k_challenge_path_prefix = "/.well-known/acme-challenge/";
// Connections served at once per listener. When all are taken, the one that has gone longest
// without sending anything is closed unanswered to make room for the new one; and a connection
// whose request line and headers have not come within 2 seconds of its start is closed as well,
// so that idle or trickling clients cannot keep a fetch of the token out.
inline constexpr unsigned k_max_challenge_connections = 64;
// A connection's request is read up to the end of its header block or this many bytes.
inline constexpr std::size_t k_challenge_request_limit = 1024;
inline constexpr std::string_view k_challenge_not_found =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A handle on the listener of `port`: the one that other jobs already share, else a new one
// bound to 0.0.0.0:port (0: a port the system chooses, never shared with an earlier start).
// ERR_HTTP01_PRIVILEGE when the system refuses the port for lack of rights,
// ERR_HTTP01_PORT_BUSY when another program holds it; both with the system's error text as
// detail. ERR_INTERNAL when no socket or thread can be had.
Result<ChallengeServer> start_challenge_server(std::uint16_t port);

// Replaces an earlier key authorization of the same token.
void add_challenge_token(ChallengeServer& server, std::string token, std::string key_authorization);
// Removes the token when it was added through this handle.
void remove_challenge_token(ChallengeServer& server, std::string_view token);

// The number of connections the listener has accepted so far: a mark that connections accepted
// from now on are numbered beyond.
std::uint64_t challenge_connections_accepted(const ChallengeServer& server);
// Waits, at most `limit`, until a connection accepted after the mark `after` has been sent the
// token's key authorization in full and has ended; whether one has. A token removed meanwhile
// ends the wait at the limit.
bool wait_challenge_token_answered(const ChallengeServer& server, std::string_view token, std::uint64_t after,
                                   std::chrono::milliseconds limit);

// The key authorization that the listener serves for the token, none when it serves none.
std::optional<std::string> served_key_authorization(const ChallengeServer& server, std::string_view token);

// The key authorization of a token, none for a token that is not served.
using ChallengeLookup = std::function<std::optional<std::string>(std::string_view token)>;

// Whether the bytes read so far hold the end of the header block (an empty line).
bool challenge_request_complete(std::string_view request);
// The path of the request line: its second word (Unicode white space separates the words, and
// invalid UTF-8 is replaced first); "/" without one.
std::string challenge_request_path(std::string_view request);
// What the listener sends back for the bytes it read of one request: "200 OK" with the key
// authorization of the token after k_challenge_path_prefix in the path, else
// k_challenge_not_found.
std::string challenge_answer(std::string_view request, const ChallengeLookup& key_authorization_of);

// Lets go of the listener as the destructor does; calling it earlier is harmless.
void stop_challenge_server(ChallengeServer& server);

}  // namespace ombri
