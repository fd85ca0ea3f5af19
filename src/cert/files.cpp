#include "cert/files.hpp"

#include "cert/file_match.hpp"
#include "common/json.hpp"
#include "common/openssl_errors.hpp"
#include "common/openssl_owner.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "platform/file_systems.hpp"
#include "runtime/step_hook.hpp"
#include "storage/certificates.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>

namespace ombri {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_staging_suffix = "@staging";
// The name of a certificate folder set aside for its deletion (see set_cert_dir_aside).
constexpr std::string_view k_deleting_mark = "@deleting";

StepHook<CertStep> g_step_hook;
// The longest file name the common file systems take.
constexpr std::size_t k_max_folder_name = 255;

using BioPtr = OpenSslOwner<BIO, BIO_free>;
using KeyPtr = OpenSslOwner<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSslOwner<X509, X509_free>;
using Pkcs12Ptr = OpenSslOwner<PKCS12, PKCS12_free>;

struct X509StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

BackendError write_error(const char* message)
{
    return BackendError(ErrorCode::CertWrite, message);
}

BackendError os_error(const char* message, const std::error_code& ec)
{
    return write_error(message).with_detail(ec.message());
}

BackendError crypto_error(const char* message)
{
    return write_error(message).with_detail(drain_openssl_errors("unknown OpenSSL error"));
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

BioPtr memory_bio(std::string_view text)
{
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An encrypted key is refused instead of asking for a pass phrase on a terminal.
int no_pass_phrase(char*, int, int, void*)
{
    return -1;
}

Result<KeyPtr> parse_private_key(std::string_view pem)
{
    ERR_clear_error();
    BioPtr bio = memory_bio(pem);
    if (!bio)
        return unexpected(crypto_error("私钥解析失败"));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!key)
        return unexpected(crypto_error("私钥解析失败"));
    return key;
}

Result<std::vector<X509Ptr>> parse_chain(std::string_view pem)
{
    ERR_clear_error();
    std::vector<X509Ptr> chain;
    BioPtr bio = memory_bio(pem);
    if (!bio)
        return unexpected(crypto_error("证书链解析失败"));
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
        if (cert) {
            chain.push_back(std::move(cert));
            continue;
        }
        // Running out of blocks is how every chain ends; anything else is a broken block.
        const unsigned long last = ERR_peek_last_error();
        if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return chain;
        }
        return unexpected(crypto_error("证书链解析失败"));
    }
}

std::string readme_text(std::string_view domain, std::string_view password, PfxWritten pfx)
{
    std::vector<std::string> lines = {
        "SSL 证书说明",
        "================",
        "",
        "域名: " + std::string(domain),
        "",
        "文件清单:",
        "1. fullchain.pem  证书链（PEM 格式，nginx / Apache 用）",
        "2. privkey.pem    私钥（PEM 格式）",
    };
    if (pfx == PfxWritten::yes) {
        lines.push_back("  3. cert.pfx       IIS 格式证书（PKCS#12，密码: " + std::string(password) + "）");
        lines.push_back("");
        lines.push_back("IIS 导入方法:");
        lines.push_back("打开 IIS 管理器 → 服务器证书 → 导入 → 选择 cert.pfx →");
        lines.push_back("输入密码 " + std::string(password) + " → 确定，然后在站点绑定中选择该证书。");
    } else {
        lines.push_back("  3. cert.pfx       本机未能生成（不影响 PEM 证书使用）");
    }
    lines.push_back("");
    lines.push_back("注意: 证书每 90 天自动续期，续期后会同步更新上述文件；");
    lines.push_back("在 IIS 中更新证书时请重新导入 cert.pfx。");

    std::string text = "\xEF\xBB\xBF";
    for (const auto& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// Writes `bytes`, flushed, to the target's temporary name, made afresh; the file takes the
// target's mode, owner, group and access list when there is one. None is left behind on failure.
Result<fs::path> write_temporary(const fs::path& target, std::string_view bytes, platform::FileAccess access,
                                 const char* write_failed)
{
    const fs::path temp = temporary_name(target);
    if (auto written = platform::write_file_synced(temp, bytes, access, target); !written) {
        remove_quietly(temp);
        return unexpected(os_error(write_failed, written.error()));
    }
    return temp;
}

}  // namespace

AcmeDirectory acme_directory_of(std::string_view text)
{
    return text == "production" ? AcmeDirectory::production : AcmeDirectory::staging;
}

Result<fs::path> cert_dir_named(const fs::path& certs_dir, std::string_view folder_name)
{
    auto refused = [&] {
        return unexpected(write_error("证书目录名无效").with_detail(utf8::to_lossy(folder_name)));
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

Result<fs::path> write_pem_file(const fs::path& target, std::string_view text, platform::FileAccess access)
{
    const fs::path dir = target.parent_path();
    if (dir.empty())
        return unexpected(write_error("证书路径无效"));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return unexpected(os_error("无法创建证书目录", ec));
    return write_temporary(target, text, access, "无法写入证书文件");
}

Result<std::string> build_cert_pfx(std::string_view chain_pem, std::string_view key_pem, std::string_view password)
{
    auto key = parse_private_key(key_pem);
    if (!key)
        return unexpected(std::move(key).error());
    auto chain = parse_chain(chain_pem);
    if (!chain)
        return unexpected(std::move(chain).error());
    if (chain->empty())
        return unexpected(write_error("证书链为空"));

    ERR_clear_error();
    X509StackPtr ca;
    if (chain->size() > 1) {
        ca.reset(sk_X509_new_null());
        if (!ca)
            return unexpected(crypto_error("无法构建证书链"));
        for (std::size_t i = 1; i < chain->size(); ++i) {
            X509* cert = (*chain)[i].get();
            if (X509_up_ref(cert) != 1)
                return unexpected(crypto_error("无法构建证书链"));
            if (sk_X509_push(ca.get(), cert) <= 0) {
                X509_free(cert);
                return unexpected(crypto_error("无法构建证书链"));
            }
        }
    }

    // The algorithms are the library's defaults (nid 0); the iteration counts are given because
    // PKCS12_create would otherwise compute the MAC with a single iteration.
    std::string pass(password);
    const std::string friendly_name(k_pfx_friendly_name);
    Pkcs12Ptr p12(PKCS12_create(pass.c_str(), friendly_name.c_str(), key->get(), chain->front().get(),
                                ca.get(), 0, 0, PKCS12_DEFAULT_ITER, PKCS12_DEFAULT_ITER, 0));
    OPENSSL_cleanse(pass.data(), pass.size());
    if (!p12)
        return unexpected(crypto_error("PFX 生成失败"));

    const int length = i2d_PKCS12(p12.get(), nullptr);
    if (length <= 0)
        return unexpected(crypto_error("PFX 序列化失败"));
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_PKCS12(p12.get(), &out) != length)
        return unexpected(crypto_error("PFX 序列化失败"));

    return der;
}

Expected<std::string, std::string> read_pfx_thumbprint(const fs::path& pfx_path, std::string_view password)
{
    auto bytes = platform::read_whole_file(pfx_path);
    if (!bytes)
        return unexpected("无法读取 cert.pfx：" + bytes.error().message());

    ERR_clear_error();
    const auto* in = reinterpret_cast<const unsigned char*>(bytes->data());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &in, static_cast<long>(bytes->size())));
    if (!p12)
        return unexpected("cert.pfx 解析失败：" + drain_openssl_errors("not a PKCS#12 structure"));

    std::string pass(password);
    EVP_PKEY* raw_key = nullptr;
    X509* raw_cert = nullptr;
    const int parsed = PKCS12_parse(p12.get(), pass.c_str(), &raw_key, &raw_cert, nullptr);
    OPENSSL_cleanse(pass.data(), pass.size());
    KeyPtr key(raw_key);
    X509Ptr cert(raw_cert);
    if (parsed != 1)
        return unexpected("cert.pfx 密码错误或文件已损坏：" + drain_openssl_errors("PKCS12_parse failed"));
    if (!cert)
        return unexpected(std::string("cert.pfx 中未包含证书"));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert.get(), EVP_sha1(), digest, &length) != 1)
        return unexpected("计算证书指纹失败：" + drain_openssl_errors("X509_digest failed"));
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string thumbprint;
    for (unsigned int i = 0; i < length; ++i) {
        thumbprint += k_hex[digest[i] >> 4];
        thumbprint += k_hex[digest[i] & 0x0F];
    }
    return thumbprint;
}

