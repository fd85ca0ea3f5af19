// The wait until a DNS-01 TXT value is visible at public resolvers.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/backend_error.hpp"

namespace ombri {

struct PropagationTiming {
    // Measured from the moment the resolver is built; only tested before each query, so the
    // last query may end a little after it.
    std::chrono::milliseconds deadline = std::chrono::seconds(120);
    std::chrono::milliseconds poll_interval = std::chrono::seconds(5);
    // One query is at most `query_attempts` rounds of `query_timeout` each; every round asks
    // two resolvers at once, the next round the next two in the list.
    std::chrono::milliseconds query_timeout = std::chrono::seconds(5);
    int query_attempts = 2;
};

// Asked between queries, while a query is outstanding and while sleeping; true ends the wait
// with ERR_CANCELED within a fraction of a second.
using CancelCheck = std::function<bool()>;

// Each TXT record as its character-strings, in answer order.
using TxtRecords = std::vector<std::vector<std::string>>;

// True when one record, its strings joined and read as UTF-8 (invalid bytes replaced), holds
// the expected value with surrounding double quotes removed; case-sensitive.
bool txt_records_hold_value(const TxtRecords& records, std::string_view expected_value);

enum class TxtQueryEnd { answered, failed, canceled };

// One TXT query as the wait makes it, to `resolvers` ("host:port" each, in order), with a new
// resolver that keeps nothing (no answer, positive or negative, outlives the query). A negative
// answer (no such name, no TXT data) ends the query at once; a time-out or a server failure
// goes on to the next round. An answer the server truncated (TC) is asked again over TCP; when
// that fails or does not come within the round, the records that fitted are the answer.
// `records` is filled for `answered`.
TxtQueryEnd query_txt_records(const std::string& name, const std::vector<std::string>& resolvers,
                              const PropagationTiming& timing, const CancelCheck& canceled, TxtRecords& records);

// How many times the queries made on this thread have waited on their sockets so far: each wait
// lasts until a socket is ready or a time-out is due, so a query that nobody answers waits a few
// times a second, never in a busy loop.
std::size_t txt_query_socket_waits();

// Queries the TXT records of `record_name` (absolute, no trailing dot needed) at Google Public
// DNS, AliDNS and DNSPod Public DNS over UDP (over TCP again for an answer the server
// truncated, that answer's own records when TCP fails), at once and then every poll interval,
// until a record holds `expected_value` or the deadline passes (ERR_DNS_PROPAGATION_TIMEOUT). Failed queries of any kind only mean "not
// visible yet". Blocks the calling thread; writes no log.
// OMBRI_DNS_RESOLVERS ("host:port[,host:port...]") replaces the resolvers, for tests.
Result<void> wait_txt_propagation(std::string_view record_name, std::string_view expected_value,
                                  const CancelCheck& canceled = {},
                                  const PropagationTiming& timing = {});

}  // namespace ombri
