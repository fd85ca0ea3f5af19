// A machine for the backup's kill tests, whole in one folder `root` so that it can be copied:
// its data directory (data/), its configuration (config/, where the vault's key file lives and
// user-dirs.dirs names Downloads/ the downloads folder) and its temporary folder (tmp/).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/secret_service_protection.hpp"
#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {

// The vault's protection as the driver on `root` has it: the key file alone.
inline std::shared_ptr<platform::DataProtection> protection_of(const std::filesystem::path& root)
{
    return std::make_shared<platform::SecretServiceProtection>(
        platform::MasterKeyStore::KeyFileOnly, root / "config" / "com.zuvel.brevanto" / "master.key");
}

// The driver on the machine in `root`, with `extra` (NAME=value) in its environment.
inline std::unique_ptr<DriverProcess> start_machine_driver(const std::filesystem::path& root,
                                                           const std::vector<std::string>& extra = {})
{
    std::filesystem::create_directories(root / "config");
    std::filesystem::create_directories(root / "Downloads");
    write_file(root / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (root / "Downloads").string() + "\"\n");
    std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "xdg-data").string(),
        "TMPDIR=" + (root / "tmp").string(),
    };
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<DriverProcess>(root / "data", env);
}

}  // namespace ombri::test