namespace {

// The files of a set in the order they are put in place. The chain goes first: the moment
// between it and the key is the one a kill can leave half done, and recovery knows it.
constexpr std::string_view k_set_files[] = {k_fullchain_file, k_privkey_file, k_pfx_file, k_readme_file};
// The journal of a set being put in place, and the suffix of an earlier file kept meanwhile.
// Both end in ".tmp", which a backup never carries.
constexpr std::string_view k_journal_file = "cert-update.journal.tmp";
constexpr std::string_view k_kept_suffix = ".old.tmp";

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

std::string path_text(const fs::path& path)
{
    return utf8::to_lossy(path.native());
}

// Where the file of the set named `name` lives: in the folder, or, where the user made that name
// a symbolic link (to where a web server reads it), the file the link points at, so that the
// server reads the new file. Such a link is followed only when nobody but the program's own user
// could have made it or can change where it leads: the link, the file it names and that file's
// folder belong to that user, and no one else may write in the folder. Anything else is refused
// with a text for the user, before any file is written.
Expected<fs::path, std::string> place_of(const fs::path& dir, std::string_view name)
{
    const fs::path path = named_in(dir, name);
    const auto link = platform::symbolic_link_target(path);
    if (!link)
        return path;
    const char* why = nullptr;
    switch (link->trust) {
    case platform::LinkTrust::own:
        return link->file;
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
        "续期才会更新链接指向的文件；请不要链接单个证书文件，改为把整个证书目录链接到服务器读取的位置",
        path_text(path), path_text(link->named), why));
}

BackendError link_refused(const std::string& detail)
{
    return write_error("证书文件是无法安全更新的链接").with_detail(detail);
}

// The folders that the places of a set lie in, the certificate folder first.
std::vector<fs::path> folders_of_set(const fs::path& dir)
{
    std::vector<fs::path> folders{dir};
    for (std::string_view name : k_set_files) {
        auto place = place_of(dir, name);
        if (place && std::find(folders.begin(), folders.end(), place->parent_path()) == folders.end())
            folders.push_back(place->parent_path());
    }
    return folders;
}

Expected<void, std::error_code> sync_set_folders(const fs::path& dir)
{
    for (const fs::path& folder : folders_of_set(dir)) {
        if (auto flushed = platform::sync_directory(folder); !flushed)
            return flushed;
    }
    return {};
}

// What the journal says about one file of the set: whether a new file goes in (else the earlier
// one goes away: a cert.pfx that no longer matches the leaf) and whether there was an earlier one.
struct JournalFile {
    std::string name;
    bool replaced = true;
    bool had_old = false;
};

struct Journal {
    std::string expires_at;
    bool created_dir = false;
    std::vector<JournalFile> files;
};

