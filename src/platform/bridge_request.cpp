/*
 * Vets the bridge's requests before dispatch: the size is compared with the limit before any
 * parsing, the call id is read from the head alone, and a full read is refused unless it yields a
 * JSON object.
 */
#include "platform/bridge_request.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/try.hpp"
#include "common/utf8.hpp"

namespace ombri::platform {
namespace {

// Enough for the reader's reason and a short quote of where it stopped.
constexpr std::size_t k_max_unreadable_reason_bytes = 512;

}  // namespace

std::string command_not_found_text(std::string_view name)
{
    return fmt::format("Command {} not found", name);
}

Result<void> check_request_size(std::size_t size, std::size_t limit)
{
    // A size equal to the limit passes.
    if (size <= limit)
        return {};
    return unexpected(BackendError(ErrorCode::Internal, "请求内容过大，已拒绝")
                          .with_detail(fmt::format("{} bytes, at most {}", size, limit)));
}

std::optional<std::int64_t> request_id_of(std::string_view text)
{
    constexpr std::string_view head = R"({"id":)";
    // The prefix must match exactly, with no spaces: {"id": 42} gives none, because from_chars
    // rejects the leading space.
    if (!text.starts_with(head))
        return std::nullopt;
    text.remove_prefix(head.size());
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The id must be followed by ',' or '}': {"id":42,"cmd":1} gives 42, while a truncated
    // {"id":42 or {"id":42x gives none.
    if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || (*end != ',' && *end != '}'))
        return std::nullopt;
    return id;
}

Result<json::Json> read_request(std::string_view text, std::size_t limit)
{
    OMBRI_TRY(check_request_size(text.size(), limit));
    const auto unreadable = [](std::string_view reason) {
        // The reader's reason quotes what it last read, which may be most of the request.
        return unexpected(BackendError(ErrorCode::Internal, "请求内容无法解析，已拒绝")
                              .with_detail(utf8::excerpt_within(reason, k_max_unreadable_reason_bytes)));
    };
    auto parsed = json::parse(text);
    if (!parsed)
        return unreadable(parsed.error());
    // A well-formed array or string is refused just as malformed text is.
    if (!parsed->is_object())
        return unreadable("not a JSON object");
    return std::move(*parsed);
}

}  // namespace ombri::platform
