#include "cert/folder_paths.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cert/file_set.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "platform/file_systems.hpp"

namespace ombri::cert_folder {

namespace fs = std::filesystem;

BackendError write_error(const char* message)
{
    return BackendError(ErrorCode::CertWrite, message);
}

BackendError os_error(const char* message, const std::error_code& ec)
{
    return write_error(message).with_detail(ec.message());
}

fs::path temporary_name(const fs::path& target)
{
    fs::path temp = target;
    temp += ".tmp";
    return temp;
}

void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

fs::path marked(const fs::path& dir, std::string_view mark)
{
    fs::path out = dir;
    out += std::string(mark);
    return out;
}

fs::path set_aside_path(const fs::path& dir)
{
    return dir.parent_path() / set_aside_name(dir.filename().string());
}

bool exists_here(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

Expected<void, std::error_code> rename_dir(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec)
        return unexpected(ec);
    return {};
}

Expected<void, std::error_code> remove_tree(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
        return unexpected(ec);
    return {};
}

fs::path named_in(const fs::path& dir, std::string_view name)
{
    return dir / fs::u8path(name);
}

fs::path kept_name(const fs::path& target)
{
    fs::path kept = target;
    kept += std::string(k_kept_suffix);
    return kept;
}

fs::path journal_path(const fs::path& dir)
{
    return named_in(dir, k_journal_file);
}

bool is_set_file(std::string_view name)
{
    return std::find(std::begin(k_set_files), std::end(k_set_files), name) != std::end(k_set_files);
}

platform::FileAccess access_of(std::string_view name)
{
    return name == k_privkey_file || name == k_pfx_file ? platform::FileAccess::owner_only
                                                         : platform::FileAccess::default_access;
}

namespace {

// Whether `base` is `path` or one of its folders; both are real paths.
bool lies_within(const fs::path& path, const fs::path& base)
{
    auto inner = path.begin();
    for (auto outer = base.begin(); outer != base.end(); ++outer, ++inner) {
        if (outer->empty())
            continue;
        if (inner == path.end() || *inner != *outer)
            return false;
    }
    return true;
}

fs::path real_path_or_self(const fs::path& path)
{
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? path : real;
}

// Whether the real path `file` lies in the certificates directory outside the folder `dir`, or
// in another certificate's folder that a link under the certificates directory stands for: the
// renewal of one certificate must never write the files of another, whose row and cert.pfx would
// then no longer match what its folder holds.
bool in_other_folder(const fs::path& dir, const fs::path& file)
{
    const fs::path own = real_path_or_self(dir);
    const fs::path certs_dir = platform::HeldFolder::shown_path(dir).parent_path();
    if (lies_within(file, real_path_or_self(certs_dir)) && !lies_within(file, own))
        return true;
    std::error_code ec;
    for (fs::directory_iterator it(certs_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_symlink(type_ec) || !fs::is_directory(it->status(type_ec)))
            continue;
        const fs::path other = real_path_or_self(it->path());
        if (other != own && lies_within(file, other))
            return true;
    }
    return false;
}

// Whether one of the two real paths is the other or lies inside it.
bool overlap(const fs::path& a, const fs::path& b)
{
    return lies_within(a, b) || lies_within(b, a);
}

std::string folder_refusal(const fs::path& dir, const fs::path& real, const std::string& why)
{
    return fmt::format("{} → {}：{}。每个证书的文件只能在它自己的目录里；请把各个证书目录分别链接到不同的位置，"
                       "不要让两个证书目录指向同一处或彼此嵌套",
                       path_text(dir), path_text(real), why);
}

}  // namespace

namespace {

// check_own_folder of the folder whose links lead to `real`.
Expected<void, std::string> check_own_folder_at(const fs::path& dir, const fs::path& real)
{
    std::error_code ec;
    const fs::path certs_dir = dir.parent_path();
    const fs::path certs_real = real_path_or_self(certs_dir);
    // Two plain folders side by side never overlap: a plain folder need only be held against the
    // links, a link against every folder.
    const bool plain = real == certs_real / dir.filename();
    for (fs::directory_iterator it(certs_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        const bool link = it->is_symlink(type_ec);
        if (plain && !link)
            continue;
        const fs::path name = it->path().filename();
        if (name == dir.filename() || !cert_dir_named(certs_dir, name.string()))
            continue;
        // Only a link needs resolving: a plain folder's real path is its place here.
        fs::path other;
        if (link) {
            if (!fs::is_directory(it->status(type_ec)))
                continue;
            other = real_path_or_self(it->path());
        } else if (it->is_directory(type_ec)) {
            other = certs_real / name;
        } else {
            continue;
        }
        if (overlap(real, other))
            return unexpected(folder_refusal(
                dir, real, fmt::format("证书目录 {} 也在这里（同一目录、包含它或在它里面）", path_text(it->path()))));
    }
    // A folder that is a plain one of its own has that real path; any other among the
    // certificate folders, or above them, belongs to others too.
    if (!plain && overlap(real, certs_real))
        return unexpected(folder_refusal(dir, real, "该位置在证书存放目录里本证书目录以外，或包含整个证书存放目录"));
    return {};
}

}  // namespace

Expected<void, std::string> check_own_folder(const fs::path& dir)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec)))
        return {};
    return check_own_folder_at(dir, real_path_or_self(dir));
}

