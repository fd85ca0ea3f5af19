// The JSON reader and every record the authority's answers are read into.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "quillet/auth.hpp"
#include "quillet/dir.hpp"
#include "quillet/order.hpp"
#include "quillet/req.hpp"

namespace {

using ombri::json::Json;

template <class Record>
void read_as(const Json& value)
{
    auto record = Record::from_json(value);
    (void)record;
}

// A record that was read and written again reads back the same.
template <class Record>
void round_trip(const Json& value)
{
    auto record = Record::from_json(value);
    if (!record)
        return;
    const Json written = record->to_json();
    auto again = Record::from_json(written);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->to_json() == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = ombri::json::parse(text);
    if (!parsed)
        return 0;

    // What was read is written and read again unchanged (the writer replaces invalid UTF-8, so
    // only valid text is compared).
    const std::string dumped = ombri::json::dump(*parsed);
    auto reparsed = ombri::json::parse(dumped);
    FUZZ_CHECK(reparsed);
    FUZZ_CHECK(ombri::json::dump(*reparsed) == dumped);

    read_as<quillet::ApiDirectory>(*parsed);
    read_as<quillet::ApiDirectoryMeta>(*parsed);
    round_trip<quillet::ApiAccount>(*parsed);
    round_trip<quillet::ApiOrder>(*parsed);
    read_as<quillet::ApiAuth>(*parsed);
    read_as<quillet::ApiChallenge>(*parsed);
    round_trip<quillet::ApiProblem>(*parsed);
    round_trip<quillet::ApiSubproblem>(*parsed);
    round_trip<quillet::ApiIdentifier>(*parsed);
    return 0;
}
