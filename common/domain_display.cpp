#include "common/domain_display.hpp"

#include <cstdlib>
#include <memory>

#include <idn2.h>

namespace ombri {
namespace {

constexpr std::size_t k_max_label_bytes = 63;

// The Unicode form of one "xn--" label, or none when libidn2 finds it no valid label.
std::optional<std::string> label_to_unicode(std::string_view label)
{
    std::string input(label);
    char* output = nullptr;
    int rc = idn2_to_unicode_8z8z(input.c_str(), &output, 0);
    std::unique_ptr<char, decltype(&std::free)> owned(output, &std::free);
    if (rc != IDN2_OK || !output)
        return std::nullopt;
    return std::string(output);
}

}  // namespace

std::string display_domain(std::string_view name)
{
    // Label by label, so that one label libidn2 refuses stays as it is and the rest are still
    // shown as typed; only "xn--" labels have another form.
    std::string out;
    std::size_t begin = 0;
    while (true) {
        const std::size_t dot = name.find('.', begin);
        const std::string_view label = name.substr(begin, dot == std::string_view::npos ? dot : dot - begin);
        std::optional<std::string> unicode;
        if (label.size() > 4 && label.size() <= k_max_label_bytes &&
            (label.starts_with("xn--") || label.starts_with("XN--")))
            unicode = label_to_unicode(label);
        out += unicode ? *unicode : std::string(label);
        if (dot == std::string_view::npos)
            break;
        out += '.';
        begin = dot + 1;
    }
    return out;
}

std::optional<std::string> other_display_domain(std::string_view name)
{
    std::string shown = display_domain(name);
    if (shown == name)
        return std::nullopt;
    return shown;
}

}  // namespace ombri
