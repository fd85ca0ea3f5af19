// The JSON document inside a backup file: the database snapshot, the files of every
// certificate directory and the secrets of the vault. Records carry data only; the reader
// checks the JSON form and the type of every field, never a value.
#pragma once

#include "layer/domain.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/expected.hpp"

namespace ombri {

inline constexpr std::string_view k_backup_format = "ombri-backup";
inline constexpr std::uint8_t k_backup_format_version = 1;
// How the compact JSON of every payload that this program writes begins (its first key comes
// first): what a right pass phrase deciphers at the start of a file that is otherwise damaged.
inline constexpr std::string_view k_backup_payload_start = "{\"format\":\"ombri-backup\",";

struct CertFile {
    std::string name;  // inside the certificate directory, without a directory part
    std::string data;  // standard Base64 of the file's bytes

    bool operator==(const CertFile&) const = default;
};

struct CertBundle {
    // The main domain as its rows hold it; a staging certificate's bundle carries the name of
    // its directory, the domain followed by "@staging".
    std::string domain;
    std::vector<CertFile> files;

    bool operator==(const CertBundle&) const = default;
};

struct SecretEntry {
    std::string key;
    std::string value;  // plain text

    bool operator==(const SecretEntry&) const = default;
};

struct BackupPayload {
    std::string format;
    std::uint8_t format_version = 0;
    std::string app_version;
    std::string created_at;
    std::string source_host;
    std::string db;  // standard Base64 of the snapshot
    std::int64_t db_version = 0;
    std::vector<CertBundle> certs;
    std::vector<SecretEntry> secrets;

    bool operator==(const BackupPayload&) const = default;
};

// Compact UTF-8 JSON, keys in declared order. Cannot fail.
std::string serialize_backup_payload(const BackupPayload& payload);

// The most values (json::parse_document) a payload's document may hold: room for hundreds of
// thousands of certificate files, and a tree that stays near the size of the largest file.
inline constexpr std::size_t k_max_payload_values = 1'000'000;

// Exactly one document (object or positional array form), nothing but white space after it, of
// at most k_max_payload_values values. The error names the problem (and, for syntax errors,
// where reading stopped).
Expected<BackupPayload, std::string> deserialize_backup_payload(std::string_view bytes);

}  // namespace ombri
