#include "acme/issued_certificate.hpp"

#include "cert/pem_chain.hpp"
#include "common/ascii.hpp"
#include "common/openssl_owner.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/time_format.hpp"

namespace ombri {
namespace {

using BioPtr = OpenSslOwner<BIO, BIO_free_all>;
using NamesPtr = OpenSslOwner<GENERAL_NAMES, GENERAL_NAMES_free>;

// How many of a certificate's names an error shows; the rest are counted.
constexpr std::size_t k_shown_names = 8;

BackendError mismatch(std::string detail)
{
    return BackendError(ErrorCode::CertDownload, "下载的证书与申请不符").with_detail(std::move(detail));
}

BackendError broken_chain(std::string detail)
{
    return BackendError(ErrorCode::CertDownload, "下载的证书链无效").with_detail(std::move(detail));
}

// A text of the certificate's, safe to show, and no longer than the longest DNS name.
std::string shown_text(std::string_view text)
{
    return utf8::printable_ascii(text, 253);
}

std::string shown_names(const std::set<std::string>& names)
{
    if (names.empty())
        return "无";
    std::vector<std::string> shown;
    for (const auto& name : names) {
        if (shown.size() == k_shown_names)
            break;
        shown.push_back(shown_text(name));
    }
    std::string text = fmt::format("{}", fmt::join(shown, ", "));
    if (names.size() > shown.size())
        text += fmt::format(" 等 {} 个", names.size());
    return text;
}

// An entry of a subjectAltName as OpenSSL prints it ("IP Address:192.0.2.1", "email:a@b").
std::string printed_name(const GENERAL_NAME* name)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || GENERAL_NAME_print(bio.get(), const_cast<GENERAL_NAME*>(name)) != 1) {
        ERR_clear_error();
        return "?";
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? shown_text(std::string_view(data, static_cast<std::size_t>(length))) : "?";
}

struct AltNames {
    // The dNSName entries, in lower case.
    std::set<std::string> dns;
    // Every other entry, as printed.
    std::set<std::string> others;
};

AltNames alt_names(const X509* cert)
{
    AltNames out;
    NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    ERR_clear_error();
    if (!names)
        return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_DNS) {
            out.others.insert(printed_name(name));
            continue;
        }
        const ASN1_IA5STRING* text = name->d.dNSName;
        out.dns.insert(ascii_lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                                    static_cast<std::size_t>(ASN1_STRING_length(text)))));
    }
    return out;
}

Result<void> check_key(const X509& cert, std::string_view key_pem)
{
    PrivateKeyPtr key = read_private_key(key_pem);
    if (!key)
        return unexpected(BackendError::internal("certificate key unreadable"));
    if (!key_is_certificates(cert, *key))
        return unexpected(mismatch("证书的公钥不是本次申请的密钥"));
    return {};
}

// A client that is sent other names beside the asked-for ones, of any type, learns of
// identities the user never asked to serve.
Result<void> check_names(const X509* cert, const std::vector<std::string>& requested)
{
    std::set<std::string> wanted;
    for (const auto& name : requested)
        wanted.insert(ascii_lower(name));
    const AltNames present = alt_names(cert);
    if (present.dns != wanted)
        return unexpected(mismatch(
            fmt::format("证书的域名（{}）与申请的域名（{}）不一致", shown_names(present.dns), shown_names(wanted))));
    if (!present.others.empty())
        return unexpected(mismatch(fmt::format("证书的备用名称含有域名以外的条目（{}）", shown_names(present.others))));
    return {};
}

Result<void> check_use(X509* leaf)
{
    const std::uint32_t flags = X509_get_extension_flags(leaf);
    if (flags & EXFLAG_CA)
        return unexpected(mismatch("证书是 CA 证书（basicConstraints CA:TRUE），不是网站证书"));
    if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER))
        return unexpected(mismatch("证书的扩展密钥用法不含 serverAuth，不能用于网站"));
    // The key usage and the old Netscape type, as TLS clients read them.
    const bool server = X509_check_purpose(leaf, X509_PURPOSE_SSL_SERVER, 0) == 1;
    ERR_clear_error();
    if (!server)
        return unexpected(mismatch("证书的密钥用法不允许用作 TLS 服务器证书"));
    return {};
}

