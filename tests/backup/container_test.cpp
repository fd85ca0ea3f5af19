#include <gtest/gtest.h>

#include <string>

#include "backup/container.hpp"
#include "version_1_file.hpp"

namespace ombri {
namespace {

Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

std::string text_of(const SecretBytes& bytes)
{
    return std::string(bytes.view());
}

std::optional<std::string> open_with(const Bytes& file, std::string_view passphrase)
{
    const auto header = read_backup_header(file);
    EXPECT_TRUE(header.has_value());
    if (!header)
        return std::nullopt;
    auto key = derive_backup_key(passphrase, header->salt, header->iterations);
    EXPECT_TRUE(key.has_value());
    auto plain = open_backup(file, *key);
    if (!plain)
        return std::nullopt;
    return text_of(*plain);
}

TEST(BackupContainer, HeaderOfEveryWrittenFile)
{
    auto file = seal_backup("pass phrase", bytes_of("{\"x\":1}"));
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(file->size(), k_backup_header_size + 7);
    const Bytes head(file->begin(), file->begin() + 9);
    EXPECT_EQ(head, (Bytes{'O', 'M', 'B', 'K', 0x02, 0x00, 0x09, 0x27, 0xC0}));
    // The payload's length, in eight bytes, most significant first.
    const Bytes length(file->begin() + 37, file->begin() + 45);
    EXPECT_EQ(length, (Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
    EXPECT_EQ(open_with(*file, "pass phrase"), "{\"x\":1}");
}

TEST(BackupContainer, TwoSealsOfOnePayloadDifferFromTheSaltOn)
{
    const Bytes payload = bytes_of("same payload");
    auto a = seal_backup("pass phrase", payload, 1);
    auto b = seal_backup("pass phrase", payload, 1);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::equal(a->begin(), a->begin() + 9, b->begin()));
    EXPECT_TRUE(std::equal(a->begin() + 37, a->begin() + 45, b->begin() + 37));
    for (auto [from, to] : {std::pair{9, 25}, {25, 37}, {45, 61}, {61, static_cast<int>(a->size())}})
        EXPECT_FALSE(std::equal(a->begin() + from, a->begin() + to, b->begin() + from)) << "bytes " << from;
}

TEST(BackupContainer, AnEmptyPayloadGivesAHeaderWhoseTagAuthenticates)
{
    auto file = seal_backup("pass phrase", {}, 1);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), k_backup_header_size);
    EXPECT_EQ(open_with(*file, "pass phrase"), "");
    Bytes changed = *file;
    changed[20] ^= 0x01;
    EXPECT_EQ(open_with(changed, "pass phrase"), std::nullopt);
}

TEST(BackupContainer, PassPhraseLengthCountsCharacters)
{
    struct Case {
        std::string passphrase;
        bool accepted;
    };
    const Case cases[] = {
        {"12345678", true},
        {"口令口令口令口令", true},  // eight characters, 24 bytes
        {"🔑🔑🔑🔑🔑🔑🔑🔑", true},
        {"1234567", false},
        {"口令口令口令口", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passphrase);
        auto file = seal_backup(c.passphrase, bytes_of("x"), 1);
        EXPECT_EQ(file.has_value(), c.accepted);
        if (!file) {
            EXPECT_EQ(file.error().code(), ErrorCode::Backup);
            EXPECT_EQ(file.error().message(), "备份口令至少需要 8 位");
            EXPECT_FALSE(file.error().detail().has_value());
        }
    }
}

TEST(BackupContainer, OnlyTheExactPassPhraseOpens)
{
    auto file = seal_backup("Correct Horse", bytes_of("secret"), 1);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(open_with(*file, "Correct Horse"), "secret");
    for (std::string other : {"correct horse", " Correct Horse", "Correct Horse ", "Correct Horse\n"})
        EXPECT_EQ(open_with(*file, other), std::nullopt) << other;
    // "é" precomposed against "e" with a combining accent: the same text, other bytes.
    auto accented = seal_backup("caf\xC3\xA9 au lait", bytes_of("secret"), 1);
    ASSERT_TRUE(accented.has_value());
    EXPECT_EQ(open_with(*accented, "cafe\xCC\x81 au lait"), std::nullopt);
}

TEST(BackupContainer, AFileGivenUpIsOpenedInItsOwnBufferAndOnlyUnderItsKey)
{
    struct Case {
        const char* name;
        std::string payload;
        const char* passphrase;
        bool opens;
    };
    const Case cases[] = {
        {"the right pass phrase", std::string(100'000, 'x') + "end", "Correct Horse", true},
        {"an empty payload", "", "Correct Horse", true},
        {"another pass phrase", "secret", "correct horse", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = seal_backup("Correct Horse", bytes_of(c.payload), 1);
        ASSERT_TRUE(file.has_value());
        const auto header = read_backup_header(*file);
        ASSERT_TRUE(header.has_value());
        auto key = derive_backup_key(c.passphrase, header->salt, header->iterations);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(open_with(*file, c.passphrase).has_value(), c.opens);
        const std::uint8_t* buffer = file->data();
        auto plain = open_backup(std::move(*file), *key);
        ASSERT_EQ(plain.has_value(), c.opens);
        if (!c.opens)
            continue;
        EXPECT_EQ(text_of(*plain), c.payload);
        if (!c.payload.empty()) {
            EXPECT_EQ(plain->bytes().data(), buffer) << "the plain text was put in a buffer of its own";
        }
    }
}

TEST(BackupContainer, TheIterationCountComesFromTheHeader)
{
    auto file = seal_backup("pass phrase", bytes_of("payload"), 1234);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(read_backup_header(*file)->iterations, 1234u);
    EXPECT_EQ(open_with(*file, "pass phrase"), "payload");
}

// A file of the first version, which has no length field, is read as it was written; a file of
// the current version opens only when its ciphertext is as long as its header states, and a
// header cut short is no header.
TEST(BackupContainer, TheHeaderOfEachVersionAndTheStatedLength)
{
    const Bytes payload = bytes_of(std::string(300, 'p'));
    const Bytes old = test::seal_version_1("pass phrase", payload);
    const auto old_header = read_backup_header(old);
    ASSERT_TRUE(old_header.has_value());
    EXPECT_EQ(old_header->version, 1);
    EXPECT_EQ(old_header->size, k_unsized_backup_header_size);
    EXPECT_EQ(old_header->stated_length, std::nullopt);
    EXPECT_EQ(open_with(old, "pass phrase"), std::string(300, 'p'));

    auto sealed = seal_backup("pass phrase", payload, 1);
    ASSERT_TRUE(sealed.has_value());
    const auto header = read_backup_header(*sealed);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->version, k_backup_container_version);
    EXPECT_EQ(header->size, k_backup_header_size);
    EXPECT_EQ(header->stated_length, 300u);
    auto key = derive_backup_key("pass phrase", header->salt, header->iterations);
    ASSERT_TRUE(key.has_value());

    Bytes longer = *sealed;
    longer.push_back(0);
    const struct Case {
        const char* name;
        Bytes file;
        bool header_read;
    } cases[] = {
        {"cut to half", Bytes(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(sealed->size() / 2)), true},
        {"one byte short", Bytes(sealed->begin(), sealed->end() - 1), true},
        {"one byte more", longer, true},
        {"cut inside the header", Bytes(sealed->begin(), sealed->begin() + 60), false},
        {"shorter than any header", Bytes(sealed->begin(), sealed->begin() + 52), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_backup_header(c.file).has_value(), c.header_read);
        EXPECT_FALSE(open_backup(c.file, *key).has_value());
        EXPECT_FALSE(open_backup(Bytes(c.file), *key).has_value());
    }
    Bytes newer = *sealed;
    newer[4] = 3;
    EXPECT_FALSE(read_backup_header(newer).has_value());
}

TEST(BackupContainer, DerivationIsPbkdf2HmacSha256)
{
    // RFC 7914 section 11 gives PBKDF2-HMAC-SHA256 of "passwd" / "salt" with one iteration.
    const Bytes salt = bytes_of("salt");
    auto key = derive_backup_key("passwd", salt, 1);
    ASSERT_TRUE(key.has_value());
    const Bytes expected = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91,
                            0xc2, 0x25, 0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde,
                            0x04, 0x65, 0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
    EXPECT_EQ(Bytes(key->bytes().begin(), key->bytes().end()), expected);
}

}  // namespace
}  // namespace ombri