// Renames a file that the program made (a temporary or a kept copy). Whatever else came under
// that name meanwhile, such as a link planted in a folder that others can write, is never moved
// into a name of the set.
Expected<void, std::string> move_own_file(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(from, ec);
    if (ec)
        return unexpected(fmt::format("{}: {}", path_text(from), ec.message()));
    if (!fs::is_regular_file(status))
        return unexpected(fmt::format("{}: 不是本程序写入的普通文件", path_text(from)));
    fs::rename(from, to, ec);
    if (ec)
        return unexpected(fmt::format("{}: {}", path_text(to), ec.message()));
    return {};
}

// A missing file is no error.
Expected<void, std::string> remove_file(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
    if (ec)
        return unexpected(fmt::format("{}: {}", path_text(path), ec.message()));
    return {};
}

Expected<void, std::error_code> write_journal(const fs::path& dir, const Journal& journal)
{
    json::Json files = json::Json::array();
    for (const auto& file : journal.files)
        files.push_back({{"name", file.name}, {"replaced", file.replaced}, {"had_old", file.had_old}});
    const json::Json value = {
        {"expires_at", journal.expires_at}, {"created_dir", journal.created_dir}, {"files", std::move(files)}};
    return platform::write_file_synced(journal_path(dir), json::dump(value), platform::FileAccess::owner_only);
}

bool has_kept_copy(const fs::path& dir)
{
    for (std::string_view name : k_set_files) {
        auto place = place_of(dir, name);
        if (place && exists_here(kept_name(*place)))
            return true;
    }
    return false;
}

// What to tell the user of a journal that cannot be read: it stays, and so does every earlier
// file kept beside it, until someone has looked.
std::string unreadable_journal(const fs::path& dir, std::string_view why)
{
    return fmt::format("{}：{}。该目录里以 .old.tmp 结尾的文件是这次更新前的证书文件，均已保留；请核对目录中的证书文件，"
                       "需要时把 .old.tmp 文件改回原名，然后删除此日志文件",
                       path_text(journal_path(dir)), why);
}

// None when the journal is not whole: a kill while it was written, before any earlier file was
// kept, so nothing of the set was moved. A journal that cannot be read, or that is whole (or
// has kept files beside it) but says something this release does not know, is an error whose
// text tells the user what to do.
Expected<std::optional<Journal>, std::string> read_journal(const fs::path& dir)
{
    // A directory or a link under that name is none of the program's: never read through.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(journal_path(dir), ec);
    if (ec)
        return unexpected(unreadable_journal(dir, "无法读取（" + ec.message() + "）"));
    if (!fs::is_regular_file(status))
        return unexpected(unreadable_journal(dir, "不是本程序写入的普通文件"));
    auto text = platform::read_whole_file(journal_path(dir));
    if (!text)
        return unexpected(unreadable_journal(dir, "无法读取（" + text.error().message() + "）"));
    auto value = json::parse(*text);
    if (!value) {
        if (!has_kept_copy(dir))
            return std::optional<Journal>();
        return unexpected(unreadable_journal(dir, "内容不完整"));
    }
    auto unknown = [&] { return unexpected(unreadable_journal(dir, "内容无法识别")); };
    const json::Json& v = *value;
    if (!v.is_object() || !v.contains("expires_at") || !v["expires_at"].is_string() || !v.contains("created_dir") ||
        !v["created_dir"].is_boolean() || !v.contains("files") || !v["files"].is_array())
        return unknown();
    Journal journal;
    journal.expires_at = v["expires_at"].get<std::string>();
    journal.created_dir = v["created_dir"].get<bool>();
    for (const auto& file : v["files"]) {
        if (!file.is_object() || !file.contains("name") || !file["name"].is_string() || !file.contains("replaced") ||
            !file["replaced"].is_boolean() || !file.contains("had_old") || !file["had_old"].is_boolean())
            return unknown();
        JournalFile entry{file["name"].get<std::string>(), file["replaced"].get<bool>(), file["had_old"].get<bool>()};
        // Only the names of the set are ever touched, whatever the file says.
        if (!is_set_file(entry.name))
            return unknown();
        journal.files.push_back(std::move(entry));
    }
    return std::optional<Journal>(std::move(journal));
}

// The folder made for a set goes with it when nothing else came into it meanwhile.
void remove_created_dir(const fs::path& dir)
{
    if (::rmdir(dir.c_str()) == 0)
        (void)platform::sync_directory(dir.parent_path());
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
    auto bytes = platform::read_whole_file(from);
    if (!bytes)
        return unexpected(bytes.error());
    if (auto copied = platform::write_file_synced(to, *bytes, access, from); !copied) {
        remove_quietly(to);
        return copied;
    }
    return {};
}

// The earlier file, kept under its kept name until the row decides.
Expected<void, std::error_code> keep_earlier(const fs::path& target)
{
    return link_or_copy(target, kept_name(target), platform::FileAccess::owner_only);
}

// The places of the journal's files, in its order; the first link that may not be followed is
// the error.
Expected<std::vector<fs::path>, std::string> places_of(const fs::path& dir, const Journal& journal)
{
    std::vector<fs::path> places;
    for (const auto& file : journal.files) {
        auto place = place_of(dir, file.name);
        if (!place)
            return unexpected(std::move(place).error());
        places.push_back(std::move(*place));
    }
    return places;
}

std::string flush_failed(const fs::path& dir, const std::error_code& ec)
{
    return fmt::format("{}: {}", path_text(dir), ec.message());
}