Expected<std::shared_ptr<const platform::HeldFolder>, HoldRefusal> hold_folder(const fs::path& dir, bool own)
{
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    if (ec)
        return unexpected(HoldRefusal{fmt::format("{}: {}", path_text(dir), ec.message())});
    auto checked = platform::HeldFolder::identify(real);
    if (!checked)
        return unexpected(HoldRefusal{fmt::format("{} → {}: {}", path_text(dir), path_text(real), checked.error().message())});
    if (own) {
        if (auto refused = check_own_folder_at(dir, real); !refused)
            return unexpected(HoldRefusal{std::move(refused).error()});
    }
    reach_cert_step(CertStep::folder_checked);
    auto held = platform::HeldFolder::open(real, dir, *checked);
    if (!held) {
        if (platform::HeldFolder::is_replaced(held.error()))
            return unexpected(HoldRefusal{fmt::format("{} → {}: {}", path_text(dir), path_text(real), held.error().message()), true});
        return unexpected(HoldRefusal{fmt::format("{} → {}: {}", path_text(dir), path_text(real), held.error().message())});
    }
    return std::move(*held);
}

std::string replaced_text(const fs::path& dir, std::string_view consequence)
{
    return fmt::format("{}：证书目录在检查之后被替换（例如换成了指向其他目录的链接），{}", path_text(dir), consequence);
}

std::string shown_text(const fs::path& path)
{
    return path_text(platform::HeldFolder::shown_path(path));
}

// Where the file of the set named `name` lives: in the folder, or, where the user made that name
// a symbolic link (to where a web server reads it), the file the link points at, so that the
// server reads the new file. Such a link is followed only when nobody but the program's own user
// could have made it or can change where it leads: the link, the file it names and that file's
// folder belong to that user, no one else may write in the folder, and the file is not another
// certificate's (nor anywhere else among the certificate folders). Anything else is refused with
// a text for the user, before any file is written.
Expected<fs::path, std::string> place_of(const fs::path& dir, std::string_view name)
{
    return followed_place(dir, named_in(dir, name));
}

Expected<fs::path, std::string> followed_place(const fs::path& dir, const fs::path& path)
{
    const auto link = platform::symbolic_link_target(path);
    if (!link)
        return path;
    const char* why = nullptr;
    switch (link->trust) {
    case platform::LinkTrust::own:
        if (!in_other_folder(dir, link->file))
            return link->file;
        why = "链接指向的文件在其他证书的目录中，或在证书存放目录里本证书目录以外的位置";
        break;
    case platform::LinkTrust::no_regular_file:
        why = "链接指向的不是一个已有的普通文件";
        break;
    case platform::LinkTrust::another_owner:
        why = "链接、它指向的文件或该文件所在的目录不属于运行本程序的用户";
        break;
    case platform::LinkTrust::others_may_write:
        why = "链接指向的文件所在的目录他人可写";
        break;
    }
    return unexpected(fmt::format(
        "{} → {}：{}。只有链接、它指向的文件和该文件所在的目录都属于运行本程序的用户且他人不能写入该目录时，"
        "续期和导入才会更新链接指向的文件；请不要链接单个证书文件，改为把整个证书目录链接到服务器读取的位置",
        shown_text(path), shown_text(link->named), why));
}

