/*
 * Checks and normalises the domain names of an issue request. validate_domain runs one name
 * through a fixed sequence: UTF-8 check, trimming and lower case, the wildcard prefix and star
 * rules, IDNA conversion label by label, then the DNS length and label rules, returning the first
 * rule's message on a refusal. normalize_request_names applies it to the main name and every
 * further name, then adds the rules that span names: wildcard coverage, the challenge a wildcard
 * needs, and the DNS-01 record name length.
 */
#include "acme/domain.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include <idn2.h>

#include "common/try.hpp"
#include "common/utf8.hpp"

namespace ombri {
namespace {

constexpr std::string_view k_empty = "域名不能为空";
constexpr std::string_view k_wildcard_depth = "通配符域名至少需要一级子域，如 *.example.com";
constexpr std::string_view k_star_position = "域名中只能有一个 * 且必须位于开头";
constexpr std::string_view k_bad_character = "域名包含非法字符";
constexpr std::string_view k_too_long = "域名过长";
constexpr std::string_view k_too_few_labels = "域名至少包含两级，如 example.com";
constexpr std::string_view k_bad_label = "域名标签格式不正确";
constexpr std::string_view k_numeric_tld = "顶级域不能为纯数字（IP 不支持）";
constexpr std::string_view k_record_too_long =
    "域名过长，无法使用 DNS 验证：验证记录名 _acme-challenge.<域名> 会超过 253 字节";

// DNS limits for the ASCII form: 253 bytes for a whole name in text form, 63 bytes for one label.
constexpr std::size_t k_max_name_bytes = 253;
constexpr std::size_t k_max_label_bytes = 63;

BackendError invalid_domain(std::string_view message)
{
    return BackendError(ErrorCode::InvalidDomain, std::string(message));
}

bool is_wildcard(std::string_view name)
{
    return name.size() >= 2 && name.starts_with("*.");
}

bool is_ascii(std::string_view s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// The label separators of IDNA mapping: the full stop, the ideographic full stop, the
// full-width full stop and the half-width ideographic full stop.
std::vector<std::string_view> split_idna_labels(std::string_view text)
{
    static constexpr std::string_view k_separators[] = {".", "\xE3\x80\x82", "\xEF\xBC\x8E",
                                                        "\xEF\xBD\xA1"};
    std::vector<std::string_view> labels;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t separator = 0;
        for (std::string_view sep : k_separators)
            if (text.substr(i).starts_with(sep))
                separator = sep.size();
        if (separator) {
            labels.push_back(text.substr(begin, i - begin));
            i += separator;
            begin = i;
        } else {
            ++i;
        }
    }
    // The text after the last separator is always kept, so "a.b." gives "a", "b" and an empty
    // label.
    labels.push_back(text.substr(begin));
    return labels;
}

struct Conversion {
    std::string ascii;
    // Set when a label's ASCII form is longer than a DNS label may be; libidn2 refuses to
    // produce such a form, so only its minimum length is known.
    bool label_too_long = false;
};

// IDNA ToASCII (UTS #46, nontransitional, mapping applied, STD3 rules off) without the hyphen
// and DNS length checks. libidn2 always applies those two, so the name is converted label by
// label: ASCII labels are already in their final form (an "xn--" label is still checked by
// libidn2 when it is short enough to be checked); every other label goes through libidn2.
std::optional<Conversion> to_ascii(std::string_view text)
{
    Conversion result;
    bool first = true;
    for (std::string_view label : split_idna_labels(text)) {
        if (!first)
            result.ascii += '.';
        first = false;
        // An empty label still gets its dot, so "a..b" or a trailing dot leaves an empty label
        // that is_valid_label later refuses with k_bad_label.
        if (label.empty())
            continue;
        bool ascii = is_ascii(label);
        // Letters are already lower case here (validate_domain lowers first); an "xn--" label
        // longer than 63 bytes is copied unchecked and refused later by its length.
        if (ascii && !(label.starts_with("xn--") && label.size() <= k_max_label_bytes)) {
            result.ascii += label;
            continue;
        }
        std::string input(label);
        char* output = nullptr;
        // Only this one label is passed in, so libidn2's whole-name length limit never refuses a
        // name for the other labels.
        int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL);
        std::unique_ptr<char, decltype(&std::free)> owned(output, &std::free);
        if (rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT) {
            result.label_too_long = true;
            // A 64-byte placeholder keeps the later checks failing: the name is refused as
            // k_too_long when the total passes 253 bytes, else its label fails is_valid_label with
            // k_bad_label.
            result.ascii += std::string(k_max_label_bytes + 1, 'x');
            continue;
        }
        // Any other libidn2 refusal makes validate_domain answer k_bad_character.
        if (rc != IDN2_OK || !output)
            return std::nullopt;
        result.ascii += output;
    }
    return result;
}

bool is_label_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_valid_label(std::string_view label)
{
    if (label.empty() || label.size() > k_max_label_bytes)
        return false;
    for (char c : label)
        if (!is_label_character(c))
            return false;
    // Hyphens are allowed inside a label but not at either end, so "-a.com" and "a-.com" are
    // refused.
    return label.front() != '-' && label.back() != '-';
}

bool is_all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::vector<std::string_view> split_labels(std::string_view ascii)
{
    std::vector<std::string_view> labels;
    std::size_t begin = 0;
    // Only ASCII dots are needed here: to_ascii has already written every IDNA separator as '.'.
    for (std::size_t dot = ascii.find('.'); dot != std::string_view::npos; dot = ascii.find('.', begin)) {
        labels.push_back(ascii.substr(begin, dot - begin));
        begin = dot + 1;
    }
    labels.push_back(ascii.substr(begin));
    return labels;
}

}  // namespace

