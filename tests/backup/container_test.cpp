/*
 * Tests the backup container through the order its callers follow. seal_backup turns a passphrase
 * and payload into a header followed by the content. read_backup_header gives back the salt and
 * iteration count from that header. derive_backup_key turns passphrase, salt and count into a key,
 * and open_backup authenticates the file and deciphers it under that key. The cases cover the
 * fixed header bytes, fresh salt and nonce per seal, the passphrase length rule, exact byte
 * matching of passphrases, in-place opening of a buffer handed over, which refusal a failed open
 * reports, and the derivation itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "backup/container.hpp"

namespace ombri {
namespace {

// Each char of the text becomes one byte, with no terminator, so a payload of n characters is n
// bytes.
Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// Copies the deciphered bytes into an ordinary string so gtest can compare and print them.
std::string text_of(const SecretBytes& bytes)
{
    return std::string(bytes.view());
}

// Opens a file the way a restore does: the key comes from the salt and count in the file's own
// header, so a changed salt also changes the key. Any refusal becomes nullopt, and tests compare
// the result with a string or with nullopt.
std::optional<std::string> open_with(const Bytes& file, std::string_view passphrase)
{
    const BackupHeader header = read_backup_header(file);
    auto key = derive_backup_key(passphrase, header.salt, header.iterations);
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
    // The payload is 7 bytes, so the file is exactly the header plus the payload, with no padding
    // and no separate trailer.
    ASSERT_EQ(file->size(), k_backup_header_size + 7);
    const Bytes head(file->begin(), file->begin() + 9);
    // Compares the header under the default iteration count, since this seal passes none.
    EXPECT_EQ(head, (Bytes{'O', 'M', 'B', 'K', 0x01, 0x00, 0x09, 0x27, 0xC0}));
    EXPECT_EQ(open_with(*file, "pass phrase"), "{\"x\":1}");
}

TEST(BackupContainer, TwoSealsOfOnePayloadDifferFromTheSaltOn)
{
    const Bytes payload = bytes_of("same payload");
    // The third argument is the iteration count. It is kept at 1 so that sealing and opening stay
    // fast.
    auto a = seal_backup("pass phrase", payload, 1);
    auto b = seal_backup("pass phrase", payload, 1);
    ASSERT_TRUE(a && b);
    // The first 9 bytes do not depend on salt or nonce, so two seals share them.
    EXPECT_TRUE(std::equal(a->begin(), a->begin() + 9, b->begin()));
    // The ranges follow the layout the refusal test names: the nonce from byte 25, the tag from
    // byte 37, the content after that. A fresh salt and nonce per seal must change every range,
    // the tag and content included.
    for (auto [from, to] : {std::pair{9, 25}, {25, 37}, {37, 53}, {53, static_cast<int>(a->size())}})
        EXPECT_FALSE(std::equal(a->begin() + from, a->begin() + to, b->begin() + from)) << "bytes " << from;
}

TEST(BackupContainer, AnEmptyPayloadGivesAHeaderWhoseTagAuthenticates)
{
    auto file = seal_backup("pass phrase", {}, 1);
    ASSERT_TRUE(file.has_value());
    // With no payload the file is only the header, and the tag inside it is all that
    // authenticates.
    EXPECT_EQ(file->size(), k_backup_header_size);
    EXPECT_EQ(open_with(*file, "pass phrase"), "");
    Bytes changed = *file;
    // Byte 20 falls in the salt range. open_with then derives another key, and with no content
    // only the tag can refuse it.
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
            // Every refusal here has the Backup code, this fixed message and no detail.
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
    // Case, leading or trailing spaces and a trailing newline all give other bytes, and none of
    // them opens the file.
    for (std::string other : {"correct horse", " Correct Horse", "Correct Horse ", "Correct Horse\n"})
        EXPECT_EQ(open_with(*file, other), std::nullopt) << other;
    // "é" precomposed against "e" with a combining accent: the same text, other bytes.
    auto accented = seal_backup("caf\xC3\xA9 au lait", bytes_of("secret"), 1);
    ASSERT_TRUE(accented.has_value());
    // No Unicode normalization is applied, so two spellings of the same text derive different
    // keys.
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
        const BackupHeader header = read_backup_header(*file);
        auto key = derive_backup_key(c.passphrase, header.salt, header.iterations);
        ASSERT_TRUE(key.has_value());
        // open_with works on a copy, so *file is still whole for the move below.
        EXPECT_EQ(open_with(*file, c.passphrase).has_value(), c.opens);
        // The buffer's address is taken before the move so it can be compared with where the plain
        // text ends up.
        const std::uint8_t* buffer = file->data();
        auto plain = open_backup(std::move(*file), *key);
        ASSERT_EQ(plain.has_value(), c.opens);
        if (!c.opens)
            continue;
        EXPECT_EQ(text_of(*plain), c.payload);
        // An empty payload has no data to point at, so the same-buffer check only applies to a
        // non-empty one.
        if (!c.payload.empty()) {
            EXPECT_EQ(plain->bytes().data(), buffer) << "the plain text was put in a buffer of its own";
        }
    }
}

TEST(BackupContainer, TheIterationCountComesFromTheHeader)
{
    auto file = seal_backup("pass phrase", bytes_of("payload"), 1234);
    ASSERT_TRUE(file.has_value());
    // 1234 differs from the default, so a successful open shows the count is read from the header.
    EXPECT_EQ(read_backup_header(*file).iterations, 1234u);
    EXPECT_EQ(open_with(*file, "pass phrase"), "payload");
}

// A refusal says that the file was damaged only where its content, deciphered without the tag
// under the given key, begins as the caller said it must: never under another key, never for a
// file changed at the start of its content, and never when there is less content than that
// start. A header byte is bound by the tag, not by the content: the key still fits.
TEST(BackupContainer, ARefusalTellsADamagedFileOnlyUnderTheRightKey)
{
    const std::string start = "{\"format\":\"ombri-backup\",";
    auto sealed = seal_backup("Correct Horse", bytes_of(start + std::string(1000, 'p')), 1);
    ASSERT_TRUE(sealed.has_value());
    const Bytes& file = *sealed;
    const BackupHeader header = read_backup_header(file);
    auto key = derive_backup_key("Correct Horse", header.salt, header.iterations);
    auto other_key = derive_backup_key("correct horse", header.salt, header.iterations);
    ASSERT_TRUE(key && other_key);
    auto changed = [&](std::size_t from, std::size_t count) {
        Bytes out = file;
        // XOR with 0x5A changes every byte in the range, because the mask is nonzero.
        for (std::size_t i = from; i < from + count; ++i)
            out[i] ^= 0x5A;
        return out;
    };
    auto cut = [&](std::size_t size) { return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size)); };
    Bytes longer = file;
    longer.push_back(0);

    const struct Case {
        const char* name;
        Bytes file;
        const SecretBytes* key;
        std::string_view begins_with;
        BackupRefusal refusal;
    } cases[] = {
        {"cut to half", cut(file.size() / 2), &*key, start, BackupRefusal::damaged_file},
        {"last 200 bytes altered", changed(file.size() - 200, 200), &*key, start, BackupRefusal::damaged_file},
        {"one byte added", longer, &*key, start, BackupRefusal::damaged_file},
        {"the tag altered", changed(37, 1), &*key, start, BackupRefusal::damaged_file},
        {"the version byte altered", changed(4, 1), &*key, start, BackupRefusal::damaged_file},
        {"the nonce altered", changed(25, 1), &*key, start, BackupRefusal::key_or_file},
        {"the first byte of the content altered", changed(k_backup_header_size, 1), &*key, start,
         BackupRefusal::key_or_file},
        {"the last byte of the start altered", changed(k_backup_header_size + start.size() - 1, 1), &*key, start,
         BackupRefusal::key_or_file},
        {"cut to exactly the start", cut(k_backup_header_size + start.size()), &*key, start,
         BackupRefusal::damaged_file},
        {"cut to one byte less than the start", cut(k_backup_header_size + start.size() - 1), &*key, start,
         BackupRefusal::key_or_file},
        {"the header alone", cut(k_backup_header_size), &*key, start, BackupRefusal::key_or_file},
        {"another key", file, &*other_key, start, BackupRefusal::key_or_file},
        {"another key, cut to half", cut(file.size() / 2), &*other_key, start, BackupRefusal::key_or_file},
        {"no start to compare with", cut(file.size() / 2), &*key, "", BackupRefusal::key_or_file},
        {"another start", cut(file.size() / 2), &*key, "{\"format\":\"ombri-backup\":", BackupRefusal::key_or_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The const-reference and rvalue forms of open_backup must report the same refusal for
        // each case.
        auto viewed = open_backup(c.file, *c.key, c.begins_with);
        ASSERT_FALSE(viewed.has_value());
        EXPECT_EQ(viewed.error(), c.refusal);
        auto given_up = open_backup(Bytes(c.file), *c.key, c.begins_with);
        ASSERT_FALSE(given_up.has_value());
        EXPECT_EQ(given_up.error(), c.refusal);
    }
    // The file as sealed opens, whatever start is named.
    auto opened = open_backup(file, *key, "not how it begins");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(text_of(*opened), start + std::string(1000, 'p'));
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
    // The key's bytes are copied into a Bytes so that gtest compares them element by element with
    // the expected value.
    EXPECT_EQ(Bytes(key->bytes().begin(), key->bytes().end()), expected);
}

}  // namespace
}  // namespace ombri
