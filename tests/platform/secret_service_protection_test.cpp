/*
 * Tests the Linux master-key protection, which seals and opens blobs with a key held either in a
 * private key file or in the Secret Service keyring, and a secret vault built on it. Key-file
 * cases run in this process, each against a fresh temporary directory. Cases that need the session
 * bus run this same binary again as a child. The child gets a private home, a chosen bus (an
 * unlocked keyring, a keyring daemon with no default collection, or no bus at all) and
 * OMBRI_TEST_INNER naming the inner case, which skips when run directly. The vault cases chain
 * several such children over one directory, each standing for a fresh start of the program.
 */
#include "platform/linux/secret_service_protection.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "logs/logger.hpp"
#include "secret/keyring.hpp"
#include "support/temp_dir.hpp"

namespace ombri::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each character as one byte, with no terminator, so "secret" gives six bytes.
Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

mode_t mode_of(const std::filesystem::path& path)
{
    // Zero-initialised so a failed stat reports mode 0 instead of garbage, and the EXPECT below
    // records the path.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits, so a private regular file compares equal to 0600 and a private directory to
    // 0700.
    return info.st_mode & 07777;
}

class KeyFileProtection : public ::testing::Test {
protected:
    // The key sits two levels below the config directory, so the tests can check the modes of both
    // the file and its own parent directory.
    std::filesystem::path key_file() const { return m_dir / "config" / "com.zuvel.brevanto" / "master.key"; }
    // Key-file-only storage never touches the session bus, so these fixture cases can run in this
    // process.
    SecretServiceProtection make() { return SecretServiceProtection(MasterKeyStore::KeyFileOnly, key_file()); }

    // A new fixture object is built for each test, so every test starts with no key file and its
    // first instance makes a new key.
    test::TempDir m_dir;
};

TEST_F(KeyFileProtection, RoundTripsValuesOfEverySize)
{
    // One protection instance serves every case, so all blobs here share one key and differ only
    // in plaintext and entropy.
    struct Case {
        const char* name;
        Bytes plain;
        std::string entropy;
    };
    // Covers the edges of both inputs: an empty plaintext, an empty entropy string, embedded zero
    // bytes and a value far larger than 64 KiB.
    std::vector<Case> cases = {
        {"empty value", {}, "dns_provider:x"},
        {"empty entropy", bytes_of("secret"), ""},
        {"text", bytes_of("{\"api_token\":\"abc\"}"), "dns_provider:5f0c"},
        {"binary with zeros", Bytes{0, 1, 2, 0, 255, 0}, "acme_account:staging:a@b.c"},
        {"large", Bytes(70000, 0x5a), "big"},
    };
    auto protection = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto blob = protection.protect(c.plain, c.entropy);
        ASSERT_TRUE(blob) << blob.error();
        // The blob is one version byte, a 12-byte nonce, ciphertext as long as the plaintext and a
        // 16-byte tag; "secret" gives 1 + 12 + 6 + 16 = 35 bytes, and the 70000-byte case gives
        // 70029.
        EXPECT_EQ(blob->size(), 1 + 12 + c.plain.size() + 16);
        EXPECT_EQ((*blob)[0], SecretServiceProtection::k_blob_version);
        auto opened = protection.unprotect(*blob, c.entropy);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()), c.plain);
    }
}

TEST_F(KeyFileProtection, SameValueProtectsDifferentlyEachTime)
{
    auto protection = make();
    // Both calls use the same plaintext and entropy, so differing blobs show that each protect
    // draws a fresh nonce.
    auto first = protection.protect(bytes_of("same"), "name");
    auto second = protection.protect(bytes_of("same"), "name");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
}

TEST_F(KeyFileProtection, OtherEntropyDoesNotOpen)
{
    auto protection = make();
    auto blob = protection.protect(bytes_of("token"), "dns_provider:a");
    ASSERT_TRUE(blob) << blob.error();
    // Entropy must match byte for byte: a different suffix, one trailing space, the empty string
    // and a change of case each fail with the same "does not open" error.
    for (std::string_view other : {"dns_provider:b", "dns_provider:a ", "", "DNS_PROVIDER:A"}) {
        SCOPED_TRACE(std::string(other));
        auto opened = protection.unprotect(*blob, other);
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().find("does not open"), std::string::npos) << opened.error();
    }
}

