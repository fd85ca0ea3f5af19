/*
 * Tests SecretStore over a single file, secrets.bin, using the fake data protection. Each value is
 * protected under its own name, Base64-encoded and kept as a string member of a JSON object, which
 * is written with two-space indents and sorted keys. The VaultTest fixture owns a scratch folder,
 * a shared fake and a store over that folder; its get and set helpers unwrap the store's results.
 * The cases cover a missing file, the exact bytes written, file mode, damaged or unreadable files,
 * failed protection or writes that must leave the vault as it was, and concurrent sets.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "logs/logger.hpp"
#include "secret/keyring.hpp"
#include "support/fake_data_protection.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

namespace fs = std::filesystem;

// The Base64 text the fake gives for `value` under `name`.
std::string protected_text(std::string_view name, std::string_view value)
{
    // A fresh fake is expected to give the same blob the fixture's fake gave for the same name and
    // value, so the expected file text can be built apart from the store.
    FakeDataProtection fake;
    auto blob = fake.protect(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()), name);
    return base64_encode(*blob);
}

struct VaultTest : ::testing::Test {
    TempDir dir;
    // Shared so a test can set refuse_protect after the store already holds the fake.
    std::shared_ptr<FakeDataProtection> protection = std::make_shared<FakeDataProtection>();
    // Members initialise in declaration order, so dir and protection exist before the store is
    // built from them; moving this line above them would hand the store unbuilt members.
    SecretStore store{dir / "secrets.bin", protection};

    fs::path vault() const { return dir / "secrets.bin"; }

    std::optional<std::string> get(std::string_view name)
    {
        // nullopt comes back both when the lookup fails, which also records a failure, and when
        // the name is simply absent.
        auto value = store.get_secret(name);
        EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().to_text());
        if (!value || !*value)
            return std::nullopt;
        return std::string((*value)->view());
    }

    void set(std::string_view name, std::string_view value)
    {
        auto done = store.set_secret(name, value);
        ASSERT_TRUE(done.has_value()) << done.error().to_text();
    }
};

void expect_error(const BackendError& error, std::string_view message)
{
    // Every store failure checked here carries ErrorCode::Internal, and the message must match
    // exactly.
    EXPECT_EQ(error.code(), ErrorCode::Internal);
    EXPECT_EQ(error.message(), message);
}

TEST_F(VaultTest, NoFileIsAnEmptyVault)
{
    // Neither a lookup nor a delete on a missing vault creates the file.
    EXPECT_EQ(get("anything"), std::nullopt);
    EXPECT_TRUE(store.delete_secret("anything").has_value());
    EXPECT_FALSE(fs::exists(vault()));
}

TEST_F(VaultTest, WrittenFormByteForByte)
{
    set("b", "second");
    // A single member is written as "{\n  \"b\": \"...\"\n}", with no trailing newline.
    EXPECT_EQ(read_file(vault()), "{\n  \"b\": \"" + protected_text("b", "second") + "\"\n}");
    set("a", "first");
    set("dns_provider:\"q\"", "{\"api_token\":\"t\"}");
    // Keys come out sorted whatever the order of setting: "a", then "b", then "dns_provider…"
    // since 'd' follows 'b'. Quotes in a name are escaped in the key.
    const std::string expected = "{\n  \"a\": \"" + protected_text("a", "first") + "\",\n  \"b\": \"" +
                                 protected_text("b", "second") + "\",\n  \"dns_provider:\\\"q\\\"\": \"" +
                                 protected_text("dns_provider:\"q\"", "{\"api_token\":\"t\"}") + "\"\n}";
    EXPECT_EQ(read_file(vault()), expected);
    set("a", "again");
    EXPECT_EQ(get("a"), "again");
    EXPECT_EQ(get("b"), "second");
    EXPECT_EQ(get("dns_provider:\"q\""), "{\"api_token\":\"t\"}");
    // The temporary file does not outlive a successful write.
    EXPECT_FALSE(fs::exists(dir / "secrets.tmp"));
}

TEST_F(VaultTest, FileIsReadableByTheUserAlone)
{
    // A leftover temporary file with mode 0644 must not pass that mode on; the vault ends at 0600.
    write_file(dir / "secrets.tmp", "left over");
    ::chmod((dir / "secrets.tmp").c_str(), 0644);
    set("a", "x");
    struct stat info {};
    ASSERT_EQ(::stat(vault().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(VaultTest, DeleteAbsentLeavesFileAndLastLeavesEmptyObject)
{
    set("a", "x");
    const std::string before = read_file(vault());
    ASSERT_TRUE(store.delete_secret("zzz").has_value());
    // Deleting a name that is absent leaves the bytes exactly as they were.
    EXPECT_EQ(read_file(vault()), before);
    ASSERT_TRUE(store.delete_secret("a").has_value());
    // An emptied vault is written as a compact "{}", not in the indented form.
    EXPECT_EQ(read_file(vault()), "{}");
    EXPECT_EQ(get("a"), std::nullopt);
}

TEST_F(VaultTest, NonStringMemberReadsAsNoneAndSurvives)
{
    // Members that are not strings read as absent but are kept on rewrite, reindented and sorted
    // at every depth ("a" before "z" inside "o").
    write_file(vault(), R"(  {"n": 5, "o": {"z": 1, "a": [true, null]}}  )");
    EXPECT_EQ(get("n"), std::nullopt);
    EXPECT_EQ(get("o"), std::nullopt);
    set("m", "v");
    EXPECT_EQ(read_file(vault()), "{\n  \"m\": \"" + protected_text("m", "v") +
                                      "\",\n  \"n\": 5,\n  \"o\": {\n    \"a\": [\n      true,\n      null\n    ],\n"
                                      "    \"z\": 1\n  }\n}");
}

TEST_F(VaultTest, DamagedFileIsSetAsideWithoutReplacingAnEarlierOne)
{
    const char* damaged[] = {"[1, 2]", "not json at all"};
    // Each damaged file is moved to the next free name, so the first becomes .corrupt, the second
    // .corrupt.1, and the one at the end .corrupt.2.
    std::vector<fs::path> aside = {dir / "secrets.bin.corrupt", dir / "secrets.bin.corrupt.1"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(damaged[i]);
        write_file(vault(), damaged[i]);
        clear_logs();
        // A read of a damaged file sets it aside, removes the vault and logs exactly one ERROR.
        EXPECT_EQ(get("a"), std::nullopt);
        EXPECT_FALSE(fs::exists(vault()));
        EXPECT_EQ(read_file(aside[i]), damaged[i]);
        const auto logs = get_logs(10);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, "ERROR");
        EXPECT_EQ(logs[0].msg.rfind("secrets file corrupted, backing up before overwrite: ", 0), 0u) << logs[0].msg;
    }
    EXPECT_EQ(read_file(aside[0]), damaged[0]);
    // Damage met by a set instead of a get: the file is set aside and a vault holding only the new
    // member takes its place.
    write_file(vault(), "{");
    set("b", "y");
    EXPECT_EQ(read_file(vault()), "{\n  \"b\": \"" + protected_text("b", "y") + "\"\n}");
    EXPECT_EQ(read_file(dir / "secrets.bin.corrupt.2"), "{");
}

TEST_F(VaultTest, UnreadableFileRefusesChangesAndIsNotOverwritten)
{
    // A directory in the vault's place opens but cannot be read.
    fs::create_directory(vault());
    write_file(vault() / "keep", "k");
    auto set_result = store.set_secret("a", "x");
    ASSERT_FALSE(set_result.has_value());
    // A directory at the vault's path fails all three operations, and nothing is set aside or
    // replaced.
    expect_error(set_result.error(), "密钥文件损坏");
    auto delete_result = store.delete_secret("a");
    ASSERT_FALSE(delete_result.has_value());
    auto get_result = store.get_secret("a");
    ASSERT_FALSE(get_result.has_value());
    EXPECT_TRUE(fs::is_directory(vault()));
    EXPECT_EQ(read_file(vault() / "keep"), "k");
    EXPECT_FALSE(fs::exists(dir / "secrets.bin.corrupt"));
}

TEST_F(VaultTest, DamagedValues)
{
    const std::string good = protected_text("a", "x");
    struct Case {
        const char* name;
        std::string stored;
        const char* message;
    };
    // Bad values fail only their own lookup and leave the file as it was, unlike a file that is
    // not a JSON object. The blob made under "b" but stored under "a" fails to decrypt, since the
    // name is bound into the protection.
    const Case cases[] = {
        {"not base64", "%%%", "密钥文件损坏"},
        {"missing padding", good.substr(0, good.find('=')), "密钥文件损坏"},
        {"moved under another name", protected_text("b", "x"), "DPAPI 解密失败"},
        {"opens to bytes that are not UTF-8", protected_text("a", "\xff\xfe"), "密钥文件损坏"},
    };
    // The padding case cuts good at its first '=', so good must hold one for that case to mean
    // anything.
    ASSERT_NE(good.find('='), std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "{\"a\": \"" + c.stored + "\"}";
        write_file(vault(), file);
        auto value = store.get_secret("a");
        ASSERT_FALSE(value.has_value());
        expect_error(value.error(), c.message);
        EXPECT_EQ(read_file(vault()), file);
    }
}

TEST_F(VaultTest, RefusedProtectionLeavesFileUntouched)
{
    set("a", "x");
    const std::string before = read_file(vault());
    protection->refuse_protect = true;
    auto done = store.set_secret("b", "y");
    ASSERT_FALSE(done.has_value());
    expect_error(done.error(), "DPAPI 加密失败");
    // The detail text is carried through from the fake's refusal.
    EXPECT_EQ(done.error().detail(), "protection refused (os error 5)");
    EXPECT_EQ(read_file(vault()), before);
}

TEST_F(VaultTest, FailedTemporaryWriteKeepsTheVault)
{
    set("a", "x");
    const std::string before = read_file(vault());
    // A directory at the temporary name makes the temporary write fail before the vault is
    // touched.
    fs::create_directory(dir / "secrets.tmp");
    auto done = store.set_secret("b", "y");
    ASSERT_FALSE(done.has_value());
    expect_error(done.error(), "密钥文件写入失败");
    EXPECT_EQ(read_file(vault()), before);
}

// A link planted at the temporary name is removed, never written through.
TEST_F(VaultTest, LinkAtTheTemporaryNameIsNotWrittenThrough)
{
    const fs::path other = dir / "other.txt";
    write_file(other, "not the vault's");
    fs::create_symlink(other, dir / "secrets.tmp");
    set("a", "x");
    EXPECT_EQ(read_file(other), "not the vault's");
    EXPECT_EQ(get("a"), "x");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "secrets.tmp")));
    struct stat info {};
    // lstat checks the vault itself rather than whatever a link might point to.
    ASSERT_EQ(::lstat(vault().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A write cut off part-way (a full disk) leaves no secrets.tmp holding protected values behind.
TEST_F(VaultTest, WriteThatFailsPartWayLeavesNoTemporaryFile)
{
    set("a", "x");
    const std::string before = read_file(vault());
    // The size limit lives only inside the lambda, so it applies to this one set and is gone
    // before the file is read back; 64 bytes cannot hold a 4096-byte value.
    Result<void> done = [&] {
        FileSizeLimit limit(64);
        return store.set_secret("b", std::string(4096, 'y'));
    }();
    ASSERT_FALSE(done.has_value());
    expect_error(done.error(), "密钥文件写入失败");
    EXPECT_EQ(read_file(vault()), before);
    EXPECT_FALSE(fs::exists(dir / "secrets.tmp"));
}

TEST_F(VaultTest, NameThatIsNotUtf8CannotBeSerialised)
{
    // A name with bytes that are not UTF-8 fails at serialisation, before any file is created.
    auto done = store.set_secret("bad\xff", "y");
    ASSERT_FALSE(done.has_value());
    expect_error(done.error(), "密钥序列化失败");
    EXPECT_FALSE(fs::exists(vault()));
}

TEST_F(VaultTest, ConcurrentChangesLoseNothing)
{
    // Eight threads each set twelve distinct names, 96 in all. Since each set rewrites the whole
    // file, finding every name afterwards shows that no set dropped another's member.
    constexpr int threads = 8;
    constexpr int per_thread = 12;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(store.set_secret(name, "v" + name).has_value());
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
            const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(get(name), "v" + name);
        }
    }
}

}  // namespace
}  // namespace ombri::test
