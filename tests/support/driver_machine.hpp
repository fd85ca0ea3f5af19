// A machine for the kill tests of backups, whole in one folder `root` so that it can be copied:
// its data directory (data/), its configuration (config/, where the vault's key file lives and
// user-dirs.dirs names Downloads/ the downloads folder) and its temporary folder (tmp/).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data_protection.hpp"
#include "support/driver_process.hpp"

namespace ombri::test {

// The vault's protection as the driver on `root` has it: the key file alone.
std::shared_ptr<platform::DataProtection> protection_of(const std::filesystem::path& root);

// The driver on the machine in `root`, with `extra` (NAME=value) in its environment.
std::unique_ptr<DriverProcess> start_machine_driver(const std::filesystem::path& root,
                                                    const std::vector<std::string>& extra = {});

// The backups in the machine's downloads folder; anything else there or in its temporary folder
// (what an export writes before its backup is whole) is added to `faults`.
std::vector<std::filesystem::path> backups_left(const std::filesystem::path& root, std::vector<std::string>& faults);

// Imports `backup` with `passphrase` into a new machine in `fresh`; gives why it did not.
std::optional<std::string> import_into_fresh_machine(const std::filesystem::path& backup, std::string_view passphrase,
                                                     const std::filesystem::path& fresh);

}  // namespace ombri::test