TEST_F(KeyFileProtection, AlteredBlobDoesNotOpen)
{
    auto protection = make();
    // This plaintext is 23 bytes, so the blob is 1 + 12 + 23 + 16 = 52 bytes.
    auto blob = protection.protect(bytes_of("a secret of some length"), "name");
    ASSERT_TRUE(blob) << blob.error();
    struct Case {
        const char* name;
        std::size_t flip_at;
    };
    // The offsets follow that layout: 0 is the version, 5 lies inside the nonce, 13 is the first
    // ciphertext byte, size − 17 (35 here) is the last ciphertext byte, and size − 1 (51) is the
    // last tag byte.
    const Case cases[] = {
        {"version", 0}, {"nonce", 5}, {"cipher text", 13}, {"last cipher byte", blob->size() - 17}, {"tag", blob->size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes altered = *blob;
        // Flipping only the lowest bit is the smallest possible change, and each one alone must
        // make the open fail.
        altered[c.flip_at] ^= 0x01;
        EXPECT_FALSE(protection.unprotect(altered, "name"));
    }
    // 28 is one byte short of the 29 bytes of a blob with an empty plaintext, so it is the longest
    // length that can never be a whole blob; 0, 1 and size − 1 cover the other ends.
    for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{28}, blob->size() - 1}) {
        SCOPED_TRACE("truncated to " + std::to_string(keep));
        EXPECT_FALSE(protection.unprotect(std::span(blob->data(), keep), "name"));
    }
    // An extra trailing byte must also be refused, so the length has to match exactly as well as
    // the tag.
    Bytes extended = *blob;
    extended.push_back(0);
    EXPECT_FALSE(protection.unprotect(extended, "name"));
}

TEST_F(KeyFileProtection, KeyFileIsPrivateAndReusedByLaterInstances)
{
    Bytes blob;
    {
        // The first instance lives in its own scope, so the key file is checked after that
        // instance is gone and the reuse comes from disk.
        auto first = make();
        auto source = first.key_source();
        ASSERT_TRUE(source) << source.error();
        EXPECT_EQ(*source, MasterKeySource::KeyFile);
        auto protected_blob = first.protect(bytes_of("kept"), "n");
        ASSERT_TRUE(protected_blob) << protected_blob.error();
        blob = *protected_blob;
    }
    ASSERT_TRUE(std::filesystem::exists(key_file()));
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
    // The key file holds exactly 32 raw bytes of key.
    EXPECT_EQ(std::filesystem::file_size(key_file()), 32u);
    std::string key_before = test::read_file(key_file());

    auto second = make();
    auto opened = second.unprotect(blob, "n");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->view(), "kept");
    // Opening with the second instance must leave the key untouched, so a later instance reads the
    // existing key and never writes a new one.
    EXPECT_EQ(test::read_file(key_file()), key_before);
    // No temporary file is left beside the key.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_file().parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(KeyFileProtection, LooseModesAreTightened)
{
    {
        auto first = make();
        ASSERT_TRUE(first.key_source());
    }
    // The modes are loosened after the key exists, so the next instance meets a readable file in a
    // readable directory.
    ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
    ASSERT_EQ(::chmod(key_file().parent_path().c_str(), 0755), 0);
    auto second = make();
    // key_source is enough to make the instance load the key, and loading tightens both modes
    // again.
    ASSERT_TRUE(second.key_source());
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
}

TEST_F(KeyFileProtection, MalformedKeyFileIsRefusedNotReplaced)
{
    std::filesystem::create_directories(key_file().parent_path());
    // "short" is five bytes, not the 32 of a key, and the file gets the right mode so that only
    // its content is at fault.
    test::write_file(key_file(), "short");
    ASSERT_EQ(::chmod(key_file().c_str(), 0600), 0);
    auto protection = make();
    auto blob = protection.protect(bytes_of("x"), "n");
    ASSERT_FALSE(blob);
    EXPECT_NE(blob.error().find("does not hold a master key"), std::string::npos) << blob.error();
    // The file still holds "short" afterwards, so a malformed key is reported and left alone,
    // never overwritten with a new key.
    EXPECT_EQ(test::read_file(key_file()), "short");
}

TEST_F(KeyFileProtection, InstancesWithDifferentKeysDoNotOpenEachOther)
{
    auto first = make();
    // A separate path gets its own new key, so the same entropy still cannot open the other
    // instance's blob.
    SecretServiceProtection other(MasterKeyStore::KeyFileOnly, m_dir / "elsewhere" / "master.key");
    auto blob = first.protect(bytes_of("mine"), "n");
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_FALSE(other.unprotect(*blob, "n"));
}