// Puts back what the journal's set replaced. A file whose temporary is still there was never
// replaced; one whose kept copy is still there goes back; a new one without an earlier goes.
Expected<void, std::string> undo_set(const fs::path& dir, const Journal& journal)
{
    auto places = places_of(dir, journal);
    if (!places)
        return unexpected(std::move(places).error());
    for (std::size_t i = journal.files.size(); i-- > 0;) {
        const JournalFile& file = journal.files[i];
        const fs::path& target = (*places)[i];
        const fs::path temp = temporary_name(target);
        const fs::path kept = kept_name(target);
        Expected<void, std::string> done;
        if (file.replaced && exists_here(temp)) {
            done = remove_file(temp);
            if (done)
                done = remove_file(kept);
        } else if (exists_here(kept)) {
            // A rename between two names of one file does nothing: such a file was never replaced.
            std::error_code same_ec;
            done = fs::equivalent(kept, target, same_ec) ? remove_file(kept) : move_own_file(kept, target);
        } else if (file.replaced && !file.had_old) {
            done = remove_file(target);
        }
        if (!done)
            return done;
    }
    if (auto flushed = sync_set_folders(dir); !flushed)
        return unexpected(flush_failed(dir, flushed.error()));
    if (auto removed = remove_file(journal_path(dir)); !removed)
        return removed;
    if (journal.created_dir)
        remove_created_dir(dir);
    return {};
}

// Finishes the journal's set once its row is stored: every new file in place, every earlier one
// gone. A kept file that cannot be removed holds nothing the row needs; the next start's sweep
// takes it.
Expected<void, std::string> finish_set(const fs::path& dir, const Journal& journal)
{
    auto places = places_of(dir, journal);
    if (!places)
        return unexpected(std::move(places).error());
    for (std::size_t i = 0; i < journal.files.size(); ++i) {
        const JournalFile& file = journal.files[i];
        const fs::path& target = (*places)[i];
        const fs::path temp = temporary_name(target);
        if (file.replaced && exists_here(temp)) {
            if (auto moved = move_own_file(temp, target); !moved)
                return moved;
        } else if (!file.replaced && exists_here(target)) {
            if (auto removed = remove_file(target); !removed)
                return removed;
        }
    }
    if (auto flushed = sync_set_folders(dir); !flushed)
        return unexpected(flush_failed(dir, flushed.error()));
    for (const fs::path& target : *places) {
        if (auto removed = remove_file(kept_name(target)); !removed)
            log_warn("cannot remove the earlier file {}", removed.error());
    }
    return remove_file(journal_path(dir));
}

// The message of a file of the set that cannot be moved into place.
const char* move_failed_message(std::string_view name)
{
    if (name == k_privkey_file)
        return "无法保存私钥文件";
    if (name == k_pfx_file)
        return "无法保存 PFX 文件";
    if (name == k_readme_file)
        return "无法保存说明文件";
    return "无法保存证书文件";
}

Journal plan_of(const StagedCertFiles& staged, const std::vector<fs::path>& places)
{
    Journal journal{staged.expires_at, staged.created_dir, {}};
    for (std::size_t i = 0; i < std::size(k_set_files); ++i) {
        const std::string_view name = k_set_files[i];
        const bool replaced = (name != k_pfx_file || staged.pfx) && (name != k_readme_file || staged.readme);
        const bool had_old = exists_here(places[i]);
        // Without a new readme the earlier one stays; without a new cert.pfx the earlier one,
        // which holds the earlier leaf, goes.
        if (!replaced && (name != k_pfx_file || !had_old))
            continue;
        journal.files.push_back({std::string(name), replaced, had_old});
    }
    return journal;
}

void log_undo_failure(const fs::path& dir, const std::string& cause)
{
    log_error("cannot put back the earlier certificate files in {}: {}; the next start or reader finishes it",
              dir.string(), cause);
}

// The staged temporary of the set file `name`, beside where that file lives.
Result<fs::path> write_staged(const fs::path& dir, std::string_view name, std::string_view bytes,
                              platform::FileAccess access, const char* write_failed)
{
    auto place = place_of(dir, name);
    if (!place)
        return unexpected(link_refused(place.error()));
    return write_temporary(*place, bytes, access, write_failed);
}

}  // namespace

Result<StagedCertFiles> stage_cert_files(const fs::path& certs_dir, std::string_view domain, AcmeDirectory directory,
                                         std::string_view chain_pem, std::string_view key_pem,
                                         std::string_view expires_at)
{
    auto dir = cert_dir_for_domain(certs_dir, domain, directory);
    if (!dir)
        return unexpected(std::move(dir).error());
    StagedCertFiles staged{*dir, {*dir / k_fullchain_file, *dir / k_privkey_file}, std::string(expires_at),
                           !exists_here(*dir)};
    // A link that cannot be followed fails the change before anything is written.
    for (std::string_view name : k_set_files) {
        if (auto place = place_of(staged.dir, name); !place)
            return unexpected(link_refused(place.error()));
    }
    if (staged.created_dir) {
        std::error_code ec;
        fs::create_directories(staged.dir, ec);
        if (ec)
            return unexpected(os_error("无法创建证书目录", ec));
        (void)platform::sync_directory(certs_dir);
    }
    if (auto chain = write_staged(staged.dir, k_fullchain_file, chain_pem, platform::FileAccess::default_access,
                                  "无法写入证书文件");
        !chain) {
        drop_staged_cert_files(staged);
        return unexpected(std::move(chain).error());
    }
    if (auto key = write_staged(staged.dir, k_privkey_file, key_pem, platform::FileAccess::owner_only,
                                "无法写入证书文件");
        !key) {
        drop_staged_cert_files(staged);
        return unexpected(std::move(key).error());
    }
    return staged;
}

