// The one JSON reader and writer of the program. Records are read leniently (members by exact
// key in any order, unknown members skipped, optional members absent when missing or null) and
// strictly refused on a repeated key, a missing required member or a value of the wrong type.
// Writing keeps the member order of the record.
#pragma once

#include "layer/foundation.hpp"

#include <cstddef>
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

// Parses a document that comes from outside: like parse(), but a byte-order mark is refused and
// containers nested deeper than `max_depth` (at most k_max_depth) are refused. A key given twice
// in one object is kept twice, so that Record::open can refuse a repeated member of its record
// while an unknown key may repeat; find() gives the first of them. "-0" is read as the floating
// point minus zero, not as the integer 0, so an integer member refuses it as a type error.
// A document of more than `max_values` values (containers and scalars alike, keys not counted)
// is refused with "more than N values": a value takes a few bytes of text but tens of bytes in
// the tree, so a large document of empty containers would take many times its size.
Expected<Json, std::string> parse_document(std::string_view text, std::size_t max_depth = k_max_depth,
                                           std::size_t max_values = SIZE_MAX);

// Compact JSON, UTF-8 kept as is; invalid UTF-8 in a string is replaced rather than refused.
std::string dump(const Json& value);

// One value already written as compact JSON text, the bytes dump() writes for it. An answer
// made of many rows is written this way straight from where its texts are, instead of being
// built as a tree and then dumped.
struct Encoded {
    std::string text;
};

// Appends `text` as a JSON string: quoted and escaped, the same bytes as dump() of that string.
void append_string(std::string& out, std::string_view text);
// Appends the number as dump() writes it.
void append_integer(std::string& out, std::int64_t value);

// How a value is named in a type error: "a string", "integer `5`", "null", "a map", ...
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

// One record being read, in its object form or its positional array form.
class Record {
public:
    // `members` in the record's declared order; the array form takes the values in that order.
    // A member that occurs twice in the object form refuses the record.
    static Expected<Record, std::string> open(const Json& value, std::string_view name,
                                              std::vector<std::string_view> members);
    // The same, with an array form that may leave off trailing members: it holds at least
    // `min_elements` values.
    static Expected<Record, std::string> open(const Json& value, std::string_view name,
                                              std::vector<std::string_view> members, std::size_t min_elements);
    // The same on a value the record may take apart: take_string() then moves a text out of it.
    static Expected<Record, std::string> open(Json& value, std::string_view name,
                                              std::vector<std::string_view> members);

    // The member's value; nullptr when it is missing or null.
    const Json* find(std::string_view key) const;
    // The member's value, or nullptr only when it is missing (null is returned as a value).
    const Json* find_raw(std::string_view key) const;
    // The same for taking the value apart; nullptr also on a record opened on a const value.
    Json* find_mutable(std::string_view key);

    Expected<std::string, std::string> string(std::string_view key) const;
    // Like string(), but on a record opened on a mutable value the text is moved out of it (the
    // member is left an empty string); otherwise it is copied.
    Expected<std::string, std::string> take_string(std::string_view key);
    Expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
    Expected<std::vector<std::string>, std::string> string_list(std::string_view key) const;
    Expected<std::optional<std::vector<std::string>>, std::string> optional_string_list(
        std::string_view key) const;
    Expected<bool, std::string> boolean(std::string_view key) const;
    Expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
    Expected<std::int64_t, std::string> integer(std::string_view key) const;
    Expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key) const;
    // A plain integer without sign, fraction or exponent, within the unsigned 64-bit range.
    Expected<std::uint64_t, std::string> unsigned_integer(std::string_view key) const;
    // A required member of any type (null refused).
    Expected<const Json*, std::string> value(std::string_view key) const;

private:
    Record(const Json* value, std::vector<std::string_view> members)
        : m_value(value), m_members(std::move(members))
    {
    }

    const Json* m_value;
    std::vector<std::string_view> m_members;
    bool m_owned = false;
};

std::string missing_field(std::string_view key);

// Moves a read member into `out`; a record reads its members as a list of these steps and stops
// at the first that failed.
template <class T>
Expected<void, std::string> take(Expected<T, std::string> read, T& out)
{
    if (!read)
        return unexpected(std::move(read).error());
    out = std::move(*read);
    return {};
}

}  // namespace ombri::json