TEST(DefaultMasterKeyPath, FollowsXdgConfigHome)
{
    // The caller's value is saved and put back at the end (or the variable is removed if it was
    // unset), so later tests see the environment unchanged.
    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    std::string saved = saved_config ? saved_config : "";
    ::setenv("XDG_CONFIG_HOME", "/somewhere/conf", 1);
    // An absolute XDG_CONFIG_HOME is used as it stands, with the app directory and master.key
    // below it.
    EXPECT_EQ(default_master_key_path(), std::filesystem::path("/somewhere/conf/com.zuvel.brevanto/master.key"));
    ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);
    // A relative value is ignored: the result stays absolute and falls back to a directory named
    // .config, two levels above master.key.
    EXPECT_EQ(default_master_key_path().filename(), "master.key");
    EXPECT_TRUE(default_master_key_path().is_absolute());
    EXPECT_EQ(default_master_key_path().parent_path().parent_path().filename(), ".config");
    if (saved_config)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

// ---- Secret Service ----------------------------------------------------------------------
//
// D-Bus connections and libsecret's service object are cached per process, so every case that
// depends on the session bus runs in a child process of its own: the outer test starts this
// same binary with a filter and OMBRI_TEST_INNER naming the case, in the environment the case
// needs. Run directly, the inner cases skip. Each child runs only cases that apply to it, since
// a skip line in its output would mark the outer test skipped.

constexpr int k_exit_unavailable = 77;

int lock_login_collection()
{
    // Locks the login collection through the Secret Service Lock method and returns the raw
    // std::system result, which callers compare with 0.
    return std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                       "--method org.freedesktop.Secret.Service.Lock "
                       "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null");
}

std::string self_executable()
{
    // Reads the running binary's path on Linux, so the child runs these same tests.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

bool have_program(const char* name)
{
    // Asks the shell's command -v whether the program is on PATH, with all output thrown away.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

int exit_status(int system_result)
{
    // -1 stands for "no usable status": std::system could not run the shell, or the child ended by
    // a signal instead of exiting.
    if (system_result == -1 || !WIFEXITED(system_result))
        return -1;
    return WEXITSTATUS(system_result);
}

bool inner_run(const char* name)
{
    // An inner case runs only when the variable names it exactly, so a run without the variable
    // skips every inner case.
    const char* inner = std::getenv("OMBRI_TEST_INNER");
    return inner && std::string_view(inner) == name;
}

std::filesystem::path inner_key_file()
{
    const char* path = std::getenv("OMBRI_TEST_KEY_FILE");
    // An empty path when the variable is unset; inner cases only read it after inner_run has
    // passed.
    return path ? std::filesystem::path(path) : std::filesystem::path();
}

// Environment shared by the child runs: a private home, so the keyring files and any key file
// land in the test's directory and never in the user's own.
std::string child_environment(const test::TempDir& dir, const char* inner)
{
    // The runtime directory must exist and be private to its owner (0700), as the XDG runtime
    // rules require, before the bus and keyring put sockets there.
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    // DISPLAY and WAYLAND_DISPLAY are removed so no unlock prompt can show. HOME and each XDG
    // directory point into the test's directory, the inner case is named, and the key file path is
    // handed to the child.
    return "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + dir.path().string() +
           " XDG_DATA_HOME=" + (dir / "data").string() + " XDG_CONFIG_HOME=" + (dir / "config").string() +
           " XDG_RUNTIME_DIR=" + (dir / "run").string() + " OMBRI_TEST_INNER=" + inner +
           " OMBRI_TEST_KEY_FILE=" + (dir / "keys" / "master.key").string();
}

// Runs inside the private session bus: starts a keyring whose login collection is created and
// unlocked with a throw-away password, checks that it answers, then runs the inner cases.
const char* k_keyring_script = R"(set -u
printf %s ombri-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection || exit 77
exec "$@"
)";

TEST(SecretService, KeyLivesInTheKeyringWhenOneAnswers)
{
    // The 77 exit of the keyring script matches k_exit_unavailable, which this test turns into a
    // skip rather than a failure.
    if (!have_program("dbus-run-session") || !have_program("gnome-keyring-daemon") || !have_program("gdbus"))
        GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or gdbus is not installed";
    test::TempDir dir;
    // The script runs under dbus-run-session and ends by exec-ing the test binary, so the inner
    // cases run on that private bus with an unlocked keyring.
    test::write_file(dir / "keyring.sh", k_keyring_script);
    std::string command = child_environment(dir, "secret-service") + " dbus-run-session -- sh " +
                          (dir / "keyring.sh").string() + " " + self_executable() + " --gtest_filter='KeyringInner.*' 2>&1";
    // With 2>&1 the child's test output joins this process's output, which is where the failure
    // messages point.
    int status = exit_status(std::system(command.c_str()));
    if (status == k_exit_unavailable)
        GTEST_SKIP() << "no Secret Service could be started (gnome-keyring-daemon did not answer)";
    EXPECT_EQ(status, 0) << "the inner Secret Service cases failed; see their output above";
}

// Runs inside the private session bus with nothing started: the first call activates the
// keyring daemon, which then has no login keyring and so no default collection, as in a session
// that never unlocks a keyring at login.
const char* k_no_login_keyring_script = R"(set -u
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q "objectpath '/'" || exit 77
exec "$@"
)";

