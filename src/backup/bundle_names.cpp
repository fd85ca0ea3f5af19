/*
 * Builds certificate bundle and folder names from a domain and its ACME directory, and screens
 * names read from a backup before they become paths. The imported_ functions guard the raw name,
 * normalize its domain with validate_domain, then guard again. A name that fails a guard gives
 * illegal_backup_name.
 */
#include "backup/bundle_names.hpp"

#include <algorithm>

#include "acme/domain.hpp"
#include "backup/errors.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"

namespace ombri {
namespace {

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The folder form of a domain: every "*" as "_".
std::string folder_form(std::string_view domain)
{
    std::string name(domain);
    std::replace(name.begin(), name.end(), '*', '_');
    return name;
}

}  // namespace

std::string bundle_name(std::string_view domain, AcmeDirectory directory)
{
    std::string name(domain);
    if (directory == AcmeDirectory::staging)
        name += k_staging_suffix;
    return name;
}

bool is_plain_name(std::string_view name)
{
    // The explicit length 4 keeps the NUL in the set; a view built from the literal alone would
    // stop at it. Any "..", even inside a longer name, is refused.
    return !name.empty() && name != "." && name.find("..") == std::string_view::npos &&
           name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool is_write_in_progress_name(std::string_view name)
{
    return ends_with(name, ".tmp");
}

bool is_bundle_file_name(std::string_view name)
{
    constexpr std::size_t longest_file_name = 255;
    return is_plain_name(name) && name.size() <= longest_file_name && !is_write_in_progress_name(name);
}

BundleFileVerdict bundle_file_verdict(std::string_view name)
{
    if (is_bundle_file_name(name))
        return BundleFileVerdict::taken;
    // A name is left out rather than refused when turning ':' into '_' and ".." into "._" makes it
    // acceptable. "a:b.pem" gives "a_b.pem" and is left out, while "a/b" and "x.tmp" stay refused.
    std::string taken_form(name);
    std::replace(taken_form.begin(), taken_form.end(), ':', '_');
    // Scanning resumes at the replaced spot, so "...." becomes "._.." and then "._._".
    for (std::size_t at = taken_form.find(".."); at != std::string::npos; at = taken_form.find("..", at))
        taken_form.replace(at, 2, "._");
    // Only those two stood in the way, and the name is none of "." and "..".
    return name != ".." && is_bundle_file_name(taken_form) ? BundleFileVerdict::left_out : BundleFileVerdict::refused;
}

BackendError illegal_backup_name()
{
    return BackendError(ErrorCode::Backup, "备份包内含非法文件名");
}

Result<std::filesystem::path> cert_dir_for_row(const std::filesystem::path& certs_dir, std::string_view domain,
                                               std::string_view directory)
{
    const AcmeDirectory kind = acme_directory_of(directory);
    // Both the bare domain and the suffixed bundle name must be plain once '*' reads as '_', so
    // "*.example.com" passes as "_.example.com".
    if (!is_plain_name(folder_form(domain)) || !is_plain_name(folder_form(bundle_name(domain, kind))))
        return unexpected(illegal_backup_name());
    // A plain name the folder guard still refuses (a blank, a character outside the folder
    // alphabet) is as foreign to a backup as a path separator.
    auto dir = cert_dir_for_domain(certs_dir, domain, kind);
    if (!dir)
        return unexpected(illegal_backup_name());
    return dir;
}

Result<std::filesystem::path> cert_dir_for_bundle(const std::filesystem::path& certs_dir, std::string_view name)
{
    // A trailing staging suffix selects staging and is cut off; any other name is read as
    // production.
    if (ends_with(name, k_staging_suffix))
        return cert_dir_for_row(certs_dir, name.substr(0, name.size() - k_staging_suffix.size()), "staging");
    return cert_dir_for_row(certs_dir, name, "production");
}

Result<std::string> imported_name(std::string_view domain)
{
    auto normal = validate_domain(domain);
    if (!normal)
        return unexpected(
            backup_error("备份中的证书域名无效").with_detail(utf8::to_lossy(domain) + "：" + normal.error().message()));
    return normal;
}

Result<std::filesystem::path> imported_cert_dir(const std::filesystem::path& certs_dir, std::string_view domain,
                                                std::string_view directory)
{
    // The raw domain is guarded before validate_domain sees it, and the normalized one after,
    // since the folder returned is built from the normalized form.
    if (auto guarded = cert_dir_for_row(certs_dir, domain, directory); !guarded)
        return guarded;
    auto normal = OMBRI_TRY(imported_name(domain));
    return cert_dir_for_row(certs_dir, normal, directory);
}

Result<std::string> imported_bundle_name(std::string_view name)
{
    // An empty certificate directory makes this a check of the name alone; the path is discarded.
    OMBRI_TRY(cert_dir_for_bundle({}, name));
    const bool staging = ends_with(name, k_staging_suffix);
    auto normal = validate_domain(staging ? name.substr(0, name.size() - k_staging_suffix.size()) : name);
    // A domain that validate_domain rejects keeps the name exactly as given, already guarded
    // above; an accepted one is rebuilt from the normalized domain with the same suffix.
    if (!normal)
        return std::string(name);
    return bundle_name(*normal, staging ? AcmeDirectory::staging : AcmeDirectory::production);
}

Result<std::filesystem::path> imported_bundle_dir(const std::filesystem::path& certs_dir, std::string_view name)
{
    auto normal = OMBRI_TRY(imported_bundle_name(name));
    return cert_dir_for_bundle(certs_dir, normal);
}

}  // namespace ombri
