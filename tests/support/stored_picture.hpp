// What a machine's data directory holds for the user, as the kill tests compare it between the
// state before an operation, the state after it and the state a kill left: the certificate rows
// (without their machine's paths and times), the providers, the settings as read, each row's
// folder's files read through their links, and the named secrets of the vault. The machine is
// one of driver_machine.hpp's, whole in `root`.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombri::test {

struct StoredPicture {
    std::map<std::string, std::string> rows;  // domain -> the row's directory, names, issuer, expiry ...
    std::vector<std::string> providers;
    std::map<std::string, std::string> settings;
    std::map<std::string, std::map<std::string, std::string>> folders;  // domain -> file name -> bytes
    std::map<std::string, std::optional<std::string>> secrets;

    bool operator==(const StoredPicture&) const = default;
};

StoredPicture stored_picture(const std::filesystem::path& root, const std::vector<std::string>& secret_names);

// One line a part, files by their size and a hash of their bytes.
std::string describe(const StoredPicture& picture);

}  // namespace ombri::test
