/*
 * Builds AppState from the data directory. The certificate directory and the vault path are
 * derived from it, and the database is wrapped in its named lock.
 */
#include "state/app_state.hpp"

namespace ombri {

// m_certs_dir is built from m_data_dir, which works because m_data_dir is declared first. The lock
// name is the text shown when the main thread waits too long for it.
AppState::AppState(std::filesystem::path data_dir, std::string platform, bool launched_by_autostart, Database db,
                   std::shared_ptr<platform::DataProtection> protection)
    : m_data_dir(std::move(data_dir)),
      m_certs_dir(m_data_dir / "certs"),
      m_platform(std::move(platform)),
      m_db(std::make_shared<SharedDatabase>(std::move(db), "the database lock")),
      m_secrets(std::make_shared<SecretStore>(m_data_dir / "secrets.bin", std::move(protection))),
      m_launched_by_autostart(launched_by_autostart)
{
}

std::shared_ptr<AppState> AppState::create(std::filesystem::path data_dir, std::string platform,
                                           bool launched_by_autostart, Database db,
                                           std::shared_ptr<platform::DataProtection> protection)
{
    // new is used because the constructor is private, which keeps std::make_shared from calling
    // it.
    return std::shared_ptr<AppState>(new AppState(std::move(data_dir), std::move(platform), launched_by_autostart,
                                                  std::move(db), std::move(protection)));
}

}  // namespace ombri
