// The backup file's header and container, and the JSON payload inside it: reading what comes
// from outside, and writing then reading giving back what was written.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/container.hpp"
#include "backup/payload.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::string_view k_passphrase = "fuzzing pass phrase";
// One round of key derivation keeps the runs fast; the container does not depend on the count.
constexpr std::uint32_t k_fuzz_iterations = 1;

std::uint32_t big_endian32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// A payload made of the input's pieces (split at NUL bytes, made valid UTF-8 as JSON needs).
ombri::BackupPayload payload_from(std::string_view text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (pieces.size() < 32) {
        const std::size_t end = text.find('\0', start);
        pieces.push_back(ombri::utf8::to_lossy(text.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    std::size_t next = 0;
    auto piece = [&]() -> std::string { return next < pieces.size() ? pieces[next++] : std::string(); };

    ombri::BackupPayload payload;
    payload.format = piece();
    payload.format_version = static_cast<std::uint8_t>(text.size());
    payload.app_version = piece();
    payload.created_at = piece();
    payload.source_host = piece();
    payload.db = piece();
    std::int64_t db_version = 0;
    std::memcpy(&db_version, text.data(), std::min(text.size(), sizeof db_version));
    payload.db_version = db_version;
    while (next < pieces.size()) {
        const std::string name = piece();
        if (!name.empty() && (name.front() & 1)) {
            payload.secrets.push_back({name, piece()});
            continue;
        }
        ombri::CertBundle bundle{name, {}};
        for (std::size_t i = 0; i < name.size() % 3 && next < pieces.size(); ++i) {
            std::string file_name = piece();
            bundle.files.push_back({std::move(file_name), piece()});
        }
        payload.certs.push_back(std::move(bundle));
    }
    return payload;
}

void check_header(std::span<const std::uint8_t> file)
{
    if (file.size() < ombri::k_backup_header_size)
        return;
    const ombri::BackupHeader header = ombri::read_backup_header(file);
    FUZZ_CHECK(header.version == file[4]);
    FUZZ_CHECK(header.iterations == big_endian32(file.data() + 5));
    FUZZ_CHECK(std::memcmp(header.salt.data(), file.data() + 9, header.salt.size()) == 0);
    FUZZ_CHECK(std::memcmp(header.nonce.data(), file.data() + 25, header.nonce.size()) == 0);
    FUZZ_CHECK(std::memcmp(header.tag.data(), file.data() + 37, header.tag.size()) == 0);

    // A file that was not sealed under the key never opens.
    static const std::array<std::uint8_t, ombri::k_backup_salt_size> salt{};
    static const auto key = ombri::derive_backup_key(k_passphrase, salt, k_fuzz_iterations);
    FUZZ_CHECK(key);
    FUZZ_CHECK(!ombri::open_backup(file, *key));
}

// Sealing then opening gives the payload back; a changed byte anywhere makes the file refuse
// to open.
void check_container_round_trip(std::span<const std::uint8_t> payload)
{
    auto sealed = ombri::seal_backup(k_passphrase, payload, k_fuzz_iterations);
    FUZZ_CHECK(sealed);
    FUZZ_CHECK(sealed->size() == ombri::k_backup_header_size + payload.size());
    FUZZ_CHECK(std::equal(ombri::k_backup_magic.begin(), ombri::k_backup_magic.end(), sealed->begin()));
    const ombri::BackupHeader header = ombri::read_backup_header(*sealed);
    FUZZ_CHECK(header.version == ombri::k_backup_container_version);
    FUZZ_CHECK(header.iterations == k_fuzz_iterations);

    auto key = ombri::derive_backup_key(k_passphrase, header.salt, header.iterations);
    FUZZ_CHECK(key);
    auto opened = ombri::open_backup(*sealed, *key);
    FUZZ_CHECK(opened);
    FUZZ_CHECK(opened->bytes().size() == payload.size());
    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), opened->bytes().begin()));

    // The magic is not covered by the tag; every other byte is.
    if (payload.empty())
        return;
    const std::size_t flip = 4 + payload[0] % (sealed->size() - 4);
    ombri::Bytes changed = *sealed;
    changed[flip] ^= 0x01;
    const ombri::BackupHeader changed_header = ombri::read_backup_header(changed);
    auto changed_key = ombri::derive_backup_key(k_passphrase, changed_header.salt, k_fuzz_iterations);
    FUZZ_CHECK(changed_key);
    FUZZ_CHECK(!ombri::open_backup(changed, *changed_key));

    // Named the start of its payload, the refusal tells the file damaged unless the change makes
    // the key or the deciphered start another: the salt, the nonce or that start itself. Another
    // key deciphers a random start, which a start of fewer than 16 bytes may match by chance.
    const std::size_t start_size = std::min<std::size_t>(payload.size(), 24);
    const std::string_view start(reinterpret_cast<const char*>(payload.data()), start_size);
    const bool other_keystream = flip >= 9 && flip < 37;
    if (other_keystream && start_size < 16)
        return;
    const bool other_start =
        other_keystream || (flip >= ombri::k_backup_header_size && flip < ombri::k_backup_header_size + start_size);
    const auto expected = other_start ? ombri::BackupRefusal::key_or_file : ombri::BackupRefusal::damaged_file;
    auto viewed = ombri::open_backup(changed, *changed_key, start);
    FUZZ_CHECK(!viewed && viewed.error() == expected);
    auto given_up = ombri::open_backup(ombri::Bytes(changed), *changed_key, start);
    FUZZ_CHECK(!given_up && given_up.error() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    check_header(bytes);
    check_container_round_trip(bytes);

    // A payload that is read is written and read again unchanged.
    if (auto read = ombri::deserialize_backup_payload(text)) {
        const std::string written = ombri::serialize_backup_payload(*read);
        auto again = ombri::deserialize_backup_payload(written);
        FUZZ_CHECK(again);
        FUZZ_CHECK(*again == *read);
        FUZZ_CHECK(ombri::serialize_backup_payload(*again) == written);
    }

    // Any payload that is written reads back the same.
    const ombri::BackupPayload built = payload_from(text);
    auto read_back = ombri::deserialize_backup_payload(ombri::serialize_backup_payload(built));
    FUZZ_CHECK(read_back);
    FUZZ_CHECK(*read_back == built);
    return 0;
}
