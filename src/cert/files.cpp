#include "cert/files.hpp"

#include "common/openssl_errors.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"

#include <memory>
#include <string>
#include <vector>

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
