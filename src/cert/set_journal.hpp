// The journal of a set of certificate files being put in place: what it names, how it is
// written and read, and how a set it describes is finished (the row was stored) or undone.
// For src/cert alone.
#pragma once

#include "layer/domain.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/expected.hpp"

namespace ombri::cert_folder {

// What the journal says about one file of the set: whether a new file goes in (else the earlier
// one goes away: a cert.pfx that no longer matches the leaf) and whether there was an earlier one.
struct JournalFile {
    std::string name;
    bool replaced = true;
    bool had_old = false;
};

struct Journal {
    std::string expires_at;
    bool created_dir = false;
    std::vector<JournalFile> files;
};

Expected<void, std::error_code> write_journal(const std::filesystem::path& dir, const Journal& journal);
// None when the journal is not whole: a kill while it was written, before any earlier file was
// kept, so nothing of the set was moved. A journal that cannot be read, or that is whole (or
// has kept files beside it) but says something this release does not know, is an error whose
// text tells the user what to do.
Expected<std::optional<Journal>, std::string> read_journal(const std::filesystem::path& dir);
// Flushes the folder and every folder a followed link of the set leads to.
Expected<void, std::error_code> sync_set_folders(const std::filesystem::path& dir);
// Puts back what the journal's set replaced, then removes the journal.
Expected<void, std::string> undo_set(const std::filesystem::path& dir, const Journal& journal);
// Puts every new file of the journal's set in place and removes the earlier ones and the journal.
Expected<void, std::string> finish_set(const std::filesystem::path& dir, const Journal& journal);

}  // namespace ombri::cert_folder