Result<void> stage_cert_pfx(StagedCertFiles& staged, std::string_view pfx_der)
{
    if (auto written =
            write_staged(staged.dir, k_pfx_file, pfx_der, platform::FileAccess::owner_only, "无法写入 PFX 文件");
        !written)
        return unexpected(std::move(written).error());
    staged.pfx = true;
    return {};
}

Result<void> stage_cert_readme(StagedCertFiles& staged, std::string_view domain, std::string_view password,
                               PfxWritten pfx)
{
    if (auto written = write_staged(staged.dir, k_readme_file, readme_text(domain, password, pfx),
                                    platform::FileAccess::default_access, "无法写入说明文件");
        !written)
        return unexpected(std::move(written).error());
    staged.readme = true;
    return {};
}

void drop_staged_cert_files(const StagedCertFiles& staged)
{
    for (std::string_view name : k_set_files) {
        auto place = place_of(staged.dir, name);
        if (!place)
            continue;
        if (auto removed = remove_file(temporary_name(*place)); !removed)
            log_warn("cannot remove the staged file {}", removed.error());
    }
    if (staged.created_dir)
        remove_created_dir(staged.dir);
}

Result<void> put_staged_cert_files_in_place(const StagedCertFiles& staged)
{
    // A journal already there is an unfinished change that the caller has not settled; writing
    // over it would lose the earlier files it keeps.
    if (exists_here(journal_path(staged.dir)))
        return unexpected(write_error("证书文件的上次更新尚未完成").with_detail(path_text(journal_path(staged.dir))));
    std::vector<fs::path> places;
    for (std::string_view name : k_set_files) {
        auto place = place_of(staged.dir, name);
        if (!place)
            return unexpected(link_refused(place.error()));
        places.push_back(std::move(*place));
    }
    const Journal journal = plan_of(staged, places);
    auto place_named = [&](std::string_view name) {
        return places[static_cast<std::size_t>(std::find(std::begin(k_set_files), std::end(k_set_files), name) -
                                               std::begin(k_set_files))];
    };
    auto not_begun = [&](const char* message, const std::error_code& ec) {
        for (const auto& file : journal.files)
            remove_quietly(kept_name(place_named(file.name)));
        remove_quietly(journal_path(staged.dir));
        return unexpected(os_error(message, ec));
    };
    // Without a journal any kept name is a leftover of an earlier finish; cleared first, a kept
    // copy found beside a journal cut off while written can only be this change's.
    for (const fs::path& place : places)
        remove_quietly(kept_name(place));
    if (auto written = write_journal(staged.dir, journal); !written)
        return not_begun("无法保存证书文件", written.error());
    for (const auto& file : journal.files) {
        if (!file.replaced || !file.had_old)
            continue;
        if (auto kept = keep_earlier(place_named(file.name)); !kept)
            return not_begun(move_failed_message(file.name), kept.error());
    }
    if (auto flushed = sync_set_folders(staged.dir); !flushed)
        return not_begun("无法保存证书文件", flushed.error());
    reach_cert_step(CertStep::journaled);

    auto failed = [&](const char* message, const std::string& cause) {
        if (auto undone = undo_set(staged.dir, journal); !undone)
            log_undo_failure(staged.dir, undone.error());
        return unexpected(write_error(message).with_detail(cause));
    };
    bool first = true;
    for (const auto& file : journal.files) {
        const fs::path& target = place_named(file.name);
        auto moved = file.replaced ? move_own_file(temporary_name(target), target)
                                   : move_own_file(target, kept_name(target));
        if (!moved)
            return failed(move_failed_message(file.name), moved.error());
        if (std::exchange(first, false))
            reach_cert_step(CertStep::half_swapped);
    }
    // The row is written only once the new names are on the disk, so that a power cut cannot
    // leave a row newer than its files.
    if (auto flushed = sync_set_folders(staged.dir); !flushed)
        return failed("无法保存证书文件", flushed.error().message());
    reach_cert_step(CertStep::swapped);
    return {};
}

void finish_cert_files(const StagedCertFiles& staged)
{
    auto journal = read_journal(staged.dir);
    Expected<void, std::string> done;
    if (!journal)
        done = unexpected(journal.error());
    else if (*journal)
        done = finish_set(staged.dir, **journal);
    if (!done)
        log_error("cannot finish the certificate files in {}: {}; the next start or reader finishes it",
                  staged.dir.string(), done.error());
}

void undo_cert_files(const StagedCertFiles& staged)
{
    auto journal = read_journal(staged.dir);
    Expected<void, std::string> done;
    if (!journal)
        done = unexpected(journal.error());
    else if (*journal)
        done = undo_set(staged.dir, **journal);
    if (!done)
        log_undo_failure(staged.dir, done.error());
}

Result<std::optional<fs::path>> set_cert_dir_aside(const fs::path& certs_dir, std::string_view domain,
                                                   AcmeDirectory directory)
{
    auto dir = cert_dir_for_domain(certs_dir, domain, directory);
    if (!dir)
        return unexpected(std::move(dir).error());
    if (!exists_here(*dir))
        return std::optional<fs::path>();
    // Setting a link aside would remove only the link and leave the key where it points; such a
    // folder loses its files in place instead.
    std::error_code link_ec;
    if (fs::is_symlink(*dir, link_ec))
        return unexpected(write_error("无法删除证书目录").with_detail("证书目录是指向其他位置的链接"));
    const fs::path aside = marked(*dir, k_deleting_mark);
    // One left by an earlier delete whose removal failed holds no row's files.
    if (auto cleared = remove_tree(aside); !cleared)
        return unexpected(os_error("无法删除证书目录", cleared.error()));
    if (auto moved = rename_dir(*dir, aside); !moved)
        return unexpected(os_error("无法删除证书目录", moved.error()));
    return std::optional<fs::path>(aside);
}

