// The HTTP-01 challenge server: a minimal plain-HTTP responder on all IPv4 interfaces that
// answers "/.well-known/acme-challenge/<token>" with the token's key authorization while one job
// validates, and the self-check that fetches that URL through the domain's public address.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "error/backend_error.hpp"

namespace ombri {

struct ChallengeServerState;

// The handle of one running server; destroying it stops the server.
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
    ChallengeServer(std::unique_ptr<ChallengeServerState> state, std::thread accept_thread,
                    std::uint16_t port);

    std::unique_ptr<ChallengeServerState> m_state;
    std::optional<std::thread> m_accept_thread;
    std::uint16_t m_port = 0;

    friend Result<ChallengeServer> start_challenge_server(std::uint16_t port);
    friend void add_challenge_token(ChallengeServer& server, std::string token,
                                    std::string key_authorization);
    friend void remove_challenge_token(ChallengeServer& server, std::string_view token);
    friend Result<void> self_check_challenge(const ChallengeServer& server, std::string_view host,
                                             std::string_view token, std::uint16_t port);
    friend void stop_challenge_server(ChallengeServer& server);
};

inline constexpr std::string_view k_challenge_path_prefix = "/.well-known/acme-challenge/";
// Connections served at once; a connection beyond them is closed without an answer.
inline constexpr unsigned k_max_challenge_connections = 64;

// Binds 0.0.0.0:port and starts serving. ERR_HTTP01_PRIVILEGE when the system refuses the port
// for lack of rights, ERR_HTTP01_PORT_BUSY for any other bind failure; both with the system's
// error text as detail.
Result<ChallengeServer> start_challenge_server(std::uint16_t port);

// Replaces an earlier key authorization of the same token.
void add_challenge_token(ChallengeServer& server, std::string token, std::string key_authorization);
void remove_challenge_token(ChallengeServer& server, std::string_view token);

// Fetches the token's URL from host:port and checks that the answer is "HTTP/1.1 200" carrying
// the key authorization. ERR_INTERNAL for a token that was never added (no network access),
// ERR_HTTP01_UNREACHABLE when nothing can be reached or the answer is wrong, ERR_INTERNAL
// "IO 操作失败" for an I/O error or time-out after connecting.
Result<void> self_check_challenge(const ChallengeServer& server, std::string_view host,
                                  std::string_view token, std::uint16_t port);

// Empties the tokens, closes the listener, ends waiting connections and joins every thread of
// the server. Runs when the handle is destroyed; calling it earlier is harmless.
void stop_challenge_server(ChallengeServer& server);

}  // namespace ombri
