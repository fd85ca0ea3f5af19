#include "common/json.hpp"

#include <set>

namespace ombri::json {
namespace {

struct DuplicateKey {
    std::string key;
};

struct TooDeep {};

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

Expected<Json, std::string> parse(std::string_view text)
{
    std::vector<std::set<std::string>> open_objects;
    Json::parser_callback_t track = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            if (depth >= static_cast<int>(k_max_depth))
                throw TooDeep{};
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::array_start:
            if (depth >= static_cast<int>(k_max_depth))
                throw TooDeep{};
            break;
        case Json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case Json::parse_event_t::key: {
            std::string key = parsed.get<std::string>();
            if (!open_objects.back().insert(key).second)
                throw DuplicateKey{key};
            break;
        }
        default:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), track);
    } catch (const TooDeep&) {
        return unexpected("nesting deeper than " + std::to_string(k_max_depth) + " levels");
    } catch (const DuplicateKey& dup) {
        return unexpected("duplicate field `" + dup.key + "`");
    } catch (const Json::parse_error& e) {
        std::string what = e.what();
        constexpr std::string_view tail = "; expected end of input";
        if (what.size() >= tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
            return unexpected("trailing characters at " + position_text(text, e.byte > 0 ? e.byte - 1 : 0));
        return unexpected(what);
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

std::string dump(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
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
    std::string expected = "struct " + std::string(name);
    if (value.is_array()) {
        if (value.size() < members.size())
            return unexpected("invalid length " + std::to_string(value.size()) + ", expected " + expected +
                              " with " + std::to_string(members.size()) + " elements");
        if (value.size() > members.size())
            return unexpected("invalid length " + std::to_string(value.size()) +
                              ", expected fewer elements in array");
    } else if (!value.is_object()) {
        return unexpected(invalid_type(value, expected));
    }
    return Record(&value, std::move(members));
}

const Json* Record::find_raw(std::string_view key) const
{
    if (m_value->is_array()) {
        for (std::size_t i = 0; i < m_members.size(); ++i)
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
    auto list = read_string_list(*v);
    if (!list)
        return unexpected(std::move(list).error());
    return std::optional<std::vector<std::string>>{std::move(*list)};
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

Expected<std::optional<std::int64_t>, std::string> Record::optional_integer(std::string_view key) const
{
    const Json* v = find(key);
    if (!v)
        return std::optional<std::int64_t>{};
    auto i = read_integer(*v);
    if (!i)
        return unexpected(std::move(i).error());
    return std::optional<std::int64_t>{*i};
}

}  // namespace ombri::json