Result<void> restore_cert_dir_set_aside(const fs::path& set_aside)
{
    std::string name = set_aside.filename().string();
    if (!name.ends_with(k_deleting_mark))
        return unexpected(write_error("证书目录名无效").with_detail(utf8::to_lossy(name)));
    name.resize(name.size() - k_deleting_mark.size());
    if (auto moved = rename_dir(set_aside, set_aside.parent_path() / name); !moved)
        return unexpected(os_error("无法保存证书文件", moved.error()));
    return {};
}

Result<void> remove_cert_dir_set_aside(const fs::path& set_aside)
{
    if (auto removed = remove_tree(set_aside); !removed)
        return unexpected(os_error("无法删除证书目录", removed.error()));
    return {};
}

Result<void> remove_own_cert_files(const fs::path& cert_dir)
{
    // The key and the container that holds it go first: a failure later leaves no key behind.
    for (std::string_view name : {k_privkey_file, k_pfx_file, k_fullchain_file, k_readme_file}) {
        const fs::path file = cert_dir / fs::u8path(name);
        for (const fs::path& path : {file, temporary_name(file), kept_name(file)}) {
            std::error_code ec;
            fs::remove(path, ec);
            if (ec)
                return unexpected(write_error("无法删除证书文件")
                                      .with_detail(fmt::format("{}: {}", utf8::to_lossy(path.native()), ec.message())));
        }
    }
    // A journal of an unfinished change names files that are gone now.
    std::error_code journal_ec;
    fs::remove(journal_path(cert_dir), journal_ec);
    if (journal_ec)
        return unexpected(write_error("无法删除证书文件")
                              .with_detail(fmt::format("{}: {}", utf8::to_lossy(journal_path(cert_dir).native()),
                                                       journal_ec.message())));
    // The removals are flushed before the caller deletes the row, so that a power cut cannot
    // bring the key back without it.
    if (auto synced = platform::sync_file_system(cert_dir); !synced)
        return unexpected(os_error("无法删除证书文件", synced.error()));
    return {};
}

