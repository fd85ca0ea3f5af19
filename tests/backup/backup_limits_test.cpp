// What the backup files and the import's text are allowed: the file's access, its source name,
// and the size the import's text is refused at before it is decoded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "backup/container.hpp"
#include "backup/export.hpp"
#include "backup_fixture.hpp"
#include "commands/backup.hpp"
#include "common/base64.hpp"
#include "platform/event_sink.hpp"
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
