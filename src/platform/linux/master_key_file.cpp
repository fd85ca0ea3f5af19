/*
 * Keeps a master key in a file that only the effective user owns and can read.
 * ensure_private_directory prepares a 0700 folder. read_key_file opens the file without following
 * links and checks its owner, type and exact size. load_or_create_key_file uses both, and when no
 * key exists it publishes `made` by writing a temporary file in full and linking it to the final
 * name. Failures come back as text that carries the OS error.
 */
#include "platform/linux/master_key_file.hpp"

#include <cerrno>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "common/os_error.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "platform/linux/secret_service_protection.hpp"

namespace ombri::platform {

namespace {

std::string errno_text(std::string_view what, int error_number)
{
    return std::string(what) + ": " + os_error_text(error_number);
}

// Loops over short writes and EINTR. A write that returns 0 sets no errno, so it is reported as
// EIO. The fsync puts the bytes on disk before the caller links the file under its final name.
Expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return unexpected(errno_text("cannot write " + path.string(), n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        return unexpected(errno_text("cannot flush " + path.string(), errno));
    return {};
}

}  // namespace

Expected<void, std::string> ensure_private_directory(const std::filesystem::path& dir)
{
    std::error_code ec;
    // The error from create_directories is ignored; the mkdir below reports any failure. Parents
    // keep their default mode, and only dir itself is narrowed.
    if (dir.has_parent_path())
        std::filesystem::create_directories(dir.parent_path(), ec);
    // EEXIST is accepted because the lstat below checks what is there. A link named dir is refused
    // as not a directory.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return unexpected(errno_text("cannot create " + dir.string(), errno));

    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return unexpected(errno_text("cannot inspect " + dir.string(), errno));
    if (!S_ISDIR(info.st_mode))
        return unexpected(dir.string() + " is not a directory");
    if (info.st_uid != ::geteuid())
        return unexpected(dir.string() + " belongs to another user");
    // Only the permission bits are compared, so 0750 becomes 0700, while bits outside 0777 are
    // left alone.
    if ((info.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return unexpected(errno_text("cannot restrict " + dir.string(), errno));
    return {};
}

Expected<std::optional<SecretBytes>, std::string> read_key_file(const std::filesystem::path& path)
{
    // O_NOFOLLOW makes a link at the key path fail instead of being read. ENOENT gives an empty
    // optional, which means there is no key yet.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::optional<SecretBytes>();
        return unexpected(errno_text("cannot open " + path.string(), errno));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return unexpected(errno_text("cannot inspect " + path.string(), errno));
    // A key planted by someone else would let them read everything protected with it.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return unexpected(path.string() + " is not a regular file of this user");
    // The checks use fstat on the open descriptor, so they apply to the very file that is read.
    // Only a size of exactly k_key_size passes.
    if (static_cast<std::size_t>(info.st_size) != SecretServiceProtection::k_key_size)
        return unexpected(path.string() + " does not hold a master key");
    // Group or other bits, as in 0644, are cleared through the descriptor, giving 0600.
    if ((info.st_mode & 0077) != 0 && ::fchmod(file.get(), 0600) != 0)
        return unexpected(errno_text("cannot restrict " + path.string(), errno));

    std::vector<std::uint8_t> bytes(SecretServiceProtection::k_key_size);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 means the file ended before k_key_size bytes, so it is reported as EIO. The
        // partly read key is wiped first.
        if (n <= 0) {
            int error_number = n < 0 ? errno : EIO;
            OPENSSL_cleanse(bytes.data(), bytes.size());
            return unexpected(errno_text("cannot read " + path.string(), error_number));
        }
        done += static_cast<std::size_t>(n);
    }
    return std::optional<SecretBytes>(SecretBytes(std::move(bytes)));
}

// The key is written completely under a private temporary name and then linked to its final
// name; link() refuses an existing target, so of two processes racing here both end up with the
// key of whichever linked first, and no reader ever sees a half-written key.
Expected<SecretBytes, std::string> load_or_create_key_file(const std::filesystem::path& path, const SecretBytes& made)
{
    OMBRI_TRY(ensure_private_directory(path.parent_path()));
    // An existing key wins, and `made` is then unused.
    auto existing = OMBRI_TRY(read_key_file(path));
    if (existing)
        return std::move(*existing);

    Expected<SecretBytes, std::string> key =
        SecretBytes(std::vector<std::uint8_t>(made.bytes().begin(), made.bytes().end()));

    std::filesystem::path temporary = path;
    // The pid suffix keeps racing processes on separate temporary files. The unlink clears a
    // leftover from an earlier run with the same pid, and O_EXCL then refuses anything that
    // appears in between.
    temporary += ".tmp-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    {
        UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0)
            return unexpected(errno_text("cannot create " + temporary.string(), errno));
        // A failed write removes the temporary file so that no partial key is left behind.
        if (auto written = write_all(file.get(), key->bytes(), temporary); !written) {
            ::unlink(temporary.c_str());
            return unexpected(std::move(written).error());
        }
    }
    int linked = ::link(temporary.c_str(), path.c_str());
    // errno is saved at once because the unlink below may overwrite it.
    int link_errno = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        if (link_errno != EEXIST)
            return unexpected(errno_text("cannot create " + path.string(), link_errno));
        // EEXIST means another process linked first. Its key is read and returned in place of
        // ours.
        auto winner = OMBRI_TRY(read_key_file(path));
        if (!winner)
            return unexpected(path.string() + " vanished while it was being created");
        return std::move(*winner);
    }
    // Syncing the folder makes the new name durable. Failing to open or sync it is ignored, since
    // the key is already in place.
    UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return key;
}

}  // namespace ombri::platform