std::string issuer_text(const X509* cert)
{
    std::string out;
    const X509_NAME* name = X509_get_issuer_name(cert);
    if (!name)
        return out;
    int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
        if (!data)
            continue;
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, data);
        if (length < 0)
            continue;
        if (!out.empty())
            out += ", ";
        out.append(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
        OPENSSL_free(utf8);
    }
    ERR_clear_error();
    return out;
}

std::string printed_time(const ASN1_TIME* time)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Read through OpenSSL's own calendar fields rather than parsing its printed month name, which
// would make the result depend on the locale of the process.
std::string time_text(const ASN1_TIME* time)
{
    if (!time)
        return {};
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1) {
        ERR_clear_error();
        return printed_time(time);
    }
    std::time_t seconds = timegm(&tm);
    auto at = seconds == static_cast<std::time_t>(-1) ? std::nullopt : from_unix_seconds(seconds);
    if (!at)
        return printed_time(time);
    return format_rfc3339_utc(*at);
}

std::string not_after_text(const X509* cert)
{
    return time_text(X509_get0_notAfter(cert));
}

// What is wrong with the certificate's validity at `now`, named as `which`; none when it is
// valid. Only its start is given the allowance for the authority's clock: a certificate that
// has ended serves nobody, whoever's clock is right.
std::optional<std::string> validity_fault(const X509* cert, SystemTime now, std::string_view which)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    const auto skew = std::chrono::duration_cast<std::chrono::seconds>(k_certificate_clock_skew);
    const auto latest = static_cast<time_t>((seconds + skew).count());
    const auto current = static_cast<time_t>(seconds.count());
    const ASN1_TIME* not_before = X509_get0_notBefore(cert);
    const ASN1_TIME* not_after = X509_get0_notAfter(cert);
    // -2 is OpenSSL's answer for a time it cannot read.
    const int before = not_before ? ASN1_TIME_cmp_time_t(not_before, latest) : -2;
    const int after = not_after ? ASN1_TIME_cmp_time_t(not_after, current) : -2;
    ERR_clear_error();
    if (before == -2 || after == -2)
        return fmt::format("{}的有效期无法读取", which);
    if (before > 0)
        return fmt::format("{}自 {} 起才生效", which, time_text(not_before));
    if (after < 0)
        return fmt::format("{}已于 {} 过期", which, time_text(not_after));
    return std::nullopt;
}

Result<void> check_leaf(X509* leaf, const CertificateExpectation& expected)
{
    if (auto key = check_key(*leaf, expected.key_pem); !key)
        return key;
    if (auto names = check_names(leaf, expected.names); !names)
        return names;
    if (auto use = check_use(leaf); !use)
        return use;
    if (auto fault = validity_fault(leaf, expected.now, "证书"))
        return unexpected(mismatch(std::move(*fault)));
    return {};
}

// A block sent twice lets a client go round in circles (two CAs that certified each other, sent
// A, B, A, B) until its depth limit refuses the chain.
Result<void> check_distinct(const std::vector<X509Ptr>& chain)
{
    for (std::size_t i = 1; i < chain.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (X509_cmp(chain[i].get(), chain[j].get()) == 0)
                return unexpected(broken_chain(fmt::format("证书链的第 {} 段与第 {} 段是同一张证书", i + 1, j + 1)));
    return {};
}

// A CA's pathLenConstraint bounds the CAs between it and the leaf; a CA certificate issued by
// the same name it names (a key rollover) is not counted, as clients count.
Result<void> check_path_lengths(const std::vector<X509Ptr>& chain)
{
    long below = 0;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        X509* cert = chain[i].get();
        const long limit = X509_get_pathlen(cert);
        if (limit >= 0 && below > limit)
            return unexpected(broken_chain(fmt::format("证书链第 {} 段限定其下最多 {} 张中间证书，链中却有 {} 张", i + 1,
                                                       limit, below)));
        if (!(X509_get_extension_flags(cert) & EXFLAG_SI))
            ++below;
    }
    return {};
}

