// The provider commands of the DNS page: save (create or edit), list, test and delete a DNS
// provider account. A provider lives in two places: its plain settings in a dns_providers row,
// its secret fields as one JSON object in the vault under the row's secret_ref.
#pragma once

#include "layer/application.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands/provider_input.hpp"
#include "common/json.hpp"
#include "error/backend_error.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "storage/providers.hpp"

namespace ombri {

struct ProviderTestResult {
    bool ok = false;
    std::string message;
    // The provider's own reason for a failure, as its client gave it (secrets already masked),
    // cut to k_peer_reason_max_bytes.
    std::optional<std::string> detail;
};

// {"ok": ..., "message": ..., "detail": text or null, "zone": null}
json::Json to_json(const ProviderTestResult& result);

// The form's members split by the save rule: a non-blank string under a secret key is a
// secret, any other value under a secret key is dropped, every other member is plain. Both
// objects have their members in ascending byte order of the keys.
struct SplitProviderConfig {
    json::Json plain = json::Json::object();
    json::Json secret = json::Json::object();
};
SplitProviderConfig split_provider_config(const json::Json& config);

// The provider's id. Every save that writes secrets (a new provider always, an edit when the
// form holds one) stores them under a new name "dns_provider:<uuid>" and commits the row naming
// it, under the database lock, only once they are in the vault; the former entry goes after the
// commit. So a save that fails or is cut off leaves the provider wholly as it was, and one that
// commits leaves it wholly new: never a row with another save's secret, nor a new row without
// its own. An entry left over that no row names is removed at the next start.
Result<std::int64_t> save_provider(AppState& state, const ProviderInput& input);
Result<std::vector<ProviderView>> list_providers(AppState& state);
// Runs the client's credential test on `runtime`; a refused test is a result with ok false.
Result<ProviderTestResult> test_provider(AppState& state, Runtime& runtime, std::int64_t id);
// Refused while certificates use the provider; an unknown id succeeds and changes nothing. The
// TXT records its credentials made that are still to remove are removed first, which waits on
// the provider (up to the clean-up limit), so it runs off the main thread; gives the names of
// those that stay at the provider (also named in the log), for the user to remove by hand.
Result<std::vector<std::string>> delete_provider(AppState& state, std::int64_t id);

// The moments between the changes of a save or a delete, where tests end the process: the new
// secret is in the vault but the row not yet committed; the row is committed but the former
// secret not yet removed; a deleted provider's row is gone but its secret not yet.
enum class ProviderStep { secret_written, row_committed, row_deleted };
using ProviderStepHook = std::function<void(ProviderStep)>;
// Returns the hook it replaces; an empty hook does nothing.
ProviderStepHook set_provider_step_hook(ProviderStepHook hook);

}  // namespace ombri
