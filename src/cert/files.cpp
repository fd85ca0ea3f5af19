#include "cert/files.hpp"

#include "common/openssl_errors.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "storage/certificates.hpp"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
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

namespace ombri {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_staging_suffix = "@staging";
// The names of a certificate folder's changes in progress (see stage_cert_files).
constexpr std::string_view k_staged_mark = "@staged";
constexpr std::string_view k_replaced_mark = "@replaced";
constexpr std::string_view k_deleting_mark = "@deleting";
constexpr std::string_view k_marks[] = {k_staged_mark, k_replaced_mark, k_deleting_mark};

std::mutex g_step_hook_mutex;
CertStepHook g_step_hook;
// The longest file name the common file systems take.
constexpr std::size_t k_max_folder_name = 255;

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;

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

// Writes `bytes` to the target's temporary name and moves it into place; a temporary file is
// never left behind.
Result<fs::path> write_and_replace(const fs::path& target, std::string_view bytes,
                                   platform::FileAccess access, const char* write_failed,
                                   const char* move_failed)
{
    const fs::path temp = temporary_name(target);
    if (auto written = platform::write_file_synced(temp, bytes, access); !written) {
        remove_quietly(temp);
        return unexpected(os_error(write_failed, written.error()));
    }
    if (auto moved = platform::replace_file(temp, target); !moved) {
        remove_quietly(temp);
        return unexpected(os_error(move_failed, moved.error()));
    }
    return target;
}

// The chain that a new one is about to replace, kept as a hard link (a copy where links are not
// possible) under a ".tmp" name until the key has been moved as well, so that a failed key
// leaves the earlier, matching chain in place. ".tmp" keeps it out of backups.
class ChainRollback {
public:
    explicit ChainRollback(fs::path chain) : m_chain(std::move(chain)), m_saved(m_chain)
    {
        m_saved += ".prev.tmp";
    }
    ChainRollback(const ChainRollback&) = delete;
    ChainRollback& operator=(const ChainRollback&) = delete;

    Expected<void, std::error_code> save()
    {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(m_chain, ec)))
            return {};  // no earlier chain: undoing means removing the new one
        remove_quietly(m_saved);
        fs::create_hard_link(m_chain, m_saved, ec);
        if (ec) {
            ec.clear();
            fs::copy_file(m_chain, m_saved, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                remove_quietly(m_saved);
                return unexpected(ec);
            }
        }
        m_has_saved = true;
        return {};
    }

    void undo()
    {
        if (!m_has_saved) {
            remove_quietly(m_chain);
            return;
        }
        if (!platform::replace_file(m_saved, m_chain))
            remove_quietly(m_saved);
        m_has_saved = false;
    }

    void discard()
    {
        if (m_has_saved)
            remove_quietly(m_saved);
        m_has_saved = false;
    }

private:
    fs::path m_chain;
    fs::path m_saved;
    bool m_has_saved = false;
};

}  // namespace

std::optional<AcmeDirectory> parse_acme_directory(std::string_view text)
{
    if (text == "production")
        return AcmeDirectory::production;
    if (text == "staging")
        return AcmeDirectory::staging;
    return std::nullopt;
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
    const fs::path temp = temporary_name(target);
    if (auto written = platform::write_file_synced(temp, text, access); !written) {
        remove_quietly(temp);
        return unexpected(os_error("无法写入证书文件", written.error()));
    }
    return temp;
}

