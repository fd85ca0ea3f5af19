#include "dns/names.hpp"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <libpsl.h>

#include "common/hex.hpp"
#include "common/utf8.hpp"

namespace ombri {
namespace {

struct PslFree {
    void operator()(psl_ctx_t* ctx) const { psl_free(ctx); }
};

// The newest list the machine has: the system's copy of the Public Suffix List (package
// `publicsuffix`) when it is newer than the one built into libpsl, else the built-in one.
const psl_ctx_t* suffix_list()
{
    static const std::unique_ptr<psl_ctx_t, PslFree> latest{psl_latest(nullptr)};
    if (latest)
        return latest.get();
    return psl_builtin();
}

std::string unicode_lower(std::string_view text)
{
    // Not valid UTF-8 (or no case data): the ASCII letters are all a DNS name can meaningfully carry.
    if (!utf8::is_valid(text))
        return ascii_lower(text);
    auto lowered = utf8::to_lower(text);
    return lowered ? std::move(*lowered) : ascii_lower(text);
}

}  // namespace

std::string_view without_trailing_dots(std::string_view name)
{
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return name;
}

std::string zone_for_name(std::string_view name)
{
    const std::string lower = unicode_lower(without_trailing_dots(name));

    if (const psl_ctx_t* list = suffix_list()) {
        if (const char* registrable = psl_registrable_domain(list, lower.c_str());
            registrable && *registrable)
            return registrable;
    }

    std::vector<std::string_view> labels;
    std::string_view rest = lower;
    for (;;) {
        const auto dot = rest.find('.');
        labels.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    if (labels.size() < 2)
        return lower;
    std::string zone(labels[labels.size() - 2]);
    zone += '.';
    zone += labels.back();
    return zone;
}

std::optional<std::string> relative_record_name(std::string_view name, std::string_view zone)
{
    const std::string_view trimmed = without_trailing_dots(name);
    if (trimmed.size() < zone.size())
        return std::nullopt;
    const std::string_view front = trimmed.substr(0, trimmed.size() - zone.size());
    if (ascii_lower(trimmed.substr(front.size())) != ascii_lower(zone))
        return std::nullopt;
    // "fooexample.com" ends with the text "example.com" but is not inside that zone.
    if (!front.empty() && front.back() != '.')
        return std::nullopt;
    return std::string(without_trailing_dots(front));
}

std::string percent_encode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            append_hex(out, byte, HexDigits::Upper);
        }
    }
    return out;
}

}  // namespace ombri
