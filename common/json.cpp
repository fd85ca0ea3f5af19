#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <utility>

#include "common/hex.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"

namespace ombri::json {
namespace {

std::string position_text(std::string_view text, std::size_t byte)
{
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

namespace {

// How a tree is built from the text.
struct ReadRules {
    std::size_t max_depth = k_max_depth;
    // parse(): a key given twice in one object refuses the text. Otherwise both are kept.
    bool refuse_repeated_keys = false;
    // parse_document(): "-0" is the floating point minus zero. Otherwise it is the integer 0.
    bool minus_zero_is_float = false;
    std::size_t max_values = SIZE_MAX;
};

// Builds the tree from the reader's events. Members are appended to the object's underlying
// list directly, so a repeated key stays in place instead of replacing the first; texts move
// out of the reader's buffer into the tree, so a long text is held once, not copied.
class DocumentBuilder final : public nlohmann::json_sax<Json> {
    static constexpr std::size_t k_trimmed_below = 1024 * 1024;

public:
    explicit DocumentBuilder(ReadRules rules) : m_rules(rules) { m_rules.max_depth = std::min(rules.max_depth, k_max_depth); }

    Json root;
    std::string error;
    std::size_t error_position = 0;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool value) override { return put(Json(value)); }
    // The reader gives a number without sign as unsigned, so a signed zero here was written
    // "-0".
    bool number_integer(number_integer_t value) override
    {
        return put(value == 0 && m_rules.minus_zero_is_float ? Json(-0.0) : Json(value));
    }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
    bool string(string_t& value) override
    {
        // The reader's buffer grows by doubling; a text kept with that slack would hold up to
        // twice its size. Short texts, the many files of a backup, are trimmed (a copy of one
        // text at a time); a long one keeps its buffer, since trimming would copy it whole.
        if (value.size() < k_trimmed_below && value.capacity() - value.size() > value.size() / 4)
            value.shrink_to_fit();
        return put(Json(std::move(value)));
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) override
    {
        if (m_rules.refuse_repeated_keys)
            m_keys.emplace_back();
        return open(Json::object());
    }
    bool key(string_t& value) override
    {
        if (m_rules.refuse_repeated_keys && !m_keys.back().insert(value).second)
            return fail("duplicate field `" + value + "`");
        m_key = std::move(value);
        return true;
    }
    bool end_object() override
    {
        if (m_rules.refuse_repeated_keys)
            m_keys.pop_back();
        return close();
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override
    {
        error_position = position;
        return fail(e.what());
    }

private:
    using Members = std::vector<std::pair<const std::string, Json>>;

    Json* place(Json value)
    {
        ++m_values;
        if (m_open.empty()) {
            root = std::move(value);
            return &root;
        }
        Json& parent = *m_open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
        members.emplace_back(std::move(m_key), std::move(value));
        return &members.back().second;
    }
    bool put(Json value)
    {
        if (m_values >= m_rules.max_values)
            return too_many_values();
        place(std::move(value));
        return true;
    }
    bool open(Json container)
    {
        if (m_open.size() >= m_rules.max_depth)
            return fail("nesting deeper than " + std::to_string(m_rules.max_depth) + " levels");
        if (m_values >= m_rules.max_values)
            return too_many_values();
        m_open.push_back(place(std::move(container)));
        return true;
    }
    bool close()
    {
        m_open.pop_back();
        return true;
    }
    bool too_many_values() { return fail("more than " + std::to_string(m_rules.max_values) + " values"); }
    bool fail(std::string text)
    {
        if (error.empty())
            error = std::move(text);
        return false;
    }

    ReadRules m_rules;
    std::vector<Json*> m_open;
    std::vector<std::set<std::string>> m_keys;
    std::string m_key;
    std::size_t m_values = 0;
};

Expected<Json, std::string> read_tree(std::string_view text, ReadRules rules)
{
    DocumentBuilder builder(rules);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
    if (!ok) {
        constexpr std::string_view tail = "; expected end of input";
        const std::string& what = builder.error;
        if (what.size() >= tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
            return unexpected("trailing characters at " +
                              position_text(text, builder.error_position > 0 ? builder.error_position - 1 : 0));
        return unexpected(what.empty() ? std::string("malformed JSON") : what);
    }
    return std::move(builder.root);
}

}  // namespace

Expected<Json, std::string> parse(std::string_view text)
{
    return read_tree(text, ReadRules{.max_depth = k_max_depth, .refuse_repeated_keys = true, .minus_zero_is_float = false});
}

Expected<Json, std::string> parse_document(std::string_view text, std::size_t max_depth, std::size_t max_values)
{
    // The reader below would skip a byte-order mark; a document that starts with one is refused.
    if (text.starts_with("\xEF\xBB\xBF"))
        return unexpected(std::string("expected value at line 1 column 1"));
    return read_tree(text, ReadRules{.max_depth = max_depth,
                                     .refuse_repeated_keys = false,
                                     .minus_zero_is_float = true,
                                     .max_values = max_values});
}

std::string dump(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

bool is_plain(unsigned char b)
{
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}

// The length of the start of `text` that a JSON string holds as it is: ASCII from 0x20 up, but
// for the quote and the backslash. Long answers are mostly such bytes, so they are looked at
// eight at a time (a byte below 0x20, a byte with the high bit, or a byte equal to the quote or
// the backslash makes the word's test true).
std::size_t plain_prefix(std::string_view text)
{
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    auto has_zero_byte = [](std::uint64_t w) { return (w - ones) & ~w & high_bits; };
    std::size_t i = 0;
    for (std::uint64_t w; i + sizeof w <= text.size(); i += sizeof w) {
        std::memcpy(&w, text.data() + i, sizeof w);
        const std::uint64_t special = (w & high_bits) | ((w - ones * 0x20) & ~w & high_bits) |
                                      has_zero_byte(w ^ (ones * '"')) | has_zero_byte(w ^ (ones * '\\'));
        if (special)
            break;
    }
    while (i < text.size() && is_plain(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

}  // namespace

void append_string(std::string& out, std::string_view text)
{
    const std::size_t plain = plain_prefix(text);
    if (plain == text.size()) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // The reader's own writer replaces invalid UTF-8 in its particular way; such a text, rare
    // here, is left to it so that both give the same bytes.
    if (!utf8::is_valid(text.substr(plain))) {
        out += dump(Json(std::string(text)));
        return;
    }
    out += '"';
    out += text.substr(0, plain);
    for (const char c : text.substr(plain)) {
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (b < 0x20) {
                out += "\\u00";
                append_hex(out, b);
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void append_integer(std::string& out, std::int64_t value)
{
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, written.ptr);
}

std::string describe(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
        return "string " + value.dump();
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected)
{
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key)
{
    return "missing field `" + std::string(key) + "`";
}

Expected<Record, std::string> Record::open(const Json& value, std::string_view name,
                                           std::vector<std::string_view> members)
{
    const std::size_t all = members.size();
    return open(value, name, std::move(members), all);
}

Expected<Record, std::string> Record::open(const Json& value, std::string_view name,
                                           std::vector<std::string_view> members, std::size_t min_elements)
{
    std::string expected = "struct " + std::string(name);
    if (value.is_array()) {
        if (value.size() < min_elements)
            return unexpected("invalid length " + std::to_string(value.size()) + ", expected " + expected +
                              " with " + std::to_string(members.size()) + " elements");
        if (value.size() > members.size())
            return unexpected("invalid length " + std::to_string(value.size()) +
                              ", expected fewer elements in array");
    } else if (!value.is_object()) {
        return unexpected(invalid_type(value, expected));
    } else if (value.size() > 1) {
        for (std::string_view member : members) {
            std::size_t seen = 0;
            for (const auto& [key, ignored] : value.items())
                if (key == member && ++seen == 2)
                    return unexpected("duplicate field `" + std::string(member) + "`");
        }
    }
    return Record(&value, std::move(members));
}

Expected<Record, std::string> Record::open(Json& value, std::string_view name, std::vector<std::string_view> members)
{
    auto record = open(std::as_const(value), name, std::move(members));
    if (record)
        record->m_owned = true;
    return record;
}

Expected<std::string, std::string> Record::take_string(std::string_view key)
{
    // Opened on a value of the caller's that may be taken apart: the text moves out of the
    // tree instead of being copied, which for a large member halves what is held.
    Json* v = find_mutable(key);
    if (!v || !v->is_string())
        return string(key);
    return std::string(std::move(v->get_ref<Json::string_t&>()));
}

Json* Record::find_mutable(std::string_view key)
{
    return m_owned ? const_cast<Json*>(find_raw(key)) : nullptr;
}

const Json* Record::find_raw(std::string_view key) const
{
    if (m_value->is_array()) {
        // Members left off at the end of a shorter array form are missing.
        for (std::size_t i = 0; i < m_members.size() && i < m_value->size(); ++i)
            if (m_members[i] == key)
                return &(*m_value)[i];
        return nullptr;
    }
    auto it = m_value->find(key);
    return it == m_value->end() ? nullptr : &*it;
}

const Json* Record::find(std::string_view key) const
{
    const Json* v = find_raw(key);
    return (v && !v->is_null()) ? v : nullptr;
}

Expected<const Json*, std::string> Record::value(std::string_view key) const
{
    const Json* v = find_raw(key);
    if (!v)
        return unexpected(missing_field(key));
    if (v->is_null())
        return unexpected(invalid_type(*v, "a value"));
    return v;
}

Expected<std::string, std::string> Record::string(std::string_view key) const
{
    const Json* v = find_raw(key);
    if (!v)
        return unexpected(missing_field(key));
    if (!v->is_string())
        return unexpected(invalid_type(*v, "a string"));
    return v->get<std::string>();
}

Expected<std::optional<std::string>, std::string> Record::optional_string(std::string_view key) const
{
    const Json* v = find(key);
    if (!v)
        return std::optional<std::string>{};
    if (!v->is_string())
        return unexpected(invalid_type(*v, "a string"));
    return std::optional<std::string>{v->get<std::string>()};
}

namespace {

Expected<std::vector<std::string>, std::string> read_string_list(const Json& v)
{
    if (!v.is_array())
        return unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string())
            return unexpected(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Expected<std::int64_t, std::string> read_integer(const Json& v)
{
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64");
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    return unexpected(invalid_type(v, "i64"));
}

Expected<std::uint64_t, std::string> read_unsigned(const Json& v)
{
    // The reader keeps a number without sign, fraction or exponent as unsigned; "-0", "1.0",
    // "1e2" and anything past the 64-bit range arrive as other kinds.
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer())
        return unexpected("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u64");
    return unexpected(invalid_type(v, "u64"));
}

}  // namespace

Expected<std::vector<std::string>, std::string> Record::string_list(std::string_view key) const
{
    const Json* v = find_raw(key);
    if (!v)
        return unexpected(missing_field(key));
    return read_string_list(*v);
}

Expected<std::optional<std::vector<std::string>>, std::string> Record::optional_string_list(
    std::string_view key) const
{
    const Json* v = find(key);
    if (!v)
        return std::optional<std::vector<std::string>>{};
    auto list = OMBRI_TRY(read_string_list(*v));
    return std::optional<std::vector<std::string>>{std::move(list)};
}

Expected<bool, std::string> Record::boolean(std::string_view key) const
{
    const Json* v = find_raw(key);
    if (!v)
        return unexpected(missing_field(key));
    if (!v->is_boolean())
        return unexpected(invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

Expected<std::optional<bool>, std::string> Record::optional_boolean(std::string_view key) const
{
    const Json* v = find(key);
    if (!v)
        return std::optional<bool>{};
    if (!v->is_boolean())
        return unexpected(invalid_type(*v, "a boolean"));
    return std::optional<bool>{v->get<bool>()};
}

Expected<std::int64_t, std::string> Record::integer(std::string_view key) const
{
    const Json* v = find_raw(key);
    if (!v)
        return unexpected(missing_field(key));
    return read_integer(*v);
}

Expected<std::uint64_t, std::string> Record::unsigned_integer(std::string_view key) const
{
    const Json* v = find_raw(key);
    if (!v)
        return unexpected(missing_field(key));
    return read_unsigned(*v);
}

Expected<std::optional<std::int64_t>, std::string> Record::optional_integer(std::string_view key) const
{
    const Json* v = find(key);
    if (!v)
        return std::optional<std::int64_t>{};
    auto i = OMBRI_TRY(read_integer(*v));
    return std::optional<std::int64_t>{i};
}

}  // namespace ombri::json