Result<CertFilePaths> write_cert_files(const fs::path& certs_dir, std::string_view domain,
                                       AcmeDirectory directory, std::string_view chain_pem,
                                       std::string_view key_pem)
{
    auto dir = cert_dir_for_domain(certs_dir, domain, directory);
    if (!dir)
        return unexpected(std::move(dir).error());
    CertFilePaths paths{*dir / k_fullchain_file, *dir / k_privkey_file};

    auto chain_temp = write_pem_file(paths.chain, chain_pem, platform::FileAccess::default_access);
    if (!chain_temp)
        return unexpected(std::move(chain_temp).error());
    auto key_temp = write_pem_file(paths.key, key_pem, platform::FileAccess::owner_only);
    if (!key_temp) {
        remove_quietly(*chain_temp);
        return unexpected(std::move(key_temp).error());
    }

    ChainRollback rollback(paths.chain);
    if (auto saved = rollback.save(); !saved) {
        remove_quietly(*chain_temp);
        remove_quietly(*key_temp);
        return unexpected(os_error("无法保存证书文件", saved.error()));
    }
    if (auto moved = platform::replace_file(*chain_temp, paths.chain); !moved) {
        remove_quietly(*chain_temp);
        remove_quietly(*key_temp);
        rollback.discard();
        return unexpected(os_error("无法保存证书文件", moved.error()));
    }
    if (auto moved = platform::replace_file(*key_temp, paths.key); !moved) {
        remove_quietly(*key_temp);
        rollback.undo();
        return unexpected(os_error("无法保存私钥文件", moved.error()));
    }
    rollback.discard();
    return paths;
}

Result<fs::path> write_cert_pfx(const fs::path& cert_dir, std::string_view chain_pem,
                                std::string_view key_pem, std::string_view password)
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

    return write_and_replace(cert_dir / k_pfx_file, der, platform::FileAccess::owner_only,
                             "无法写入 PFX 文件", "无法保存 PFX 文件");
}

Result<fs::path> write_cert_readme(const fs::path& cert_dir, std::string_view domain,
                                   std::string_view password, PfxWritten pfx)
{
    return write_and_replace(cert_dir / fs::u8path(k_readme_file), readme_text(domain, password, pfx),
                             platform::FileAccess::default_access, "无法写入说明文件",
                             "无法保存说明文件");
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

Result<void> remove_cert_dir(const fs::path& certs_dir, std::string_view domain, AcmeDirectory directory)
{
    auto dir = cert_dir_for_domain(certs_dir, domain, directory);
    if (!dir)
        return unexpected(std::move(dir).error());
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(*dir, ec);
    if (ec || !fs::exists(status))
        return {};
    fs::remove_all(*dir, ec);
    if (ec)
        return unexpected(os_error("无法删除证书目录", ec));
    return {};
}

Result<StagedCertFiles> stage_cert_files(const fs::path& certs_dir, std::string_view domain, AcmeDirectory directory,
                                         std::string_view chain_pem, std::string_view key_pem)
{
    auto dir = cert_dir_for_domain(certs_dir, domain, directory);
    if (!dir)
        return unexpected(std::move(dir).error());
    StagedCertFiles staged{marked(*dir, k_staged_mark), *dir, {*dir / k_fullchain_file, *dir / k_privkey_file}};
    if (auto cleared = remove_tree(staged.staged_dir); !cleared)
        return unexpected(os_error("无法创建证书目录", cleared.error()));
    std::error_code ec;
    fs::create_directories(staged.staged_dir, ec);
    if (ec)
        return unexpected(os_error("无法创建证书目录", ec));
    auto written = platform::write_file_synced(staged.staged_dir / k_fullchain_file, chain_pem,
                                               platform::FileAccess::default_access);
    if (written)
        written = platform::write_file_synced(staged.staged_dir / k_privkey_file, key_pem,
                                              platform::FileAccess::owner_only);
    if (!written) {
        drop_staged_cert_files(staged);
        return unexpected(os_error("无法写入证书文件", written.error()));
    }
    return staged;
}

Result<void> swap_in_staged_cert_files(const StagedCertFiles& staged)
{
    const fs::path replaced = marked(staged.final_dir, k_replaced_mark);
    const bool had_old = exists_here(staged.final_dir);
    if (had_old) {
        (void)remove_tree(replaced);
        if (auto moved = rename_dir(staged.final_dir, replaced); !moved)
            return unexpected(os_error("无法保存证书文件", moved.error()));
    }
    reach_cert_step(CertStep::half_swapped);
    if (auto moved = rename_dir(staged.staged_dir, staged.final_dir); !moved) {
        if (had_old)
            (void)rename_dir(replaced, staged.final_dir);
        return unexpected(os_error("无法保存证书文件", moved.error()));
    }
    if (had_old) {
        if (auto removed = remove_tree(replaced); !removed)
            log_warn("cannot remove the replaced files in {}: {}", replaced.string(), removed.error().message());
    }
    return {};
}

void drop_staged_cert_files(const StagedCertFiles& staged)
{
    if (auto removed = remove_tree(staged.staged_dir); !removed)
        log_warn("cannot remove the staged files in {}: {}", staged.staged_dir.string(), removed.error().message());
}

Result<std::optional<fs::path>> set_cert_dir_aside(const fs::path& certs_dir, std::string_view domain,
                                                   AcmeDirectory directory)
{
    auto dir = cert_dir_for_domain(certs_dir, domain, directory);
    if (!dir)
        return unexpected(std::move(dir).error());
    if (!exists_here(*dir))
        return std::optional<fs::path>();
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
        for (const fs::path& path : {file, temporary_name(file)}) {
            std::error_code ec;
            fs::remove(path, ec);
            if (ec)
                return unexpected(write_error("无法删除证书文件")
                                      .with_detail(fmt::format("{}: {}", utf8::to_lossy(path.native()), ec.message())));
        }
    }
    // The removals are flushed before the caller deletes the row, so that a power cut cannot
    // bring the key back without it.
    if (auto synced = platform::sync_file_system(cert_dir); !synced)
        return unexpected(os_error("无法删除证书文件", synced.error()));
    return {};
}

