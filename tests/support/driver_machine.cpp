/*
 * Builds a machine under one root folder for backup tests. start_machine_driver prepares the
 * folders and environment the driver runs in, backups_left judges what an export left behind, and
 * import_into_fresh_machine checks that a backup opens on a second root that has its own key file.
 */
#include "support/driver_machine.hpp"

#include "backup/container.hpp"
#include "backup/import.hpp"
#include "lib/startup_recovery.hpp"
#include "platform/linux/secret_service_protection.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {

namespace fs = std::filesystem;

std::shared_ptr<platform::DataProtection> protection_of(const fs::path& root)
{
    // The master key lives only in a file under the root's config folder, so copying the root
    // copies the key with it.
    return std::make_shared<platform::SecretServiceProtection>(
        platform::MasterKeyStore::KeyFileOnly, root / "config" / "com.zuvel.brevanto" / "master.key");
}

std::unique_ptr<DriverProcess> start_machine_driver(const fs::path& root, const std::vector<std::string>& extra)
{
    fs::create_directories(root / "config");
    fs::create_directories(root / "Downloads");
    // user-dirs.dirs points the XDG downloads folder at root/Downloads, the folder backups_left
    // reads.
    write_file(root / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (root / "Downloads").string() + "\"\n");
    // The driver's configuration, data and temporary folders all point inside root.
    std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "xdg-data").string(),
        "TMPDIR=" + (root / "tmp").string(),
    };
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<DriverProcess>(root / "data", env);
}

std::vector<fs::path> backups_left(const fs::path& root, std::vector<std::string>& faults)
{
    const std::string extension = "." + std::string(k_backup_extension);
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(root / "Downloads")) {
        const std::string name = entry.path().filename().string();
        // An entry counts as a backup only when its name has the backup prefix and extension and
        // it is a regular file; anything else, a folder included, is a fault.
        if (name.starts_with("Ombri-backup-") && name.ends_with(extension) && entry.is_regular_file())
            backups.push_back(entry.path());
        else
            faults.push_back("left in the downloads folder: " + name);
    }
    for (const auto& entry : fs::directory_iterator(root / "tmp"))
        faults.push_back("left in the temporary folder: " + entry.path().filename().string());
    // All backups found are still returned when more than one is flagged.
    if (backups.size() > 1)
        faults.push_back(std::to_string(backups.size()) + " backups from one export");
    return backups;
}

std::optional<std::string> import_into_fresh_machine(const fs::path& backup, std::string_view passphrase,
                                                     const fs::path& fresh)
{
    fs::create_directories(fresh / "tmp");
    // The fresh machine gets its own key file under `fresh`, so nothing in the exporting machine's
    // root takes part in the import.
    auto made = open_app_state(fresh / "data", "linux", false, protection_of(fresh));
    if (!made)
        return "cannot make the fresh machine";
    const std::string text = read_file(backup);
    auto imported = import_backup(**made, passphrase, Bytes(text.begin(), text.end()), fresh / "tmp");
    if (!imported)
        return "the backup does not import: " + imported.error().to_text() + " " +
               imported.error().detail().value_or("");
    return std::nullopt;
}

}  // namespace ombri::test