Result<std::string> validate_domain(std::string_view name)
{
    // Texts from the front end are valid UTF-8; anything else cannot be a domain name.
    if (!utf8::is_valid(name))
        return unexpected(invalid_domain(k_bad_character));
    // Trimmed before lowering, so surrounding white space never counts as a bad character; a
    // failed lowering is reported as one.
    auto lowered = utf8::to_lower(utf8::trim_white_space(name));
    if (!lowered)
        return unexpected(invalid_domain(k_bad_character));
    const std::string& text = *lowered;
    if (text.empty())
        return unexpected(invalid_domain(k_empty));

    bool wildcard = is_wildcard(text);
    std::string_view rest = wildcard ? std::string_view(text).substr(2) : std::string_view(text);
    // A wildcard needs a dot after its prefix: "*.com" leaves "com" and is refused with
    // k_wildcard_depth.
    if (wildcard && rest.find('.') == std::string_view::npos)
        return unexpected(invalid_domain(k_wildcard_depth));
    // Any star past the prefix is refused, e.g. "a.*.com", or "**.com", which is no wildcard and
    // keeps both stars.
    if (rest.find('*') != std::string_view::npos)
        return unexpected(invalid_domain(k_star_position));
    if (rest.find_first_of("/ @") != std::string_view::npos)
        return unexpected(invalid_domain(k_bad_character));

    auto converted = to_ascii(rest);
    if (!converted)
        return unexpected(invalid_domain(k_bad_character));
    const std::string& ascii = converted->ascii;
    // The 253-byte limit applies to the name without "*.", whose ASCII form may be far longer than
    // the typed text.
    if (ascii.size() > k_max_name_bytes)
        return unexpected(invalid_domain(k_too_long));

    std::vector<std::string_view> labels = split_labels(ascii);
    // A single label such as "localhost" is refused.
    if (labels.size() < 2)
        return unexpected(invalid_domain(k_too_few_labels));
    for (std::string_view label : labels)
        if (!is_valid_label(label))
            return unexpected(invalid_domain(k_bad_label));
    if (is_all_digits(labels.back()))
        return unexpected(invalid_domain(k_numeric_tld));

    // The prefix stripped before conversion is put back, so a wildcard is stored as "*." and its
    // ASCII form.
    return wildcard ? "*." + ascii : ascii;
}

std::string strip_wildcard_prefix(std::string_view name)
{
    if (name.size() > 1 && name.starts_with("*."))
        return std::string(name.substr(2));
    return std::string(name);
}

std::string challenge_record_name(std::string_view name)
{
    return "_acme-challenge." + strip_wildcard_prefix(name);
}

Result<void> normalize_request_names(IssueRequest& req)
{
    auto main_name = OMBRI_TRY(validate_domain(req.domain));

    std::vector<std::string> alt_names;
    alt_names.reserve(req.alt_names.size());
    for (const std::string& alt : req.alt_names) {
        auto normalized = OMBRI_TRY(validate_domain(alt));
        // Further names are already normalised, so a wildcard among them is told by its "*."
        // prefix alone.
        if (normalized.starts_with("*."))
            return unexpected(BackendError(ErrorCode::InvalidDomain,
                                           "多域名证书不支持通配符（请使用 *. 主域名申请）"));
        alt_names.push_back(std::move(normalized));
    }

    if (is_wildcard(main_name)) {
        std::string base = main_name.substr(2);
        std::string suffix = "." + base;
        for (const std::string& alt : alt_names) {
            bool covered = alt.size() > suffix.size() && alt.ends_with(suffix) &&
                           alt.substr(0, alt.size() - suffix.size()).find('.') == std::string::npos;
            if (covered)
                return unexpected(BackendError(ErrorCode::InvalidDomain,
                                               alt + " 已被通配符 *." + base + " 覆盖，无需重复添加"));
        }
        // Only DNS-01 can prove a wildcard, so any other challenge is refused here, after the
        // coverage check.
        if (req.challenge_type != "dns01")
            return unexpected(BackendError(ErrorCode::ChallengeUnsupported, "通配符证书只能使用 DNS 验证"));
    }
    // A record DNS cannot hold would still be made at the provider and waited for in vain.
    if (req.challenge_type == "dns01") {
        // "_acme-challenge." adds 16 bytes, so a name of 238 bytes gives a 254-byte record name
        // and is refused; a wildcard's "*." is stripped first.
        const auto too_long = [](const std::string& name) { return challenge_record_name(name).size() > k_max_name_bytes; };
        if (too_long(main_name) || std::any_of(alt_names.begin(), alt_names.end(), too_long))
            return unexpected(invalid_domain(k_record_too_long));
    }

    // The request is written only here, after every check has passed.
    req.domain = std::move(main_name);
    req.alt_names = std::move(alt_names);
    return {};
}

}  // namespace ombri
