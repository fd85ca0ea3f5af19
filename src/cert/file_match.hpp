// Whether the files in a certificate folder belong to a given certificate: what the restore asks
// before it lets a restored row keep the files it finds under its folder's name.
#pragma once

#include "layer/domain.hpp"

#include <ctime>
#include <optional>
#include <string_view>

namespace ombri {

// The end of validity of the leaf of a PEM chain (read_pem_leaf), in whole seconds; none when the
// text's first block is no readable certificate.
std::optional<std::time_t> leaf_not_after(std::string_view chain_pem);

// True when `key_pem` holds the private key whose public half the chain's leaf (read_pem_leaf)
// carries. An encrypted key, or a text that is no key, is not the leaf's.
bool key_is_leafs(std::string_view chain_pem, std::string_view key_pem);

}  // namespace ombri