// The private bus starts with no daemon, so the first ReadAlias call activates one that has no
// login keyring; the script exits 77 unless the default alias reads as the root object path.
TEST(SecretService, KeyFileServesWhenTheKeyringHasNoDefaultCollection)
{
    if (!have_program("dbus-run-session") || !have_program("gnome-keyring-daemon") || !have_program("gdbus"))
        GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or gdbus is not installed";
    test::TempDir dir;
    test::write_file(dir / "no-login.sh", k_no_login_keyring_script);
    std::string command = child_environment(dir, "no-default-collection") + " dbus-run-session -- sh " +
                          (dir / "no-login.sh").string() + " " + self_executable() +
                          " --gtest_filter='NoDefaultCollectionInner.*' 2>&1";
    int status = exit_status(std::system(command.c_str()));
    if (status == k_exit_unavailable)
        GTEST_SKIP() << "no keyring daemon without a default collection could be started";
    EXPECT_EQ(status, 0) << "the inner cases failed; see their output above";
}

// No tools are needed here: the bus address names a socket that does not exist, so every
// connection fails, and the inner case must still pass.
TEST(SecretService, KeyFileServesWhenNoBusAnswers)
{
    test::TempDir dir;
    std::string command = child_environment(dir, "no-bus") +
                          " DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-such-bus").string() + " " +
                          self_executable() + " --gtest_filter='NoBusInner.*' 2>&1";
    EXPECT_EQ(exit_status(std::system(command.c_str())), 0) << "the inner no-bus case failed; see its output above";
}

// In this session the keyring answers and has a default collection, so the master key must go
// there and no file may appear.
TEST(KeyringInner, KeyIsStoredInTheKeyringAndNotOnDisk)
{
    if (!inner_run("secret-service"))
        GTEST_SKIP() << "runs inside SecretService.KeyLivesInTheKeyringWhenOneAnswers";
    Bytes blob;
    {
        SecretServiceProtection first(MasterKeyStore::SecretServiceThenFile, inner_key_file());
        auto source = first.key_source();
        ASSERT_TRUE(source) << source.error();
        // Reaching this line shows the key was both found or made in the keyring and reported as
        // coming from there.
        EXPECT_EQ(*source, MasterKeySource::SecretService);
        auto protected_blob = first.protect(bytes_of("in the keyring"), "dns_provider:1");
        ASSERT_TRUE(protected_blob) << protected_blob.error();
        blob = *protected_blob;
    }
    // The key file path was handed over but never created, since the keyring took the key.
    EXPECT_FALSE(std::filesystem::exists(inner_key_file()));

    // A new instance must fetch the same key from the keyring to open a blob made by the first
    // one; a different entropy still fails.
    SecretServiceProtection second(MasterKeyStore::SecretServiceThenFile, inner_key_file());
    auto opened = second.unprotect(blob, "dns_provider:1");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->view(), "in the keyring");
    EXPECT_EQ(*second.key_source(), MasterKeySource::SecretService);
    EXPECT_FALSE(second.unprotect(blob, "dns_provider:2"));
}

