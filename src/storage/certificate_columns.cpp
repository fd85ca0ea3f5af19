#include "storage/certificate_columns.hpp"

#include "common/json.hpp"

namespace ombri::certificate_columns {

std::optional<std::vector<std::string>> read_other_alt_names(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array())
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto& item : *parsed) {
        if (!item.is_string())
            return std::nullopt;
        names.push_back(item.get<std::string>());
    }
    return names;
}

std::string select_sql(std::string_view tail)
{
    return "SELECT " + std::string(k_columns) + " FROM certificates" + std::string(tail);
}

bool read_plain_alt_names(std::string_view text, std::vector<std::string_view>& names)
{
    names.clear();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t pos = 0;
    auto skip_blanks = [&] {
        while (pos < text.size() && blank(text[pos]))
            ++pos;
    };
    skip_blanks();
    if (pos >= text.size() || text[pos] != '[')
        return false;
    ++pos;
    skip_blanks();
    if (pos < text.size() && text[pos] == ']') {
        ++pos;
    } else {
        for (;;) {
            if (pos >= text.size() || text[pos] != '"')
                return false;
            const std::size_t start = ++pos;
            while (pos < text.size() && text[pos] != '"') {
                const auto c = static_cast<unsigned char>(text[pos]);
                if (c < 0x20 || c > 0x7E || c == '\\')
                    return false;
                ++pos;
            }
            if (pos >= text.size())
                return false;
            names.emplace_back(text.substr(start, pos - start));
            ++pos;
            skip_blanks();
            if (pos < text.size() && text[pos] == ',') {
                ++pos;
                skip_blanks();
                continue;
            }
            if (pos < text.size() && text[pos] == ']') {
                ++pos;
                break;
            }
            return false;
        }
    }
    skip_blanks();
    return pos == text.size();
}

std::optional<std::vector<std::string>> read_alt_names(std::string_view text)
{
    std::vector<std::string_view> plain;
    if (read_plain_alt_names(text, plain))
        return std::vector<std::string>(plain.begin(), plain.end());
    return read_other_alt_names(text);
}

}  // namespace ombri::certificate_columns
