// The one JSON reader and writer of the program. Records are read leniently (members by exact
// key in any order, unknown members skipped, optional members absent when missing or null) and
// strictly refused on a repeated key, a missing required member or a value of the wrong type.
// Writing keeps the member order of the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"

namespace ombri::json {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused: copying, comparing or writing a value
// recurses once per level, and outside input must not decide how deep the stack goes.
inline constexpr std::size_t k_max_depth = 512;

// Parses `text` as exactly one JSON value; only blanks, tabs, CR and LF may follow it.
// Errors: the reader's text, "duplicate field `k`", "trailing characters at line L column C",
// "nesting deeper than 512 levels".
Expected<Json, std::string> parse(std::string_view text);

// Compact JSON, UTF-8 kept as is; invalid UTF-8 in a string is replaced rather than refused.
std::string dump(const Json& value);

// How a value is named in a type error: "a string", "integer `5`", "null", "a map", ...
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

// One record being read, in its object form or its positional array form.
class Record {
public:
    // `members` in the record's declared order; the array form takes the values in that order.
    static Expected<Record, std::string> open(const Json& value, std::string_view name,
                                              std::vector<std::string_view> members);

    // The member's value; nullptr when it is missing or null.
    const Json* find(std::string_view key) const;
    // The member's value, or nullptr only when it is missing (null is returned as a value).
    const Json* find_raw(std::string_view key) const;

    Expected<std::string, std::string> string(std::string_view key) const;
    Expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
    Expected<std::vector<std::string>, std::string> string_list(std::string_view key) const;
    Expected<std::optional<std::vector<std::string>>, std::string> optional_string_list(
        std::string_view key) const;
    Expected<bool, std::string> boolean(std::string_view key) const;
    Expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
    Expected<std::int64_t, std::string> integer(std::string_view key) const;
    Expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key) const;
    // A required member of any type (null refused).
    Expected<const Json*, std::string> value(std::string_view key) const;

private:
    Record(const Json* value, std::vector<std::string_view> members)
        : m_value(value), m_members(std::move(members))
    {
    }

    const Json* m_value;
    std::vector<std::string_view> m_members;
};

std::string missing_field(std::string_view key);

}  // namespace ombri::json
