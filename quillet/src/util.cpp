#include "quillet/util.hpp"

#include <memory>
#include <mutex>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "log_internal.hpp"

namespace quillet {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<const LogSink> g_sink;

std::shared_ptr<const LogSink> current_sink()
{
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

}  // namespace

void set_log_sink(LogSink sink)
{
    std::lock_guard lock(g_sink_mutex);
    g_sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

namespace detail {

bool log_enabled()
{
    return current_sink() != nullptr;
}

void log_emit(LogLevel level, std::string_view target, std::string_view message)
{
    // The sink runs outside the lock so that it may log or replace itself.
    if (auto sink = current_sink())
        (*sink)(level, target, message);
}

void log_body(const std::string& text)
{
    log(LogLevel::Debug, "quillet::util", [&] { return text; });
}

ombri::Expected<Json, std::string> parse_body(const std::string& text)
{
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return ombri::unexpected(std::string("EOF while parsing a value at line 1 column 0"));
    return ombri::json::parse(text);
}

}  // namespace detail

std::string base64url(std::span<const std::uint8_t> data)
{
    return ombri::base64url_encode(data);
}

std::string base64url(std::string_view data)
{
    return ombri::base64url_encode(data);
}

Result<std::vector<std::uint8_t>> sha256(std::string_view data)
{
    // Short of memory, this fails only where no provider offers SHA-256 (a configuration that
    // leaves it out); a made-up digest would be sent as a key authorization.
    auto digest = ombri::sha256_of(data);
    if (!digest)
        return fail("SHA-256 failed", std::move(digest).error());
    return std::vector<std::uint8_t>(digest->begin(), digest->end());
}

Json Jwk::to_json() const
{
    Json out = Json::object();
    out["alg"] = alg;
    out["crv"] = crv;
    out["kty"] = kty;
    out["use"] = use;
    out["x"] = x;
    out["y"] = y;
    return out;
}

Json JwkThumb::to_json() const
{
    Json out = Json::object();
    out["crv"] = crv;
    out["kty"] = kty;
    out["x"] = x;
    out["y"] = y;
    return out;
}

JwkThumb jwk_thumbprint(const Jwk& jwk)
{
    return JwkThumb{jwk.crv, jwk.kty, jwk.x, jwk.y};
}

Result<std::string> thumbprint_text(const JwkThumb& thumb)
{
    auto digest = sha256(ombri::json::dump(thumb.to_json()));
    if (!digest)
        return ombri::unexpected(std::move(digest).error());
    return base64url(*digest);
}

}  // namespace quillet
