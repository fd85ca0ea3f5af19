#include "cert/folder_names.hpp"

#include <string>

#include "common/utf8.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_staging_suffix = "@staging";
// The longest file name the common file systems take.
constexpr std::size_t k_max_folder_name = 255;

}  // namespace

AcmeDirectory acme_directory_of(std::string_view text)
{
    return text == "production" ? AcmeDirectory::production : AcmeDirectory::staging;
}

Result<fs::path> cert_dir_named(const fs::path& certs_dir, std::string_view folder_name)
{
    auto refused = [&] {
        return unexpected(BackendError(ErrorCode::CertWrite, "证书目录名无效").with_detail(utf8::to_lossy(folder_name)));
    };
    std::string_view name = folder_name;
    if (name.ends_with(k_staging_suffix))
        name.remove_suffix(k_staging_suffix.size());
    if (name.empty() || folder_name.size() > k_max_folder_name)
        return refused();
    bool label_empty = true;
    for (char c : name) {
        if (c == '.') {
            if (label_empty)
                return refused();
            label_empty = true;
            continue;
        }
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
        if (!plain)
            return refused();
        label_empty = false;
    }
    if (label_empty)
        return refused();
    return certs_dir / fs::path(std::string(folder_name));
}

Result<fs::path> cert_dir_for_domain(const fs::path& certs_dir, std::string_view domain, AcmeDirectory directory)
{
    std::string name(domain);
    for (char& c : name) {
        if (c == '*')
            c = '_';
    }
    if (directory == AcmeDirectory::staging)
        name += k_staging_suffix;
    return cert_dir_named(certs_dir, name);
}

}  // namespace ombri
