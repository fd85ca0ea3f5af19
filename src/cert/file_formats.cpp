/*
 * Parses a PEM private key and certificate chain with OpenSSL into owned handles, packs them into
 * PKCS#12 bytes for cert.pfx, and reads a cert.pfx back to give its certificate's SHA-1
 * thumbprint. It also formats a certificate's lifetime in days or hours and builds the certificate
 * folder's readme text. Every OpenSSL step clears the error queue first, so a failure's detail
 * (drained by crypto_error or drain_openssl_errors) holds only that step's errors. Crypto failures
 * become CertWrite errors, while thumbprint failures are plain texts for the user.
 */
#include "cert/file_formats.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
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

#include <fmt/format.h>

#include "common/domain_display.hpp"
#include "common/hex.hpp"
#include "common/openssl_errors.hpp"
#include "common/openssl_owner.hpp"
#include "common/try.hpp"
#include "platform/durable_file.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;

using BioPtr = OpenSslOwner<BIO, BIO_free>;
using KeyPtr = OpenSslOwner<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSslOwner<X509, X509_free>;
using Pkcs12Ptr = OpenSslOwner<PKCS12, PKCS12_free>;

// The stack owns its certificates: they go with it.
void free_x509_stack(STACK_OF(X509) * stack)
{
    // sk_X509_pop_free frees each certificate and then the stack, so every certificate pushed must
    // carry a reference of its own (see the X509_up_ref in build_cert_pfx).
    sk_X509_pop_free(stack, X509_free);
}
using X509StackPtr = OpenSslOwner<STACK_OF(X509), free_x509_stack>;

BackendError crypto_error(const char* message)
{
    // The drained OpenSSL error texts go into the detail, with the fallback text when the queue is
    // empty.
    return BackendError(ErrorCode::CertWrite, message).with_detail(drain_openssl_errors("unknown OpenSSL error"));
}

BioPtr memory_bio(std::string_view text)
{
    // The memory BIO reads straight from the view's bytes, so the text must outlive the BIO.
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An encrypted key is refused instead of asking for a pass phrase on a terminal.
int no_pass_phrase(char*, int, int, void*)
{
    return -1;
}

Result<KeyPtr> parse_private_key(std::string_view pem)
{
    // Clears errors left by earlier calls, so a failure reports only what this parse queued.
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
        // Each call reads the next PEM certificate block, and a null result ends the loop by one
        // of the two ways below.
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
        if (cert) {
            chain.push_back(std::move(cert));
            continue;
        }
        // Running out of blocks is how every chain ends; anything else is a broken block.
        const unsigned long last = ERR_peek_last_error();
        // An empty text also ends here, with no certificates; build_cert_pfx refuses that as an
        // empty chain.
        if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return chain;
        }
        return unexpected(crypto_error("证书链解析失败"));
    }
}

}  // namespace

std::string lifetime_text(SystemTime from, SystemTime until)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(until - from).count();
    constexpr std::int64_t day = 86'400;
    constexpr std::int64_t hour = 3'600;
    // Values are rounded to the nearest unit. 90 days (7,776,000 s) gives (7,776,000 + 43,200) /
    // 86,400 = 90 天, and 12 hours (43,200 s) is under two days, so it gives (43,200 + 1,800) /
    // 3,600 = 12 小时.
    if (seconds >= 2 * day)
        return fmt::format("{} 天", (seconds + day / 2) / day);
    // The floor of 1 makes a lifetime of a few minutes, or an end before the start, read as 1 小时.
    return fmt::format("{} 小时", std::max<std::int64_t>(1, (seconds + hour / 2) / hour));
}

std::string lifetime_text(std::string_view from, std::string_view until)
{
    const auto start = parse_rfc3339(from);
    const auto end = parse_rfc3339(until);
    // If either time does not parse, the result is empty text, which cert_readme_text treats as no
    // lifetime and so prints its general line.
    if (!start || !end)
        return {};
    return lifetime_text(*start, *end);
}

std::string cert_readme_text(std::string_view domain, std::string_view password, PfxWritten pfx,
                             std::string_view lifetime)
{
    std::vector<std::string> lines = {
        "SSL 证书说明",
        "================",
        "",
        "域名: " + display_domain(domain),
        "",
        "文件清单:",
        "1. fullchain.pem  证书链（PEM 格式，nginx / Apache 用）",
        "2. privkey.pem    私钥（PEM 格式）",
    };
    if (pfx == PfxWritten::yes) {
        // The password is printed in plain text here and again in the import steps below.
        lines.push_back("  3. cert.pfx       IIS 格式证书（PKCS#12，密码: " + std::string(password) + "）");
        lines.push_back("");
        lines.push_back("IIS 导入方法:");
        lines.push_back("打开 IIS 管理器 → 服务器证书 → 导入 → 选择 cert.pfx →");
        lines.push_back("输入密码 " + std::string(password) + " → 确定，然后在站点绑定中选择该证书。");
    } else {
        lines.push_back("  3. cert.pfx       本机未能生成（不影响 PEM 证书使用）");
    }
    lines.push_back("");
    // A certificate lives as long as its authority makes it: 90 days, six, or twelve hours.
    lines.push_back(lifetime.empty() ? std::string("注意: 证书到期前会自动续期，续期后会同步更新上述文件；")
                                     : fmt::format("注意: 本证书有效期 {}，到期前会自动续期，续期后会同步更新上述文件；",
                                                   lifetime));
    lines.push_back("在 IIS 中更新证书时请重新导入 cert.pfx。");

    // The text begins with a UTF-8 byte order mark, and every line, the last one included, ends
    // with CRLF.
    std::string text = "\xEF\xBB\xBF";
    for (const auto& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

Result<std::string> build_cert_pfx(std::string_view chain_pem, std::string_view key_pem, std::string_view password)
{
    // The key is checked first, so a broken key is reported even when the chain is broken too.
    auto key = OMBRI_TRY(parse_private_key(key_pem));
    auto chain = OMBRI_TRY(parse_chain(chain_pem));
    if (chain.empty())
        return unexpected(BackendError(ErrorCode::CertWrite, "证书链为空"));

    ERR_clear_error();
    X509StackPtr ca;
    // The first certificate is the leaf, and the ones after it go into the CA stack. With a single
    // certificate, ca stays null and the PFX holds the leaf alone.
    if (chain.size() > 1) {
        ca.reset(sk_X509_new_null());
        if (!ca)
            return unexpected(crypto_error("无法构建证书链"));
        for (std::size_t i = 1; i < chain.size(); ++i) {
            X509* cert = chain[i].get();
            // Both the vector and the stack free this certificate, so it needs a second reference.
            // If the push fails, that extra reference is dropped here.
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
    Pkcs12Ptr p12(PKCS12_create(pass.c_str(), friendly_name.c_str(), key.get(), chain.front().get(),
                                ca.get(), 0, 0, PKCS12_DEFAULT_ITER, PKCS12_DEFAULT_ITER, 0));
    // Wipes the copy of the password once PKCS12_create no longer needs it.
    OPENSSL_cleanse(pass.data(), pass.size());
    if (!p12)
        return unexpected(crypto_error("PFX 生成失败"));

    // Serializing takes two passes. The first call, with a null output, only measures the length.
    // The second call writes into the buffer and moves `out` forward, and it must write the same
    // number of bytes.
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
    // PKCS12_parse hands over the key and the certificate, which are wrapped right after so both
    // are freed on every return.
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
    // The 20-byte SHA-1 digest of the certificate is given in uppercase hex.
    return to_hex(std::span<const std::uint8_t>(digest, length), HexDigits::Upper);
}

}  // namespace ombri
