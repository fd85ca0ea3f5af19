// What the backup files and the import's text are allowed: the file's access, its source name,
// and the size the import's text is refused at before it is decoded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "backup/container.hpp"
#include "backup/export.hpp"
#include "backup_fixture.hpp"
#include "commands/backup.hpp"
#include "common/base64.hpp"
#include "logs/logger.hpp"
#include "platform/event_sink.hpp"
#include "support/logged.hpp"
#include "support/scoped_env.hpp"

namespace ombri::test {
namespace {

struct CountingSink : platform::EventSink {
    int events = 0;
    void emit(std::string_view, const json::Json&) override { ++events; }
};

TEST(BackupFiles, TheExportedFileIsReadableByTheUserAlone)
{
    Machine a;
    a.add_cert("shop.test", "production");
    a.put_file("shop.test", "production", "privkey.pem", "KEY1");
    // Whatever the process's mask, the file is not for the group or others.
    const mode_t saved = ::umask(0);
    auto written = export_backup(*a.state, "correct horse", a.downloads, a.temp);
    ::umask(saved);
    ASSERT_TRUE(written.has_value()) << written.error().to_text();
    struct stat st {};
    ASSERT_EQ(::stat(written->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries_of(a.downloads).size(), 1u) << "the temporary file stayed behind";
}

TEST(BackupFiles, TheSourceHostIsTheMachinesOwnNameNotTheEnvironments)
{
    ScopedEnv host("HOSTNAME", "name-from-the-environment");
    ScopedEnv computer("COMPUTERNAME", "name-from-the-environment");
    std::array<char, 256> name{};
    ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
    EXPECT_EQ(source_host_name(), std::string(name.data()));
    EXPECT_FALSE(source_host_name().empty());
}

TEST(BackupImportText, TheDecodedFileIsImportedAndAWrongPassPhraseStillRefused)
{
    Machine a;
    a.add_cert("shop.test", "production");
    a.put_file("shop.test", "production", "fullchain.pem", "CHAIN1");
    auto written = export_backup(*a.state, "correct horse", a.downloads, a.temp);
    ASSERT_TRUE(written.has_value()) << written.error().to_text();
    const std::string text = base64_encode(read_file(*written));

    Machine b;
    CountingSink sink;
    auto refused = import_backup_package(*b.state, sink, "wrong horse", text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::BackupPassword);
    auto imported = import_backup_package(*b.state, sink, "correct horse", text);
    ASSERT_TRUE(imported.has_value()) << imported.error().to_text();
    EXPECT_EQ(imported->cert_count, 1);
    EXPECT_EQ(read_file(b.cert_dir("shop.test", "production") / "fullchain.pem"), "CHAIN1");
    EXPECT_EQ(sink.events, 1);
}

// Under the right pass phrase, a backup cut short, lengthened or altered after the start of its
// content says that the file is incomplete or damaged, and so does one with an altered header
// byte (the tag binds the header, the content still begins as a payload). A wrong pass phrase
// and a file altered at the very start of its content keep the text of both causes. Every
// refusal's reason, with its detail, is written to the log.
TEST(BackupImportText, ADamagedFileIsToldApartFromAWrongPassPhraseAndLogged)
{
    Machine a;
    a.add_cert("shop.test", "production");
    a.put_file("shop.test", "production", "fullchain.pem", std::string(2000, 'C'));
    auto written = export_backup(*a.state, "correct horse", a.downloads, a.temp);
    ASSERT_TRUE(written.has_value()) << written.error().to_text();
    const std::string file = read_file(*written);
    ASSERT_GT(file.size(), k_backup_header_size + 200);
    auto altered = [&](std::size_t from, std::size_t count) {
        std::string out = file;
        for (std::size_t i = from; i < from + count; ++i)
            out[i] = static_cast<char>(out[i] ^ 0x5A);
        return out;
    };
    const std::string half = file.substr(0, file.size() / 2);
    const std::string password_text = "backup: 导入失败: ERR_BACKUP_PASSWORD: 备份口令错误，或备份文件已损坏";
    auto damaged_text = [](std::size_t size) {
        return fmt::format("backup: 导入失败: ERR_BACKUP: 备份文件不完整或已损坏（口令正确，但文件内容未通过校验，"
                           "文件被截断或改动过；文件长 {} 字节）",
                           size);
    };

    const struct Case {
        const char* name;
        std::string file;
        const char* passphrase;
        ErrorCode code;
        std::string message;
        std::string logged;
    } cases[] = {
        {"cut to half", half, "correct horse", ErrorCode::Backup, "备份文件不完整或已损坏", damaged_text(half.size())},
        {"last 200 bytes altered", altered(file.size() - 200, 200), "correct horse", ErrorCode::Backup,
         "备份文件不完整或已损坏", damaged_text(file.size())},
        {"one byte added", file + "x", "correct horse", ErrorCode::Backup, "备份文件不完整或已损坏",
         damaged_text(file.size() + 1)},
        // The header's only byte that neither the key nor the nonce is made from is its version,
        // and no release writes a 0 there.
        {"the header's version byte altered", std::string(file).replace(4, 1, 1, '\0'), "correct horse",
         ErrorCode::Backup, "不是有效的 Ombri 备份文件", "backup: 导入失败: ERR_BACKUP: 不是有效的 Ombri 备份文件"},
        {"a byte altered at the start of the content", altered(k_backup_header_size, 1), "correct horse",
         ErrorCode::BackupPassword, "备份口令错误，或备份文件已损坏", password_text},
        {"wrong pass phrase", file, "correct horsE", ErrorCode::BackupPassword, "备份口令错误，或备份文件已损坏",
         password_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine b;
        CountingSink sink;
        clear_logs();
        auto refused = import_backup_package(*b.state, sink, c.passphrase, base64_encode(c.file));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), c.code);
        EXPECT_EQ(refused.error().message(), c.message);
        EXPECT_TRUE(logged(c.logged)) << c.logged;
        EXPECT_EQ(sink.events, 0);
    }
}

TEST(BackupImportText, ItsLengthIsCheckedBeforeItIsDecoded)
{
    struct Case {
        const char* name;
        std::size_t length;
        const char* message;
    };
    // '!' is outside the alphabet: a text that passes the length check is refused as Base64.
    const Case cases[] = {
        {"the length of the largest file", k_max_backup_text_size, "无法读取备份文件内容"},
        {"one character more", k_max_backup_text_size + 1, "备份文件过大，无法导入"},
        {"one group more", k_max_backup_text_size + 4, "备份文件过大，无法导入"},
    };
    Machine b;
    const std::string before = b.picture();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingSink sink;
        auto imported = import_backup_package(*b.state, sink, "correct horse", std::string(c.length, '!'));
        ASSERT_FALSE(imported.has_value());
        EXPECT_EQ(imported.error().code(), ErrorCode::Backup);
        EXPECT_EQ(imported.error().message(), c.message);
        EXPECT_EQ(sink.events, 0);
    }
    EXPECT_EQ(b.picture(), before);
    EXPECT_TRUE(entries_of(b.temp).empty());
}

}  // namespace
}  // namespace ombri::test