namespace {

bool same_instant(const std::string& a, const std::string& b)
{
    auto left = parse_rfc3339(a);
    auto right = parse_rfc3339(b);
    return left && right &&
           std::chrono::time_point_cast<std::chrono::seconds>(*left) ==
               std::chrono::time_point_cast<std::chrono::seconds>(*right);
}

// The expiries of the rows that own each certificate folder, by folder name.
using FolderOwners = std::map<std::string, std::vector<std::string>>;

DbResult<FolderOwners> folder_owners(Database& db, const fs::path& certs_dir)
{
    auto rows = list_certificate_records(db);
    if (!rows)
        return unexpected(std::move(rows).error());
    FolderOwners owners;
    for (const auto& row : *rows) {
        if (auto dir = cert_dir_for_domain(certs_dir, row.domain, acme_directory_of(row.directory)))
            owners[dir->filename().string()].push_back(row.expires_at);
    }
    return owners;
}

// The error of one step, with the folder it happened in.
struct RecoveryFailure {
    RecoveryFailure(std::string what, const std::error_code& ec) : what(std::move(what)), cause(ec.message()) {}
    RecoveryFailure(std::string what, std::string cause) : what(std::move(what)), cause(std::move(cause)) {}
    std::string what;
    std::string cause;
};

// Earlier releases staged a new set as a whole folder "<folder>@staged" beside the certificate's,
// committed the row, then swapped the folders by way of "<folder>@replaced". A kill of such a
// release leaves those names; the first start after the upgrade settles them by the rule of a
// journal, so that the folder ends with the set its row describes.
constexpr std::string_view k_earlier_staged_mark = "@staged";
constexpr std::string_view k_earlier_replaced_mark = "@replaced";

bool has_earlier_layout_swap(const fs::path& dir)
{
    return exists_here(marked(dir, k_earlier_staged_mark)) || exists_here(marked(dir, k_earlier_replaced_mark));
}

// The expiry among `expiries` at which the leaf of the chain file ends, to the second.
std::optional<std::string> expiry_of_leaf(const fs::path& chain_file, const std::vector<std::string>& expiries)
{
    auto bytes = platform::read_whole_file(chain_file);
    if (!bytes)
        return std::nullopt;
    const auto end = leaf_not_after(*bytes);
    if (!end)
        return std::nullopt;
    for (const auto& text : expiries) {
        auto stored = parse_rfc3339(text);
        if (stored && std::chrono::system_clock::to_time_t(*stored) == *end)
            return text;
    }
    return std::nullopt;
}

platform::FileAccess access_of(std::string_view name)
{
    return name == k_privkey_file || name == k_pfx_file ? platform::FileAccess::owner_only
                                                         : platform::FileAccess::default_access;
}

// The files of a staged folder whose row was committed go into the folder the way a new set
// does: under their temporary names (second names, so that the staged folder stays whole until
// the set is in place and a kill meanwhile decides the same again), then put in place under a
// journal that carries the row's expiry.
Expected<void, RecoveryFailure> put_earlier_staged_set_in_place(const fs::path& staged_dir, const fs::path& dir,
                                                                const std::string& expiry)
{
    StagedCertFiles set{dir, {dir / k_fullchain_file, dir / k_privkey_file}, expiry, !exists_here(dir)};
    std::error_code ec;
    if (set.created_dir && !fs::create_directories(dir, ec) && ec)
        return unexpected(RecoveryFailure{"create the certificate folder", ec});
    for (std::string_view name : k_set_files) {
        const fs::path from = named_in(staged_dir, name);
        if (!exists_here(from))
            continue;
        auto place = place_of(dir, name);
        if (!place)
            return unexpected(RecoveryFailure{"stage the files of the earlier layout", place.error()});
        if (auto linked = link_or_copy(from, temporary_name(*place), access_of(name)); !linked)
            return unexpected(RecoveryFailure{"stage the files of the earlier layout", linked.error()});
        set.pfx = set.pfx || name == k_pfx_file;
        set.readme = set.readme || name == k_readme_file;
    }
    if (auto placed = put_staged_cert_files_in_place(set); !placed)
        return unexpected(RecoveryFailure{"put in place the files of the earlier layout",
                                          placed.error().detail().value_or(placed.error().message())});
    finish_cert_files(set);
    return {};
}

Expected<void, RecoveryFailure> recover_earlier_layout_swap(const fs::path& dir,
                                                            const std::vector<std::string>* owner_expiries)
{
    const fs::path staged = marked(dir, k_earlier_staged_mark);
    const fs::path replaced = marked(dir, k_earlier_replaced_mark);
    if (exists_here(replaced)) {
        Expected<void, std::error_code> done;
        if (exists_here(staged) && exists_here(dir)) {
            // Left by an earlier swap whose clean-up failed: a set older than both.
            done = remove_tree(replaced);
        } else {
            // A swap cut off after the old folder was renamed: the folder that took its name is the
            // staged set again, and the old folder gets its name back, with the user's files in it.
            if (exists_here(dir))
                done = rename_dir(dir, staged);
            if (done)
                done = rename_dir(replaced, dir);
        }
        if (done)
            done = platform::sync_directory(dir.parent_path());
        if (!done)
            return unexpected(RecoveryFailure{"give back the folder of the earlier layout", done.error()});
    }
    if (!exists_here(staged))
        return {};
    std::optional<std::string> expiry;
    if (owner_expiries && exists_here(named_in(staged, k_privkey_file)))
        expiry = expiry_of_leaf(named_in(staged, k_fullchain_file), *owner_expiries);
    if (expiry) {
        if (auto placed = put_earlier_staged_set_in_place(staged, dir, *expiry); !placed)
            return placed;
    }
    if (auto removed = remove_tree(staged); !removed)
        return unexpected(RecoveryFailure{"remove the staged folder of the earlier layout", removed.error()});
    if (expiry)
        log_warn("startup: put in place the new files of the earlier layout whose row was stored in {}", dir.string());
    else
        log_warn("startup: dropped the new files of the earlier layout whose row was not stored in {}", dir.string());
    return {};
}

// At start-up every leftover is dealt with; before files are read only what keeps a row from
// its files, since a delete removes the folder it set aside after it has let go of the lock.
enum class Moment { startup, before_reading };

bool has_pending_change(const fs::path& dir, Moment moment)
{
    if (exists_here(journal_path(dir)) || has_earlier_layout_swap(dir))
        return true;
    return exists_here(marked(dir, k_deleting_mark)) && (moment == Moment::startup || !exists_here(dir));
}

Expected<void, RecoveryFailure> recover_journal(const fs::path& dir, const std::vector<std::string>* owner_expiries)
{
    auto journal = read_journal(dir);
    if (!journal)
        return unexpected(RecoveryFailure{"read the journal of the certificate files", journal.error()});
    if (!*journal) {
        // Cut off while the journal itself was written: nothing of the set was moved yet.
        for (std::string_view name : k_set_files) {
            auto place = place_of(dir, name);
            if (!place)
                return unexpected(RecoveryFailure{"drop the staged files of a change never begun", place.error()});
            if (auto removed = remove_file(temporary_name(*place)); !removed)
                return unexpected(RecoveryFailure{"drop the staged files of a change never begun", removed.error()});
        }
        if (auto removed = remove_file(journal_path(dir)); !removed)
            return unexpected(RecoveryFailure{"drop the staged files of a change never begun", removed.error()});
        log_warn("startup: dropped the staged files of a change never begun in {}", dir.string());
        return {};
    }
    bool committed = false;
    if (owner_expiries) {
        for (const auto& expiry : *owner_expiries)
            committed = committed || same_instant(expiry, (*journal)->expires_at);
    }
    if (committed) {
        if (auto done = finish_set(dir, **journal); !done)
            return unexpected(RecoveryFailure{"put in place the new files whose row was stored", done.error()});
        log_warn("startup: put in place the new files whose row was stored in {}", dir.string());
    } else {
        if (auto done = undo_set(dir, **journal); !done)
            return unexpected(RecoveryFailure{"put back the files whose new row was not stored", done.error()});
        log_warn("startup: put back the files whose new row was not stored in {}", dir.string());
    }
    return {};
}

// Finishes or undoes what a kill left of the changes of one folder.
Expected<void, RecoveryFailure> recover_folder(const fs::path& dir, const std::vector<std::string>* owner_expiries,
                                               Moment moment)
{
    const fs::path deleting = marked(dir, k_deleting_mark);
    if (has_pending_change(dir, moment) && exists_here(deleting)) {
        if (owner_expiries && !exists_here(dir)) {
            if (auto done = rename_dir(deleting, dir); !done)
                return unexpected(RecoveryFailure{"give back the files of a certificate whose deletion was cut off",
                                                  done.error()});
            log_warn("startup: gave back the files of a certificate whose deletion was cut off in {}", dir.string());
        } else if (moment == Moment::startup) {
            if (auto done = remove_tree(deleting); !done)
                return unexpected(RecoveryFailure{"remove the files of a deleted certificate", done.error()});
            log_warn("startup: removed the files of a deleted certificate in {}", dir.string());
        }
    }
    if (exists_here(journal_path(dir))) {
        if (auto done = recover_journal(dir, owner_expiries); !done)
            return done;
    }
    if (has_earlier_layout_swap(dir))
        return recover_earlier_layout_swap(dir, owner_expiries);
    return {};
}

BackendError not_settled(const fs::path& dir, std::string_view cause)
{
    return write_error("证书文件的上次更新尚未完成")
        .with_detail(utf8::to_lossy(dir.filename().native()) + ": " + std::string(cause));
}

Result<void> settle_folders(Database& db, const fs::path& certs_dir, const std::vector<fs::path>& dirs,
                            Moment moment)
{
    std::vector<fs::path> pending;
    for (const auto& dir : dirs) {
        if (has_pending_change(dir, moment))
            pending.push_back(dir);
    }
    if (pending.empty())
        return {};
    auto owners = folder_owners(db, certs_dir);
    if (!owners)
        return unexpected(not_settled(pending.front(), owners.error().text()));
    for (const auto& dir : pending) {
        auto owner = owners->find(dir.filename().string());
        auto done = recover_folder(dir, owner == owners->end() ? nullptr : &owner->second, moment);
        if (!done) {
            log_error("cannot {} in {}: {}", done.error().what, dir.string(), done.error().cause);
            return unexpected(not_settled(dir, done.error().cause));
        }
    }
    return {};
}

// The certificate folders under `certs_dir`: every directory (or link to one) whose name the
// folders take, and the folder of every one set aside for deletion.
std::vector<fs::path> certificate_folders(const fs::path& certs_dir, std::error_code& ec)
{
    std::set<fs::path> dirs;
    // A link that stands for the whole directory (moved to another disk) is looked through.
    if (!fs::is_directory(fs::status(certs_dir, ec))) {
        ec.clear();
        return {};
    }
    for (fs::directory_iterator it(certs_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!fs::is_directory(it->status(type_ec)))
            continue;
        std::string name = it->path().filename().string();
        for (std::string_view mark : {k_deleting_mark, k_earlier_staged_mark, k_earlier_replaced_mark}) {
            if (name.ends_with(mark)) {
                name.resize(name.size() - mark.size());
                break;
            }
        }
        if (auto dir = cert_dir_named(certs_dir, name))
            dirs.insert(*dir);
    }
    return {dirs.begin(), dirs.end()};
}

}  // namespace