bool is_link(const fs::path& path)
{
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

Expected<void, std::string> move_link(const fs::path& from, const fs::path& to)
{
    if (!is_link(from))
        return unexpected(fmt::format("{}: 不是链接", shown_text(from)));
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec)
        return unexpected(fmt::format("{}: {}", shown_text(to), ec.message()));
    return {};
}

Expected<void, std::string> put_link_back(const fs::path& kept, const fs::path& name)
{
    struct stat first {};
    struct stat second {};
    if (::lstat(kept.c_str(), &first) != 0)
        return unexpected(fmt::format("{}: {}", shown_text(kept), std::error_code(errno, std::generic_category()).message()));
    // Only a link of the program's own user was ever moved aside; another's is none of the set.
    if (first.st_uid != ::geteuid())
        return unexpected(fmt::format("{}: 不属于运行本程序的用户的链接", shown_text(kept)));
    // A rename between two names of one link does nothing: the link never left its name.
    if (::lstat(name.c_str(), &second) == 0 && first.st_dev == second.st_dev && first.st_ino == second.st_ino)
        return remove_file(kept);
    return move_link(kept, name);
}

BackendError link_refused(const std::string& detail)
{
    return write_error("证书文件是无法安全更新的链接").with_detail(detail);
}

// Renames a file that the program made (a temporary or a kept copy). Whatever else came under
// that name meanwhile, such as a link planted in a folder that others can write, is never moved
// into a name of the set.
Expected<void, std::string> move_own_file(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(from, ec);
    if (ec)
        return unexpected(fmt::format("{}: {}", shown_text(from), ec.message()));
    if (!fs::is_regular_file(status))
        return unexpected(fmt::format("{}: 不是本程序写入的普通文件", shown_text(from)));
    fs::rename(from, to, ec);
    if (ec)
        return unexpected(fmt::format("{}: {}", shown_text(to), ec.message()));
    return {};
}

// A missing file is no error.
Expected<void, std::string> remove_file(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
    if (ec)
        return unexpected(fmt::format("{}: {}", shown_text(path), ec.message()));
    return {};
}

// The folder made for a set goes with it when nothing else came into it meanwhile.
void remove_created_dir(const fs::path& dir)
{
    // By its own name: a held folder's name in /proc is no entry of a folder. Only an empty
    // folder goes, never a link in its place.
    const fs::path shown = platform::HeldFolder::shown_path(dir);
    // A held folder goes only while its name still leads to it, never a folder of that name
    // where a link put in the place of the folders above it leads.
    if (shown != dir) {
        struct stat held {};
        struct stat named {};
        if (::stat(dir.c_str(), &held) != 0 || ::lstat(shown.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino)
            return;
    }
    if (::rmdir(shown.c_str()) == 0)
        (void)platform::sync_directory(shown.parent_path());
}

void remove_created_dir(const platform::HeldFolder& held, const fs::path& dir)
{
    const fs::path named = held.parent_path() / dir.filename();
    if (held.is_named(named) && ::rmdir(named.c_str()) == 0)
        (void)platform::sync_directory(held.parent_path());
}

// `to` made a second name for the file `from` where the file system allows it, else a flushed
// copy that has the mode, owner, group and access list of `from`; an earlier `to` goes first.
Expected<void, std::error_code> link_or_copy(const fs::path& from, const fs::path& to, platform::FileAccess access)
{
    std::error_code ec;
    fs::remove(to, ec);
    if (ec)
        return unexpected(ec);
    fs::create_hard_link(from, to, ec);
    if (!ec)
        return {};
    auto bytes = OMBRI_TRY(platform::read_whole_file(from));
    if (auto copied = platform::write_file_synced(to, bytes, access, from); !copied) {
        remove_quietly(to);
        return copied;
    }
    return {};
}

}  // namespace ombri::cert_folder