namespace {

// The end of validity of the first certificate in the file, in whole seconds.
std::optional<std::time_t> leaf_end_in(const fs::path& chain_file)
{
    auto bytes = platform::read_whole_file(chain_file);
    if (!bytes)
        return std::nullopt;
    auto chain = parse_chain(*bytes);
    ERR_clear_error();
    if (!chain || chain->empty())
        return std::nullopt;
    std::tm parts{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(chain->front().get()), &parts) != 1)
        return std::nullopt;
    return timegm(&parts);
}

bool ends_with_stored(std::optional<std::time_t> leaf_end, const std::vector<std::string>& expiries)
{
    if (!leaf_end)
        return false;
    for (const auto& text : expiries) {
        auto stored = parse_rfc3339(text);
        if (stored && std::chrono::system_clock::to_time_t(*stored) == *leaf_end)
            return true;
    }
    return false;
}

void log_recovery(const fs::path& dir, std::string_view what, const Expected<void, std::error_code>& done)
{
    if (done)
        log_warn("startup: {} in {}", what, dir.string());
    else
        log_error("startup: cannot finish ({}) in {}: {}", what, dir.string(), done.error().message());
}

struct PendingChange {
    bool staged = false;
    bool replaced = false;
    bool deleting = false;
};

void recover_folder(const fs::path& dir, const PendingChange& change, const std::vector<std::string>* owner_expiries)
{
    const fs::path staged = marked(dir, k_staged_mark);
    const fs::path replaced = marked(dir, k_replaced_mark);
    const fs::path deleting = marked(dir, k_deleting_mark);
    if (change.staged) {
        const bool committed = owner_expiries && ends_with_stored(leaf_end_in(staged / k_fullchain_file), *owner_expiries);
        if (committed) {
            Expected<void, std::error_code> done;
            if (exists_here(dir)) {
                (void)remove_tree(replaced);
                done = rename_dir(dir, replaced);
            }
            if (done)
                done = rename_dir(staged, dir);
            if (done)
                done = remove_tree(replaced);
            log_recovery(dir, "put in place the new files whose row was stored", done);
        } else {
            auto done = remove_tree(staged);
            if (done && change.replaced && !exists_here(dir))
                done = rename_dir(replaced, dir);
            log_recovery(dir, "dropped the new files whose row was not stored", done);
        }
    } else if (change.replaced) {
        log_recovery(dir, "finished replacing the files",
                     exists_here(dir) ? remove_tree(replaced) : rename_dir(replaced, dir));
    }
    if (change.deleting) {
        if (owner_expiries && !exists_here(dir))
            log_recovery(dir, "gave back the files of a certificate whose deletion was cut off",
                         rename_dir(deleting, dir));
        else
            log_recovery(dir, "removed the files of a deleted certificate", remove_tree(deleting));
    }
}

}  // namespace

