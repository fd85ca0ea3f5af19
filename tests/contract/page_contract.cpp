// Writes the page's contract with the back end from the back end's own tables: the commands with
// their argument keys, the records the commands take (members, those a call may leave out, the
// defaults), the members of the results and event payloads the page reads, every error code, the
// limits the page checks before it sends (the backup pass phrase, the backup file, the HTTP-01
// port), the settings of a fresh installation as get_settings gives them, and the cool-down
// after a failed job. The front end reads frontend/src/api/contract.json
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

#include "acme/request.hpp"
#include "backup/container.hpp"
#include "commands/provider_input.hpp"
#include "common/json.hpp"
#include "error/backend_error.hpp"
#include "lib/command_args.hpp"
#include "notify/notifications.hpp"
#include "platform/event_sink.hpp"
#include "state/job_status.hpp"
#include "storage/certificate_views.hpp"
#include "storage/logs.hpp"
#include "storage/settings.hpp"
#include "updater/update_info.hpp"

namespace ombri {
namespace {

// The name under which a record argument's members stand in "records"; none for other kinds.
template <class T>
constexpr std::string_view record_name()
{
    if constexpr (std::is_same_v<T, IssueRequest>)
        return "IssueRequest";
    else if constexpr (std::is_same_v<T, ProviderInput>)
        return "ProviderInput";
    else if constexpr (std::is_same_v<T, Settings>)
        return "Settings";
    else
        return {};
}

// The keys of one argument structure in the order the dispatcher reads them, those of them a
// call may leave out, and the record each record argument holds.
template <class Args>
json::Json argument_keys()
{
    json::Json keys = json::Json::array();
    json::Json optional = json::Json::array();
    json::Json records = json::Json::object();
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                using Member = std::remove_reference_t<decltype(std::declval<Args&>().*(f.member))>;
                keys.push_back(std::string(f.key));
                if (detail::k_optional_kind<Member>)
                    optional.push_back(std::string(f.key));
                if (constexpr std::string_view record = record_name<Member>(); !record.empty())
                    records[std::string(f.key)] = std::string(record);
            };
            (one(field), ...);
        },
        Args::fields());
    json::Json out{{"args", keys}, {"optional", optional}};
    if (!records.empty())
        out["records"] = records;
    return out;
}

template <class List>
json::Json names(const List& list)
{
    json::Json out = json::Json::array();
    for (std::string_view name : list)
        out.push_back(std::string(name));
    return out;
}

// The members of a value as its writer gives them, in their order.
json::Json members_of(const json::Json& written)
{
    json::Json out = json::Json::array();
    for (const auto& [key, value] : written.items())
        out.push_back(key);
    return out;
}

json::Json records()
{
    // The defaults of the members a request may leave out, as the reader fills them in.
    const IssueRequest fresh;
    const json::Json request_defaults = {
        {"alt_names", fresh.alt_names},
        {"provider_id", fresh.provider_id ? json::Json(*fresh.provider_id) : json::Json(nullptr)},
        {"dns_manual", fresh.dns_manual},
        {"directory", fresh.directory},
    };
    return json::Json{
        {"IssueRequest",
         {{"members", names(k_issue_request_members)},
          {"optional", names(k_issue_request_optional)},
          {"defaults", request_defaults}}},
        {"ProviderInput", {{"members", names(k_provider_input_members)}, {"optional", json::Json::array({"id"})}}},
        {"Settings", {{"members", names(k_settings_members)}, {"optional", json::Json::array({"default_provider_id"})}}},
    };
}

// Every member a writer can give: optional ones filled in, since absent ones are left out.
JobStatus full_status()
{
    JobStatus status;
    status.stage = JobStage::Completed;
    status.message = "";
    status.error_code = "";
    status.error_detail = "";
    status.cert_id = 0;
    status.domain = "";
    status.display_domain = "";
    status.warning = "";
    status.txt_records.emplace_back();
    return status;
}

json::Json results()
{
    return json::Json{
        {"CertificateView", members_of(to_json(CertificateView{}))},
        {"JobStatus", members_of(to_json(full_status()))},
        {"ManualTxtRecord", members_of(to_json(ManualTxtRecord{}))},
    };
}

json::Json event_payloads()
{
    JobProgress progress;
    progress.detail = "";
    progress.wait_seconds = 0;
    return json::Json{
        {std::string(k_job_progress_event), members_of(to_json(progress))},
        {std::string(k_job_finished_event), members_of(job_finished_payload(full_status()))},
        {std::string(k_update_progress_event), members_of(to_json(DownloadProgress{}))},
        {std::string(k_txt_needed_event), members_of(txt_needed_payload("", {}))},
        {std::string(k_renewal_check_done_event), members_of(check_done_payload("", CheckCounts{}))},
        {std::string(k_renewal_failed_event), members_of(renew_failed_payload("", "", std::nullopt))},
        {std::string(k_renewal_renewed_event), members_of(renewed_payload("", ""))},
        {std::string(k_renewal_expiring_event), members_of(expiring_payload("", {}))},
    };
}

json::Json limits()
{
    return json::Json{
        // Counted in Unicode code points on both sides: "🔑🔑🔑🔑" is four.
        {"backup_passphrase_min_code_points", k_min_backup_passphrase},
        {"backup_file_max_bytes", k_max_backup_file_size},
        {"http01_port", {{"min", k_min_http01_port}, {"max", k_max_http01_port}}},
    };
}

json::Json page_contract()
{
    json::Json commands = json::Json::object();
#define OMBRI_CONTRACT_COMMAND(name, args_type, runs, needs) commands[#name] = argument_keys<args::args_type>();
    OMBRI_COMMANDS(OMBRI_CONTRACT_COMMAND)
#undef OMBRI_CONTRACT_COMMAND

    json::Json events = names(k_page_events);

    json::Json codes = json::Json::array();
    for (std::size_t i = 0; i < k_error_code_count; ++i)
        codes.push_back(std::string(error_code_name(static_cast<ErrorCode>(i))));

    json::Json exempt = json::Json::array();
    for (ErrorCode code : k_cool_down_exempt_codes)
        exempt.push_back(std::string(error_code_name(code)));

    return json::Json{
        {"written_by", "tests/contract/page_contract.cpp from the back end's tables; do not edit"},
        {"commands", commands},
        {"events", events},
        {"records", records()},
        {"results", results()},
        {"event_payloads", event_payloads()},
        {"error_codes", codes},
        {"limits", limits()},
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
