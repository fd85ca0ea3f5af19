#include "cert/folder_names.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_staging_suffix = "@staging";
// The longest file name the common file systems take.
constexpr std::size_t k_max_folder_name = 255;
// The longest name the domain rules take.
constexpr std::size_t k_max_domain = 253;
// A shortened folder's name with "@deleting" after it still fits (the length such folders have
// always had, so that they keep being found under their names).
constexpr std::size_t k_max_made_name = k_max_folder_name - 9;
// The bytes of the name's digest a shortened name carries, as hex.
constexpr std::size_t k_digest_bytes = 16;
constexpr std::string_view k_deleting_mark = "@deleting";

// The hex digits of the digest that a shortened name carries.
constexpr std::size_t k_hex_size = 2 * k_digest_bytes;

// The first k_digest_bytes of the name's SHA-256, as hex; none when the digest cannot be made
// (without it two long names of one beginning would share a name).
std::optional<std::string> digest_hex(std::string_view name)
{
    const auto digest = sha256_of(name);
    if (!digest)
        return std::nullopt;
    return to_hex(std::span(*digest).first<k_digest_bytes>());
}

// A digest that cannot be made fails what needs it, rather than giving two names one.
std::string digest_or_abort(std::string_view name)
{
    auto hex = digest_hex(name);
    if (!hex)
        std::abort();
    return std::move(*hex);
}

bool is_hex(std::string_view text)
{
    return text.size() == k_hex_size && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The first bytes of a name that a shortened name keeps, within `limit` bytes with the mark of
// the digest and the suffix; a dot at the cut would leave an empty label, so it goes.
std::string shortened_head(const std::string& name, std::string_view suffix, std::size_t limit)
{
    std::string head = name.substr(0, limit - suffix.size() - 1 - k_hex_size);
    while (!head.empty() && head.back() == '.')
        head.pop_back();
    return head;
}

// The folder of a name too long to take as it is: as many of its first bytes as leave room for
// an "@", its digest (hex) and the suffix, within `limit` bytes. The digest keeps two long names
// with one beginning apart, and the "@", which no name holds, keeps them apart from every name
// short enough to be a folder as it is.
Result<std::string> shortened_folder_name(const std::string& name, std::string_view suffix,
                                          std::size_t limit = k_max_made_name)
{
    auto hex = digest_hex(name);
    if (!hex)
        return unexpected(BackendError(ErrorCode::CertWrite, "证书目录名无效").with_detail("无法计算长域名的摘要"));
    return shortened_head(name, suffix, limit) + "@" + *hex + std::string(suffix);
}

}  // namespace

AcmeDirectory acme_directory_of(std::string_view text)
{
    return text == "production" ? AcmeDirectory::production : AcmeDirectory::staging;
}

namespace {

// Dot-separated labels of ASCII letters, digits, "-" and "_", none empty.
bool is_label_list(std::string_view name)
{
    bool label_empty = true;
    for (char c : name) {
        if (c == '.') {
            if (label_empty)
                return false;
            label_empty = true;
            continue;
        }
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
        if (!plain)
            return false;
        label_empty = false;
    }
    return !label_empty;
}

BackendError invalid_folder_name(std::string_view text)
{
    return BackendError(ErrorCode::CertWrite, "证书目录名无效").with_detail(utf8::to_lossy(text));
}

}  // namespace

Result<fs::path> cert_dir_named(const fs::path& certs_dir, std::string_view folder_name)
{
    std::string_view name = folder_name;
    if (name.ends_with(k_staging_suffix)) {
        name.remove_suffix(k_staging_suffix.size());
        // A shortened name (only a staging name is ever too long): the head of a name, "@" and
        // the digest. Without the suffix such a name is the shortened set-aside name of another.
        if (const std::size_t at = name.find('@'); at != std::string_view::npos && is_hex(name.substr(at + 1)))
            name = name.substr(0, at);
    }
    if (folder_name.size() > k_max_folder_name || !is_label_list(name))
        return unexpected(invalid_folder_name(folder_name));
    return certs_dir / fs::path(std::string(folder_name));
}

namespace {

// The domain with every `*` made `_`, and the suffix of its ACME directory's folder.
std::pair<std::string, std::string_view> folder_parts(std::string_view domain, AcmeDirectory directory)
{
    std::string name(domain);
    for (char& c : name) {
        if (c == '*')
            c = '_';
    }
    return {std::move(name), directory == AcmeDirectory::staging ? k_staging_suffix : std::string_view()};
}

}  // namespace