// A locked keyring may hold the user's key: it is asked to unlock (here the prompt cannot show,
// having no display), and while it stays locked no key of our own replaces it.
TEST(KeyringInner, LockedCollectionIsNeverReplacedByAKeyFile)
{
    if (!inner_run("secret-service"))
        GTEST_SKIP() << "runs inside SecretService.KeyLivesInTheKeyringWhenOneAnswers";
    {
        // The key is first made to exist in the keyring while it is open, so the locked collection
        // later does hold a key.
        SecretServiceProtection before(MasterKeyStore::SecretServiceThenFile, inner_key_file());
        ASSERT_EQ(*before.key_source(), MasterKeySource::SecretService);
    }
    ASSERT_EQ(lock_login_collection(), 0);

    // A fresh key-file path, so its absence at the end shows no fallback file was made while the
    // keyring stayed locked.
    auto key_file = inner_key_file().parent_path() / "locked" / "master.key";
    SecretServiceProtection locked(MasterKeyStore::SecretServiceThenFile, key_file);
    auto source = locked.key_source();
    ASSERT_FALSE(source);
    // The failure names the lock, and protect fails as well, so no value can be sealed under any
    // other key.
    EXPECT_NE(source.error().find("locked"), std::string::npos) << source.error();
    EXPECT_FALSE(locked.protect(bytes_of("x"), "n"));
    EXPECT_FALSE(std::filesystem::exists(key_file));
}

// Whether the log holds a warning that begins with `start` and mentions `reason`.
bool warned(std::string_view start, std::string_view reason)
{
    // Scans up to the logger's full capacity of entries and matches on level name, message start
    // and reason.
    for (const auto& entry : get_logs(Logger::k_capacity))
        if (entry.level == log_level_name(LogLevel::Warn) && entry.msg.starts_with(start) && entry.msg.find(reason) != std::string::npos)
            return true;
    return false;
}

// The service answers but has nowhere to put a new key: it goes to the key file, with a warning
// that says why, and later starts find it there.
TEST(NoDefaultCollectionInner, KeyGoesToTheKeyFileAndIsFoundThereLater)
{
    if (!inner_run("no-default-collection"))
        GTEST_SKIP() << "runs inside SecretService.KeyFileServesWhenTheKeyringHasNoDefaultCollection";
    Bytes blob;
    {
        SecretServiceProtection first(MasterKeyStore::SecretServiceThenFile, inner_key_file());
        auto source = first.key_source();
        ASSERT_TRUE(source) << source.error();
        EXPECT_EQ(*source, MasterKeySource::KeyFile);
        // The warning names both where the key went (the exact key-file path) and why the keyring
        // could not take it.
        EXPECT_TRUE(warned("keyring: the Secret Service takes no new key, the master key is kept in " +
                               inner_key_file().string(),
                           "the Secret Service has no default collection"));
        auto protected_blob = first.protect(bytes_of("beside the keyring"), "dns_provider:1");
        ASSERT_TRUE(protected_blob) << protected_blob.error();
        blob = *protected_blob;
    }
    // The fallback key file gets the same 0600 mode as one made in key-file-only use.
    EXPECT_EQ(mode_of(inner_key_file()), 0600u);
    SecretServiceProtection second(MasterKeyStore::SecretServiceThenFile, inner_key_file());
    auto opened = second.unprotect(blob, "dns_provider:1");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->view(), "beside the keyring");
    // On a later start the key is found in the file, while the keyring still has no default
    // collection.
    EXPECT_EQ(*second.key_source(), MasterKeySource::KeyFile);
}

TEST(NoBusInner, NoBusMeansTheKeyFile)
{
    if (!inner_run("no-bus"))
        GTEST_SKIP() << "runs inside SecretService.KeyFileServesWhenNoBusAnswers";
    Bytes blob;
    {
        SecretServiceProtection first(MasterKeyStore::SecretServiceThenFile, inner_key_file());
        auto source = first.key_source();
        ASSERT_TRUE(source) << source.error();
        EXPECT_EQ(*source, MasterKeySource::KeyFile);
        auto protected_blob = first.protect(bytes_of("on disk"), "n");
        ASSERT_TRUE(protected_blob) << protected_blob.error();
        blob = *protected_blob;
    }
    // Both the file and its directory are made private even though the key store was chosen only
    // after the bus failed.
    EXPECT_EQ(mode_of(inner_key_file()), 0600u);
    EXPECT_EQ(mode_of(inner_key_file().parent_path()), 0700u);
    SecretServiceProtection second(MasterKeyStore::SecretServiceThenFile, inner_key_file());
    auto opened = second.unprotect(blob, "n");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->view(), "on disk");
}