void recover_certificate_folders(Database& db, const fs::path& certs_dir)
{
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(certs_dir, ec)))
        return;
    std::map<std::string, PendingChange> pending;
    for (fs::directory_iterator it(certs_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!fs::is_directory(it->symlink_status(type_ec)))
            continue;
        const std::string name = it->path().filename().string();
        for (std::string_view mark : k_marks) {
            if (!name.ends_with(mark))
                continue;
            const std::string base = name.substr(0, name.size() - mark.size());
            if (!cert_dir_named(certs_dir, base))
                break;
            PendingChange& change = pending[base];
            change.staged |= mark == k_staged_mark;
            change.replaced |= mark == k_replaced_mark;
            change.deleting |= mark == k_deleting_mark;
            break;
        }
    }
    if (ec)
        log_error("startup: cannot look through {}: {}", certs_dir.string(), ec.message());
    if (pending.empty())
        return;

    auto rows = list_certificate_records(db);
    if (!rows) {
        log_error("startup: cannot read the certificates to finish their file changes: {}", rows.error().text());
        return;
    }
    std::map<std::string, std::vector<std::string>> owners;
    for (const auto& row : *rows) {
        auto directory = parse_acme_directory(row.directory);
        if (!directory)
            continue;
        if (auto dir = cert_dir_for_domain(certs_dir, row.domain, *directory))
            owners[dir->filename().string()].push_back(row.expires_at);
    }
    for (const auto& [base, change] : pending) {
        auto owner = owners.find(base);
        recover_folder(certs_dir / base, change, owner == owners.end() ? nullptr : &owner->second);
    }
}

CertStepHook set_cert_step_hook(CertStepHook hook)
{
    std::lock_guard lock(g_step_hook_mutex);
    return std::exchange(g_step_hook, std::move(hook));
}

void reach_cert_step(CertStep step)
{
    CertStepHook hook;
    {
        std::lock_guard lock(g_step_hook_mutex);
        hook = g_step_hook;
    }
    if (hook)
        hook(step);
}

std::size_t sweep_temporary_files(const fs::path& data_dir)
{
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(data_dir, ec)))
        return 0;
    std::vector<fs::path> directories{data_dir};
    std::vector<fs::path> stray;
    fs::recursive_directory_iterator it(data_dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec)
            break;
        if (fs::is_directory(status))
            directories.push_back(it->path());
        else if ((fs::is_regular_file(status) || fs::is_symlink(status)) && it->path().extension() == ".tmp")
            stray.push_back(it->path());
    }
    if (ec)
        log_warn("startup: cannot look through {} for temporary files: {}", data_dir.string(), ec.message());

    // A saved chain next to an unmoved key: the replacement stopped between the two moves, so the
    // earlier chain (which matches the key still in place) goes back.
    for (const fs::path& dir : directories) {
        fs::path saved = dir / k_fullchain_file;
        saved += ".prev.tmp";
        fs::path key_temp = temporary_name(dir / k_privkey_file);
        std::error_code ignored;
        if (fs::is_regular_file(fs::symlink_status(saved, ignored)) &&
            fs::is_regular_file(fs::symlink_status(key_temp, ignored))) {
            if (auto moved = platform::replace_file(saved, dir / k_fullchain_file); !moved)
                log_warn("startup: cannot put back the earlier chain in {}: {}", dir.string(), moved.error().message());
            else
                log_warn("startup: put back the earlier chain in {}, whose replacement was cut off", dir.string());
        }
    }
    std::size_t removed = 0;
    for (const fs::path& path : stray) {
        std::error_code failed;
        if (fs::remove(path, failed))
            ++removed;
        else if (failed)
            log_warn("startup: cannot remove the temporary file {}: {}", path.string(), failed.message());
    }
    if (removed > 0)
        log_warn("startup: removed {} temporary file(s) left by an interrupted run", removed);
    return removed;
}

}  // namespace ombri