// A CA whose extended key usage is present binds every certificate under it to those uses: a TLS
// client building the path for a server refuses a CA that does not allow serverAuth. OpenSSL, and
// with it curl, Python and nginx, reads anyExtendedKeyUsage in a CA as no such allowance.
Result<void> check_ca_uses(const std::vector<X509Ptr>& chain)
{
    for (std::size_t i = 1; i < chain.size(); ++i) {
        X509* ca = chain[i].get();
        if ((X509_get_extension_flags(ca) & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(ca) & XKU_SSL_SERVER))
            return unexpected(broken_chain(
                fmt::format("证书链第 {} 段的扩展密钥用法不含 serverAuth，其下的证书不能用于网站", i + 1)));
    }
    return {};
}

// Each certificate names the next one as its issuer and carries its signature, is held to the
// path length and the uses its issuers allow, and the leaf's issuer is valid now. The last certificate's own
// issuer is the client's to know.
Result<void> check_links(const std::vector<X509Ptr>& chain, SystemTime now)
{
    if (chain.size() < 2)
        return unexpected(broken_chain("证书链只有一张证书，缺少签发它的证书"));
    if (chain.size() > k_max_chain_certificates)
        return unexpected(broken_chain(
            fmt::format("证书链有 {} 张证书，超过 {} 张的上限", chain.size(), k_max_chain_certificates)));
    if (auto distinct = check_distinct(chain); !distinct)
        return distinct;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // Extensions that cannot be read (a duplicate, a broken encoding) make every client
        // refuse the certificate.
        if (X509_get_extension_flags(chain[i].get()) & EXFLAG_INVALID)
            return unexpected(broken_chain(fmt::format("证书链第 {} 段的扩展无法读取", i + 1)));
    }
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        X509* subject = chain[i].get();
        X509* issuer = chain[i + 1].get();
        const int issued = X509_check_issued(issuer, subject);
        const bool is_ca = X509_check_ca(issuer) != 0;
        EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
        const bool signed_by = issuer_key && X509_verify(subject, issuer_key) == 1;
        ERR_clear_error();
        if (issued != X509_V_OK)
            return unexpected(broken_chain(fmt::format("证书链的第 {} 段不是第 {} 段的签发者：{}", i + 2, i + 1,
                                                       X509_verify_cert_error_string(issued))));
        if (!is_ca)
            return unexpected(broken_chain(fmt::format("证书链的第 {} 段不是 CA 证书", i + 2)));
        if (!signed_by)
            return unexpected(
                broken_chain(fmt::format("证书链第 {} 段的签名无法用第 {} 段的公钥验证", i + 1, i + 2)));
    }
    if (auto lengths = check_path_lengths(chain); !lengths)
        return lengths;
    if (auto uses = check_ca_uses(chain); !uses)
        return uses;
    if (auto fault = validity_fault(chain[1].get(), now, "签发证书（证书链第 2 段）"))
        return unexpected(broken_chain(std::move(*fault)));
    return {};
}

ParsedCertificate parsed_of(const X509* cert)
{
    return ParsedCertificate{issuer_text(cert), not_after_text(cert)};
}

}  // namespace

Result<CheckedCertificate> check_issued_certificate(std::string_view chain_pem, const CertificateExpectation& expected)
{
    auto chain = read_pem_chain(chain_pem);
    if (!chain)
        return unexpected(broken_chain(std::move(chain).error()));
    OMBRI_TRY(check_leaf(chain->front().get(), expected));
    OMBRI_TRY(check_links(*chain, expected.now));
    std::string normalized = pem_text(*chain);
    if (normalized.empty())
        return unexpected(BackendError::internal("certificate chain could not be written as PEM"));
    return CheckedCertificate{parsed_of(chain->front().get()), std::move(normalized)};
}

}  // namespace ombri