void recover_certificate_folders(Database& db, const fs::path& certs_dir)
{
    std::error_code ec;
    const std::vector<fs::path> dirs = certificate_folders(certs_dir, ec);
    if (ec)
        log_error("startup: cannot look through {}: {}", certs_dir.string(), ec.message());
    if (auto settled = settle_folders(db, certs_dir, dirs, Moment::startup); !settled)
        log_error("startup: the certificate files are not settled yet ({}); they are tried again before they are read",
                  settled.error().detail().value_or(settled.error().message()));
}

Result<void> settle_certificate_folder(Database& db, const fs::path& certs_dir, const fs::path& dir)
{
    return settle_folders(db, certs_dir, {dir}, Moment::before_reading);
}

Result<void> settle_certificate_folders(Database& db, const fs::path& certs_dir)
{
    std::error_code ec;
    const std::vector<fs::path> dirs = certificate_folders(certs_dir, ec);
    if (ec)
        return unexpected(not_settled(certs_dir, ec.message()));
    return settle_folders(db, certs_dir, dirs, Moment::before_reading);
}

CertStepHook set_cert_step_hook(CertStepHook hook)
{
    return g_step_hook.set(std::move(hook));
}

void reach_cert_step(CertStep step)
{
    g_step_hook.reach(step);
}

std::size_t sweep_temporary_files(const fs::path& certs_dir, const std::vector<fs::path>& others)
{
    std::size_t removed = 0;
    auto remove_stray = [&](const fs::path& path) {
        std::error_code failed;
        // A directory of that name is not the program's.
        if (fs::is_directory(fs::symlink_status(path, failed)))
            return false;
        if (fs::remove(path, failed)) {
            ++removed;
            return true;
        }
        if (failed)
            log_warn("startup: cannot remove the temporary file {}: {}", path.string(), failed.message());
        return false;
    };
    for (const fs::path& path : others)
        remove_stray(path);
    std::error_code ec;
    for (const fs::path& dir : certificate_folders(certs_dir, ec)) {
        // A folder whose change is still pending keeps its files for the retry.
        if (exists_here(journal_path(dir)))
            continue;
        bool any = false;
        for (std::string_view name : k_set_files) {
            // The temporaries of a file that a link stands for lie beside the file it leads to.
            auto place = place_of(dir, name);
            const fs::path target = place ? *place : named_in(dir, name);
            any = remove_stray(temporary_name(target)) || any;
            any = remove_stray(kept_name(target)) || any;
        }
        // A folder that held nothing but them was made for a first issuance cut off early.
        std::error_code empty_ec;
        if (any && fs::is_empty(dir, empty_ec))
            remove_created_dir(dir);
    }
    if (ec)
        log_warn("startup: cannot look through {} for temporary files: {}", certs_dir.string(), ec.message());
    if (removed > 0)
        log_warn("startup: removed {} temporary file(s) left by an interrupted run", removed);
    return removed;
}

}  // namespace ombri