Result<fs::path> cert_dir_for_domain(const fs::path& certs_dir, std::string_view domain, AcmeDirectory directory)
{
    const auto [name, suffix] = folder_parts(domain, directory);
    // A name whose folder fits keeps the folder it always had; a longer one (a name as long as
    // the rules take, in staging) gets a shortened name.
    if (name.size() + suffix.size() > k_max_folder_name) {
        // Held to the folder alphabet whole, not only the part the short name keeps.
        if (name.size() > k_max_domain || !is_label_list(name))
            return unexpected(invalid_folder_name(name + std::string(suffix)));
        auto shortened = OMBRI_TRY(shortened_folder_name(name, suffix));
        return cert_dir_named(certs_dir, shortened);
    }
    // The folder guard takes the "@" of a shortened name, which no name may bring.
    if (!is_label_list(name))
        return unexpected(invalid_folder_name(name + std::string(suffix)));
    return cert_dir_named(certs_dir, name + std::string(suffix));
}

std::optional<std::string> earlier_folder_name(std::string_view domain, AcmeDirectory directory)
{
    const auto [name, suffix] = folder_parts(domain, directory);
    if (name.size() + suffix.size() <= k_max_folder_name || name.size() > k_max_domain || !is_label_list(name))
        return std::nullopt;
    auto hex = digest_hex(name);
    if (!hex)
        return std::nullopt;
    return shortened_head(name, suffix, k_max_made_name) + "." + *hex + std::string(suffix);
}

Result<fs::path> cert_dir_name_with(const fs::path& base, std::string_view domain, AcmeDirectory directory,
                                    std::string_view after)
{
    auto dir = cert_dir_for_domain(base, domain, directory);
    if (!dir)
        return dir;
    std::string name = dir->filename().string();
    if (name.size() + after.size() > k_max_folder_name) {
        const auto [plain, suffix] = folder_parts(domain, directory);
        auto shortened = OMBRI_TRY(shortened_folder_name(plain, suffix, k_max_folder_name - after.size()));
        name = std::move(shortened);
    }
    return base / (name + std::string(after));
}

std::string set_aside_name(std::string_view folder_name)
{
    if (folder_name.size() + k_deleting_mark.size() <= k_max_folder_name)
        return std::string(folder_name) + std::string(k_deleting_mark);
    // A folder name this long is never a shortened one (those are 246 bytes at most), so it has
    // no "@" but in "@staging" at its end, which the head never reaches (the folder is longer than
    // the head by more than that): the "@" after it keeps the name apart from every plain one.
    const std::string hex = digest_or_abort(folder_name);
    const std::size_t head = k_max_folder_name - k_deleting_mark.size() - 1 - hex.size();
    return std::string(folder_name.substr(0, head)) + "@" + hex + std::string(k_deleting_mark);
}

std::optional<std::string> folder_shown_by_set_aside_name(std::string_view name)
{
    if (!name.ends_with(k_deleting_mark))
        return std::nullopt;
    name.remove_suffix(k_deleting_mark.size());
    if (!cert_dir_named({}, name) || set_aside_name(name).size() != name.size() + k_deleting_mark.size())
        return std::nullopt;
    return std::string(name);
}

bool is_shortened_set_aside_name(std::string_view name)
{
    constexpr std::size_t head = k_max_folder_name - k_deleting_mark.size() - 1 - k_hex_size;
    if (name.size() != k_max_folder_name || !name.ends_with(k_deleting_mark) || name[head] != '@' ||
        !is_hex(name.substr(head + 1, k_hex_size)))
        return false;
    // The head is a cut of a folder name: its alphabet, with the dots wherever the cut fell.
    std::string head_text(name.substr(0, head));
    std::replace(head_text.begin(), head_text.end(), '.', 'a');
    return is_label_list(head_text);
}

std::string marked_file_name(std::string_view file_name, std::string_view mark)
{
    if (file_name.size() + mark.size() <= k_max_folder_name)
        return std::string(file_name) + std::string(mark);
    const std::string hex = digest_or_abort(file_name);
    const std::string_view head = utf8::first_bytes(file_name, k_max_folder_name - mark.size() - 1 - hex.size());
    return std::string(head) + "@" + hex + std::string(mark);
}

}  // namespace ombri