TEST(NoBusInner, DefaultProtectionUsesTheDefaultKeyFileWithoutBus)
{
    if (!inner_run("no-bus"))
        GTEST_SKIP() << "runs inside SecretService.KeyFileServesWhenNoBusAnswers";
    // Two calls give equal handles, so the default protection is one shared object for the
    // process.
    auto protection = default_data_protection();
    ASSERT_EQ(protection, default_data_protection());
    auto blob = protection->protect(bytes_of("v"), "n");
    ASSERT_TRUE(blob) << blob.error();
    // XDG_CONFIG_HOME points into the test's directory.
    EXPECT_TRUE(std::filesystem::exists(default_master_key_path()));
    EXPECT_EQ(mode_of(default_master_key_path()), 0600u);
}


// ---- one vault across sessions with and without a Secret Service ---------------------------
//
// Every step is a child process of its own (a start of the program), all on one data directory,
// one configuration directory and one keyring on disk: the vault must keep the one key it was
// first written under, whichever places answer at a later start.

std::filesystem::path inner_vault()
{
    // Path of the vault file shared by every step of one scenario; it is empty outside a vault
    // child.
    const char* path = std::getenv("OMBRI_TEST_VAULT");
    return path ? std::filesystem::path(path) : std::filesystem::path();
}

std::string recorded_store(const std::filesystem::path& vault)
{
    // The vault is JSON with a "@master_key" entry whose "store" names where its key lives, such
    // as "secret-service" or "key-file".
    auto parsed = json::parse(test::read_file(vault));
    // An empty string means the file did not parse or holds no such record.
    if (!parsed || !parsed->contains("@master_key") || !(*parsed)["@master_key"].contains("store"))
        return "";
    // Reads the "store" field of that record as a string and returns it as found.
    return (*parsed)["@master_key"]["store"].get<std::string>();
}

void expect_values(SecretStore& store, const std::vector<std::pair<std::string, std::string>>& values)
{
    // Each name must be present and open to exactly the expected text; the error's text and detail
    // are printed when it does not.
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        auto got = store.get_secret(name);
        ASSERT_TRUE(got) << got.error().to_text() << " " << got.error().detail().value_or("");
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->view(), value);
    }
}

// The vault's key cannot be found: reading and writing fail plainly, and nothing is made or
// changed (no key file, no new key, the vault byte for byte).
void expect_key_unavailable(SecretStore& store)
{
    // The vault is read before the calls, so any write by them, even of the same content in new
    // bytes, shows up in the comparison.
    const std::string before = test::read_file(inner_vault());
    auto got = store.get_secret("a");
    ASSERT_FALSE(got);
    // Both reading and writing fail with the same fixed message, while the detail carries the
    // reason.
    EXPECT_EQ(got.error().message(), "主密钥不可用");
    EXPECT_NE(got.error().detail().value_or("").find("not available"), std::string::npos)
        << got.error().detail().value_or("");
    auto set = store.set_secret("c", "3");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "主密钥不可用");
    EXPECT_EQ(test::read_file(inner_vault()), before);
    // No key file may appear, so a missing key is never replaced by a new key of our own.
    EXPECT_FALSE(std::filesystem::exists(inner_key_file()));
}

