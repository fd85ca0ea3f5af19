// The add and the removal of a TXT record, which every DNS provider client makes in the same
// steps with requests and answers of its own API: find where the record lives (looked up again
// for every operation), send the add and judge its answer, take the API's refusal for success
// when the zone already holds this very record (left by an earlier clean-up that failed); for a
// removal, read the ids of every matching record before deleting any, one request each.
#pragma once

#include "layer/domain.hpp"

#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "dns/client_support.hpp"
#include "dns/provider.hpp"
#include "logs/logger.hpp"

namespace ombri {

// One client's parts of those steps. `Place` is where a record lives as the API addresses it;
// an answer of `send_add` that did not come (or could not be read) fails the add at once, while
// one that `judge_add` refuses is looked into with `already_there`.
template <typename Api>
concept TxtRecordApi = requires(const Api& api, const typename Api::Place& place, const std::string& text) {
    // The client's name, which starts its log lines, and the verb of the line for a deleted record.
    { Api::k_client } -> std::convertible_to<std::string_view>;
    { Api::k_removed } -> std::convertible_to<std::string_view>;
    // Whether the line for an added record also gives its value.
    { Api::k_logs_added_value } -> std::convertible_to<bool>;
    { api.locate(text) } -> std::same_as<Result<typename Api::Place>>;
    // The record as the log lines name it.
    { api.shown(place) } -> std::convertible_to<std::string>;
    // The request that adds the record of this value, its answer as it came.
    { api.send_add(place, text) };
    { api.judge_add(*api.send_add(place, text)) } -> std::same_as<Result<void>>;
    // Whether the zone holds the record of this value; any failure of the look is a no.
    { api.already_there(place, text) } -> std::same_as<bool>;
    // The ids of the records that hold this value, all read before any is deleted.
    { api.matching_ids(place, text) } -> std::same_as<Result<std::vector<std::string>>>;
    // The request that deletes the record of this id, its answer judged (what it holds is not read).
    { api.remove(place, text).has_value() } -> std::same_as<bool>;
};

template <TxtRecordApi Api>
Result<void> add_txt_record_by(const Api& api, const std::string& record_name, const std::string& value)
{
    const auto place = OMBRI_TRY(api.locate(record_name));
    const auto added = OMBRI_TRY(api.send_add(place, value));
    if (auto judged = api.judge_add(added); !judged) {
        if (api.already_there(place, value)) {
            log_info("{}: TXT {} already there", Api::k_client, api.shown(place));
            return {};
        }
        return unexpected(std::move(judged).error());
    }
    if constexpr (Api::k_logs_added_value)
        log_info("{}: added TXT {} = {}", Api::k_client, api.shown(place), value);
    else
        log_info("{}: added TXT {}", Api::k_client, api.shown(place));
    return {};
}

template <TxtRecordApi Api>
Result<void> remove_txt_record_by(const Api& api, const std::string& record_name, const std::string& value)
{
    const auto place = OMBRI_TRY(api.locate(record_name));
    for (const std::string& id : OMBRI_TRY(api.matching_ids(place, value))) {
        OMBRI_TRY(api.remove(place, id));
        log_info("{}: {} TXT {}", Api::k_client, Api::k_removed, api.shown(place));
    }
    return {};
}

// The operation a client hands out for one of the two (add_txt_record_by or
// remove_txt_record_by): it runs on the run time and passes its error through without_secrets().
template <TxtRecordApi Api>
DnsOperation txt_record_operation(Result<void> (*steps)(const Api&, const std::string&, const std::string&), Api api,
                                  std::vector<std::string_view> secrets, std::string_view record_name,
                                  std::string_view value)
{
    return operation_without_secrets(std::move(secrets), [steps, api = std::move(api), name = std::string(record_name),
                                                          value = std::string(value)]() -> Result<void> {
        return steps(api, name, value);
    });
}

}  // namespace ombri
