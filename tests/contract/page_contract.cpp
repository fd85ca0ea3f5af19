// Writes the page's contract with the back end from the back end's own tables: the commands with
// their argument keys, the events, the settings of a fresh installation as get_settings gives
// them, and the cool-down after a failed job. The front end reads frontend/src/api/contract.json
// instead of keeping copies, so the file is checked in and held to these tables by a test:
//
//   ombri_page_contract                 prints the contract
//   ombri_page_contract --write FILE    writes it to FILE
//   ombri_page_contract --check FILE    fails, saying how to write it anew, when FILE differs
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json.hpp"
#include "error/backend_error.hpp"
#include "lib/command_args.hpp"
#include "platform/event_sink.hpp"
#include "storage/logs.hpp"
#include "storage/settings.hpp"

namespace ombri {
namespace {

// The keys of one argument structure in the order the dispatcher reads them, and those of them
// a call may leave out.
template <class Args>
json::Json argument_keys()
{
    json::Json keys = json::Json::array();
    json::Json optional = json::Json::array();
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                using Member = std::remove_reference_t<decltype(std::declval<Args&>().*(f.member))>;
                keys.push_back(std::string(f.key));
                if (detail::k_optional_kind<Member>)
                    optional.push_back(std::string(f.key));
            };
            (one(field), ...);
        },
        Args::fields());
    return json::Json{{"args", keys}, {"optional", optional}};
}

json::Json page_contract()
{
    json::Json commands = json::Json::object();
#define OMBRI_CONTRACT_COMMAND(name, args_type, runs, needs) commands[#name] = argument_keys<args::args_type>();
    OMBRI_COMMANDS(OMBRI_CONTRACT_COMMAND)
#undef OMBRI_CONTRACT_COMMAND

    json::Json events = json::Json::array();
    for (std::string_view name : k_page_events)
        events.push_back(std::string(name));

    json::Json exempt = json::Json::array();
    for (ErrorCode code : k_cool_down_exempt_codes)
        exempt.push_back(std::string(error_code_name(code)));

    return json::Json{
        {"written_by", "tests/contract/page_contract.cpp from the back end's tables; do not edit"},
        {"commands", commands},
        {"events", events},
        {"settings_defaults", to_json(Settings{})},
        {"cool_down",
         {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(k_cool_down).count()},
          {"exempt_codes", exempt}}},
    };
}

std::string contract_text()
{
    return page_contract().dump(2) + "\n";
}

int check(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream stored;
    stored << in.rdbuf();
    const std::string expected = contract_text();
    if (in && stored.str() == expected)
        return 0;
    std::cerr << path << " is not the contract the back end's tables give";
    // The first line that differs, so that the change shows without a diff tool.
    std::istringstream a(stored.str());
    std::istringstream b(expected);
    std::string was;
    std::string now;
    for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(a, was));
        const bool more_b = static_cast<bool>(std::getline(b, now));
        if (!more_a && !more_b)
            break;
        if (!more_a || !more_b || was != now) {
            std::cerr << " (line " << line << ": file has `" << (more_a ? was : "") << "`, tables give `"
                      << (more_b ? now : "") << "`)";
            break;
        }
    }
    std::cerr << ".\nWrite it anew with `cmake --build build --target write_page_contract` (or "
                 "ombri_page_contract --write FILE) and commit it with the change of the tables.\n";
    return 1;
}

int write(const std::string& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contract_text();
    out.close();
    if (!out) {
        std::cerr << "cannot write " << path << "\n";
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace ombri

int main(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc == 1) {
        std::cout << ombri::contract_text();
        return 0;
    }
    if (argc == 3 && mode == "--check")
        return ombri::check(argv[2]);
    if (argc == 3 && mode == "--write")
        return ombri::write(argv[2]);
    std::cerr << "usage: ombri_page_contract [--check FILE | --write FILE]\n";
    return 2;
}