// One inner test stands for one start of the program; OMBRI_TEST_STEP names what that start does,
// and the outer test picks the session it runs in.
TEST(VaultSessionInner, Step)
{
    const char* step_text = std::getenv("OMBRI_TEST_STEP");
    if (!inner_run("vault-session") || !step_text)
        GTEST_SKIP() << "runs inside SecretService.OneVaultKeepsOneKeyWithAndWithoutTheKeyring";
    const std::string step = step_text;
    // Every step builds the store the same way, with keyring first and key file second, so only
    // the session and the files on disk differ between steps.
    SecretStore store(inner_vault(),
                      std::make_shared<SecretServiceProtection>(MasterKeyStore::SecretServiceThenFile, inner_key_file()));

    if (step == "keyring: first values") {
        ASSERT_TRUE(store.set_secret("a", "1"));
        ASSERT_TRUE(store.set_secret("b", "2"));
        expect_values(store, {{"a", "1"}, {"b", "2"}});
        // The record says the key is in the keyring, and no key file was made.
        EXPECT_EQ(recorded_store(inner_vault()), "secret-service");
        EXPECT_FALSE(std::filesystem::exists(inner_key_file()));
    } else if (step == "no bus: the keyring's vault") {
        // The vault's key is in the keyring, but no bus answers here, so the store must refuse
        // rather than fall back to a key file.
        expect_key_unavailable(store);
    } else if (step == "locked keyring: the keyring's vault") {
        // The collection is locked inside this step before the store touches it, so the store
        // meets a locked keyring.
        ASSERT_EQ(lock_login_collection(), 0);
        expect_key_unavailable(store);
    } else if (step == "keyring: read back and add") {
        expect_values(store, {{"a", "1"}, {"b", "2"}});
        ASSERT_TRUE(store.set_secret("c", "3"));
        expect_values(store, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
        // After the bus and lock failures, the keyring's key still opens everything, and still no
        // key file exists.
        EXPECT_FALSE(std::filesystem::exists(inner_key_file()));
    } else if (step == "keyring without a default collection: first values" ||
               step == "locked keyring: first values") {
        // A locked keyring at the first write gives the same outcome as one with no default
        // collection: the key goes to a file.
        if (step == "locked keyring: first values") {
            ASSERT_EQ(lock_login_collection(), 0);
        }
        ASSERT_TRUE(store.set_secret("x", "24"));
        // Once "key-file" is recorded, later starts use the file even when a keyring answers.
        EXPECT_EQ(recorded_store(inner_vault()), "key-file");
        EXPECT_TRUE(std::filesystem::exists(inner_key_file()));
        expect_values(store, {{"x", "24"}});
    } else if (step == "keyring without a default collection: read back and add") {
        expect_values(store, {{"x", "24"}});
        ASSERT_TRUE(store.set_secret("y", "25"));
        expect_values(store, {{"x", "24"}, {"y", "25"}});
        EXPECT_EQ(recorded_store(inner_vault()), "key-file");
    } else if (step == "no bus: first values") {
        ASSERT_TRUE(store.set_secret("x", "24"));
        EXPECT_EQ(recorded_store(inner_vault()), "key-file");
        EXPECT_TRUE(std::filesystem::exists(inner_key_file()));
    } else if (step == "keyring: the key file's vault") {
        expect_values(store, {{"x", "24"}});
        ASSERT_TRUE(store.set_secret("y", "25"));
        expect_values(store, {{"x", "24"}, {"y", "25"}});
    } else if (step == "no bus: the key file's vault") {
        expect_values(store, {{"x", "24"}, {"y", "25"}});
    } else if (step == "no bus: key file gone") {
        // The key file has been renamed away by the outer test before this step.
        const std::string before = test::read_file(inner_vault());
        auto got = store.get_secret("x");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "主密钥不可用");
        // The detail names the missing key file by its path, and the vault stays byte for byte the
        // same.
        EXPECT_NE(got.error().detail().value_or("").find(inner_key_file().string() + " does not exist"),
                  std::string::npos)
            << got.error().detail().value_or("");
        EXPECT_FALSE(store.set_secret("z", "26"));
        EXPECT_EQ(test::read_file(inner_vault()), before);
        EXPECT_FALSE(std::filesystem::exists(inner_key_file()));
    } else if (step == "keyring: a vault split by an earlier version") {
        // What earlier versions left behind: one value under the keyring's key, one under a key
        // file made while the keyring did not answer, and no record.
        SecretServiceProtection keyring(MasterKeyStore::SecretServiceThenFile, inner_key_file().parent_path() / "none");
        // The keyring instance's key-file path "none" does not exist, so its key has to come from
        // the keyring; the file instance uses the real key file. Each blob is made with its
        // value's name as entropy ("s", "f"), so the store must open them by name.
        SecretServiceProtection file(MasterKeyStore::KeyFileOnly, inner_key_file());
        ASSERT_EQ(*keyring.key_source(), MasterKeySource::SecretService);
        auto in_keyring = keyring.protect(bytes_of("from the keyring"), "s");
        auto in_file = file.protect(bytes_of("from the file"), "f");
        ASSERT_TRUE(in_keyring && in_file);
        json::Json legacy = json::Json::object();
        legacy["s"] = base64_encode(*in_keyring);
        legacy["f"] = base64_encode(*in_file);
        std::filesystem::create_directories(inner_vault().parent_path());
        // A plain object of name-to-base64 blobs with no "@master_key" record, so the store must
        // find each value's key on its own.
        test::write_file(inner_vault(), json::dump(legacy));

        expect_values(store, {{"s", "from the keyring"}, {"f", "from the file"}});
        // After reading, the record names the keyring, so both values were brought under the
        // keyring's key.
        EXPECT_EQ(recorded_store(inner_vault()), "secret-service");
        // Brought under one key: a later start opens both with the recorded key alone.
        SecretStore later(inner_vault(),
                          std::make_shared<SecretServiceProtection>(MasterKeyStore::SecretServiceThenFile,
                                                                    inner_key_file().parent_path() / "none"));
        // This store can reach only the keyring ("none" is no file), so opening "f" shows its
        // value was sealed again under the keyring's key.
        expect_values(later, {{"s", "from the keyring"}, {"f", "from the file"}});
    } else {
        FAIL() << "unknown step " << step;
    }
}

