// The certificate folders an import writes into or takes files from, each checked once and held
// open from then on: every file the import stages, moves, puts back or removes in one of them is
// reached through the held folder, so that a link put in a folder's place meanwhile (to another
// certificate's folder) leads the import nowhere.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <map>
#include <memory>

#include "error/backend_error.hpp"
#include "platform/held_folder.hpp"

namespace ombri {

class HeldCertFolders {
public:
    // Checks the folder (hold_cert_folder) and holds it, once; a folder that is not there yet
    // passes and is held once the import has made it. A refused folder is ERR_BACKUP with the
    // check's message and detail.
    Result<void> hold(const std::filesystem::path& dir);
    // `path`, a name in a held folder, reached through that folder; any other path as it is.
    std::filesystem::path reach(const std::filesystem::path& path) const;
    // ERR_BACKUP "证书目录是无法安全更新的链接" when the path of a held folder no longer leads to it.
    Result<void> still_in_place() const;

private:
    std::map<std::filesystem::path, std::shared_ptr<const platform::HeldFolder>> m_held;
};

}  // namespace ombri
