// The page's command arguments, decoded by the dispatcher's table for every command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "lib/command_args.hpp"
// The decoded arguments written back, as the tests read them.
#include "../support/decoded_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto parsed = ombri::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed)
        return 0;
    const ombri::platform::CommandPayload payload = *parsed;
    for (const auto& spec : ombri::command_table()) {
        auto decoded = ombri::test::decode_command_args(spec.name, payload);
        FUZZ_CHECK(decoded);
        if (!*decoded)
            continue;
        // The decoded arguments, written back, decode to themselves.
        const ombri::json::Json echoed = **decoded;
        auto again = ombri::test::decode_command_args(spec.name, ombri::platform::CommandPayload(echoed));
        FUZZ_CHECK(again && *again);
        FUZZ_CHECK(**again == echoed);
    }
    return 0;
}
