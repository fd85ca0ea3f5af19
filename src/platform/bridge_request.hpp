// The requests that the page's bridge sends, as a shell or a driver reads them before any
// command sees them: their size, their call id, their reading as JSON, and the answer to a name
// that no command takes.
#pragma once

#include "layer/foundation.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "error/backend_error.hpp"

namespace ombri::platform {

// The text with which the shell rejects a name it has no handler for.
std::string command_not_found_text(std::string_view name);

// The bridge and the driver look at a request's length before they read any of it: one longer
// than `limit` (the application's k_max_request_size) would cost its size several times over in
// reading alone, only to be refused later.
Result<void> check_request_size(std::size_t size, std::size_t limit);

// The call id that the bridge writes first in every request ({"id":N,...}), read from the head
// of a text that is not read whole; none when the head is not of that form.
std::optional<std::int64_t> request_id_of(std::string_view text);

// A request of the bridge read whole, once check_request_size has passed it with `limit`; a
// text that is no JSON object (a lone surrogate escaped by the page, nesting deeper than the
// reader takes) is refused with the reader's reason as detail. The bridge answers a refused
// request by the id request_id_of finds, so that the page's call is not left waiting for ever.
Result<json::Json> read_request(std::string_view text, std::size_t limit);

}  // namespace ombri::platform