TEST(SecretService, OneVaultKeepsOneKeyWithAndWithoutTheKeyring)
{
    // Each scenario is a list of starts over one directory, and each start is a child process in
    // the session its step names.
    if (!have_program("dbus-run-session") || !have_program("gnome-keyring-daemon") || !have_program("gdbus"))
        GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or gdbus is not installed";
    // The session a step runs in: an open login keyring, no bus at all, or a keyring daemon that
    // the first call starts, with no login keyring.
    enum Session { keyring, no_bus, no_login_keyring };
    struct Step {
        const char* name;
        Session session;
        // "hide" moves the key file aside before the step and "restore" puts it back, to simulate
        // a lost key file and its return.
        const char* before;  // what happens to the key file before the step: "hide", "restore" or none
    };
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
    };
    const Scenario scenarios[] = {
        {"made with the keyring",
         {{"keyring: first values", keyring, nullptr},
          {"no bus: the keyring's vault", no_bus, nullptr},
          {"locked keyring: the keyring's vault", keyring, nullptr},
          {"keyring: read back and add", keyring, nullptr}}},
        {"made without the keyring",
         {{"no bus: first values", no_bus, nullptr},
          {"keyring: the key file's vault", keyring, nullptr},
          {"no bus: the key file's vault", no_bus, nullptr},
          {"no bus: key file gone", no_bus, "hide"},
          {"no bus: the key file's vault", no_bus, "restore"},
          {"keyring: the key file's vault", keyring, nullptr}}},
        {"split by an earlier version", {{"keyring: a vault split by an earlier version", keyring, nullptr}}},
        {"made where the keyring has no default collection",
         {{"keyring without a default collection: first values", no_login_keyring, nullptr},
          {"keyring without a default collection: read back and add", no_login_keyring, nullptr},
          {"no bus: the key file's vault", no_bus, nullptr},
          {"keyring: the key file's vault", keyring, nullptr}}},
        {"made while the keyring is locked",
         {{"locked keyring: first values", keyring, nullptr},
          {"keyring: the key file's vault", keyring, nullptr},
          {"no bus: the key file's vault", no_bus, nullptr}}},
    };
    // A fresh directory per scenario; within a scenario the keyring files, key file and vault all
    // persist from step to step.
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        test::TempDir dir;
        test::write_file(dir / "keyring.sh", k_keyring_script);
        test::write_file(dir / "no-login.sh", k_no_login_keyring_script);
        const auto key_file = dir / "keys" / "master.key";
        for (const auto& step : scenario.steps) {
            SCOPED_TRACE(step.name);
            if (step.before && std::string_view(step.before) == "hide")
                std::filesystem::rename(key_file, dir / "hidden.key");
            if (step.before && std::string_view(step.before) == "restore")
                std::filesystem::rename(dir / "hidden.key", key_file);
            // The step name goes in double quotes because it contains spaces, colons and
            // apostrophes.
            std::string command = child_environment(dir, "vault-session") + " OMBRI_TEST_VAULT=" +
                                  (dir / "data" / "com.zuvel.brevanto" / "secrets.bin").string() +
                                  " OMBRI_TEST_STEP=\"" + step.name + "\"";
            const std::string filter = " --gtest_filter='VaultSessionInner.*' 2>&1";
            // Keyring and no-login sessions each get a private bus and their script. The no-bus
            // session points the bus address at a socket that does not exist.
            if (step.session != no_bus)
                command += " dbus-run-session -- sh " +
                           (dir / (step.session == keyring ? "keyring.sh" : "no-login.sh")).string() + " " +
                           self_executable() + filter;
            else
                command += " DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-such-bus").string() + " " +
                           self_executable() + filter;
            int status = exit_status(std::system(command.c_str()));
            // A 77 from either script means the keyring could not be set up, so the whole test
            // skips instead of failing.
            if (status == k_exit_unavailable)
                GTEST_SKIP() << "no Secret Service could be started (gnome-keyring-daemon did not answer)";
            // ASSERT stops the scenario at the first failed step, since later steps rely on the
            // state it should have left.
            ASSERT_EQ(status, 0) << "the step failed; see its output above";
        }
    }
}

}  // namespace
}  // namespace ombri::platform
