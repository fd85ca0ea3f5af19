// Earlier releases staged a new set as a whole folder "<folder>@staged" beside the certificate's,
// committed the row, then swapped the folders by way of "<folder>@replaced". A kill of such a
// release leaves those names; the first start after the upgrade settles them by the rule of a
// journal, so that the folder ends with the set its row describes. For the start-up recovery
// alone.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/expected.hpp"

namespace ombri::cert_folder {

// The error of one step, with the folder it happened in.
struct RecoveryFailure {
    RecoveryFailure(std::string what, const std::error_code& ec) : what(std::move(what)), cause(ec.message()) {}
    RecoveryFailure(std::string what, std::string cause) : what(std::move(what)), cause(std::move(cause)) {}
    std::string what;
    std::string cause;
};

inline constexpr std::string_view k_earlier_staged_mark = "@staged";
inline constexpr std::string_view k_earlier_replaced_mark = "@replaced";

// The expiry among `expiries` (RFC 3339) at which the leaf of the chain file ends, to the
// second; none when the file holds no readable leaf or it ends at none of them.
std::optional<std::string> expiry_of_leaf(const std::filesystem::path& chain_file,
                                          const std::vector<std::string>& expiries);

// Whether a swap of that layout was left beside the folder.
bool has_earlier_layout_swap(const std::filesystem::path& dir);
// The folder gets its earlier name back and the staged set goes into it, file by file, when its
// leaf ends at one of `owner_expiries` (the expiries of the rows that own the folder; none when
// no row does), else it is dropped.
Expected<void, RecoveryFailure> recover_earlier_layout_swap(const std::filesystem::path& dir,
                                                            const std::vector<std::string>* owner_expiries);

}  // namespace ombri::cert_folder
