// XDG autostart: a desktop entry in $XDG_CONFIG_HOME/autostart that the session starts at login.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/product.hpp"
#include "platform/autostart.hpp"
#include "platform/user_folders.hpp"

#include "common/os_error.hpp"
#include "common/try.hpp"

namespace ombri::platform {

namespace {

namespace fs = std::filesystem;

// Both enable and disable build this same name under autostart, so disable removes exactly the
// entry enable wrote.
const std::string k_entry_name = std::string(k_app_identifier) + ".desktop";

Expected<fs::path, std::string> config_home()
{
    if (auto base = user_config_dir())
        return *base;
    return unexpected(std::string("neither XDG_CONFIG_HOME nor HOME is set"));
}

// One argument of the Exec key: quoted, with the characters that are special inside quotes
// escaped, then the backslashes escaped again for the string value, and % doubled.
Expected<std::string, std::string> exec_argument(const std::string& text)
{
    // Example: /opt/a$b becomes "/opt/a\$b" in the first pass, then "/opt/a\\$b" once backslashes
    // are doubled; 50% becomes "50%%".
    std::string quoted = "\"";
    for (char c : text) {
        // These characters cannot be escaped within a single desktop-entry line, so enable fails
        // rather than write a broken entry.
        if (c == '\n' || c == '\r' || c == '\0')
            return unexpected("path cannot be written in a desktop entry: " + text);
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

// Writes path.tmp, flushes it to disk, then renames it over path, so readers see either the old
// file or the whole new one. Every failure removes the temporary.
Expected<void, std::string> write_file_atomically(const fs::path& path, const std::string& text)
{
    fs::path temporary = path;
    temporary += ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return unexpected(os_error_text(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // Interrupted writes are retried, and short writes continue from the count already
        // written.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return unexpected(os_error_text(error));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return unexpected(os_error_text(error));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return unexpected(os_error_text(error));
    }
    return {};
}

class XdgAutostart final : public Autostart {
public:
    Expected<void, std::string> enable() override
    {
        auto home = OMBRI_TRY(config_home());
        std::error_code error;
        // The link names the running executable by its absolute path, so the entry starts the same
        // binary.
        const fs::path executable = fs::read_symlink("/proc/self/exe", error);
        if (error)
            return unexpected("cannot find this executable: " + error.message());
        auto command = OMBRI_TRY(exec_argument(executable.string()));
        const fs::path dir = home / "autostart";
        // Succeeds without error when the folder already exists.
        fs::create_directories(dir, error);
        if (error)
            return unexpected(dir.string() + ": " + error.message());
        // The --autostart flag stays outside the quoted argument, so it reaches the program as its
        // own argument.
        const std::string entry =
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=" + std::string(k_product_name) + "\n"
            "Name[zh_CN]=" + std::string(k_window_title) + "\n"
            "GenericName=SSL Certificate Assistant\n"
            "GenericName[zh_CN]=免费SSL证书管理工具\n"
            "Comment=Free TLS certificates from an ACME certificate authority\n"
            "Comment[zh_CN]=" + std::string(k_product_name) + " 免费证书助手 - Let's Encrypt 免费证书一键申请\n"
            "Icon=" + std::string(k_app_identifier) + "\n"
            "Exec=" + command + " --autostart\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n";
        return write_file_atomically(dir / k_entry_name, entry);
    }

    Expected<void, std::string> disable() override
    {
        auto home = OMBRI_TRY(config_home());
        const fs::path entry = home / "autostart" / k_entry_name;
        // A missing entry already means disabled, so ENOENT is not an error and disable may be
        // called repeatedly.
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
            return unexpected(entry.string() + ": " + os_error_text(errno));
        return {};
    }
};

}  // namespace

std::shared_ptr<Autostart> default_autostart()
{
    // XdgAutostart keeps no state, so a new instance per call behaves the same as a shared one.
    return std::make_shared<XdgAutostart>();
}

}  // namespace ombri::platform
