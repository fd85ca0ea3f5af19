// The HTTP-01 self-check: the token's URL fetched through the domain's public address, as the
// certificate authority will fetch it, before the authority is asked to.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "error/backend_error.hpp"
#include "http01/server.hpp"

namespace ombri {

// The whole of one self-check: connection, request and reply.
inline constexpr std::chrono::seconds k_self_check_limit{10};

// Fetches the token's URL from host:port and checks that the answer is "HTTP/1.1 200" carrying
// the key authorization. ERR_INTERNAL for a token that was never added (no network access),
// ERR_HTTP01_UNREACHABLE when nothing can be reached or the answer is wrong, ERR_INTERNAL
// "IO 操作失败" for an I/O error or time-out after connecting, the overall limit
// k_self_check_limit included. ERR_CANCELED as soon as `canceled` (when given) says so.
Result<void> self_check_challenge(const ChallengeServer& server, std::string_view host,
                                  std::string_view token, std::uint16_t port,
                                  const std::function<bool()>& canceled = {});

// Where a test holds the self-check: on the lookup's own thread, before it asks for the host's
// addresses.
enum class SelfCheckStep { looking_up };
std::function<void(SelfCheckStep)> set_self_check_hook(std::function<void(SelfCheckStep)> hook);

}  // namespace ombri
