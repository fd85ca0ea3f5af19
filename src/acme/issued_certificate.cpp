#include "acme/issued_certificate.hpp"

#include "common/openssl_errors.hpp"
#include "common/openssl_owner.hpp"

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>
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
using X509Ptr = OpenSslOwner<X509, X509_free>;
using KeyPtr = OpenSslOwner<EVP_PKEY, EVP_PKEY_free>;
using NamesPtr = OpenSslOwner<GENERAL_NAMES, GENERAL_NAMES_free>;
// OPENSSL_free is a macro.
void free_openssl(void* p)
{
    OPENSSL_free(p);
}
using OpenSslText = OpenSslOwner<char, free_openssl>;
using OpenSslBytes = OpenSslOwner<unsigned char, free_openssl>;

// How many of a certificate's names an error shows; the rest are counted.
constexpr std::size_t k_shown_names = 8;

BackendError unreadable(std::string detail)
{
    return BackendError(ErrorCode::CertWrite, "证书解析失败").with_detail(std::move(detail));
}

BackendError mismatch(std::string detail)
{
    return BackendError(ErrorCode::CertDownload, "下载的证书与申请不符").with_detail(std::move(detail));
}

constexpr std::size_t k_max_pem_bytes = INT_MAX;

// Null when the text is too long for OpenSSL or memory is short.
BioPtr memory_bio(std::string_view text)
{
    if (text.size() > k_max_pem_bytes)
        return nullptr;
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A text of the certificate's, safe to show: printable ASCII kept, every other byte a "?", and
// no longer than the longest DNS name.
std::string shown_text(std::string_view text)
{
    constexpr std::size_t k_max_bytes = 253;
    std::string out;
    for (unsigned char c : text.substr(0, k_max_bytes))
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return text.size() > k_max_bytes ? out + "..." : out;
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

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// The dNSName entries of the certificate's subjectAltName, in lower case.
std::set<std::string> dns_names(const X509* cert)
{
    std::set<std::string> out;
    NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    ERR_clear_error();
    if (!names)
        return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_DNS)
            continue;
        const ASN1_IA5STRING* text = name->d.dNSName;
        out.insert(ascii_lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                                static_cast<std::size_t>(ASN1_STRING_length(text)))));
    }
    return out;
}

// The first PEM block, which must be the leaf: a chain whose first block is another kind (a key,
// an issuer's certificate under another label) is not one to store.
Result<X509Ptr> first_certificate(std::string_view chain_pem)
{
    if (chain_pem.size() > k_max_pem_bytes)
        return unexpected(unreadable("PEM text too large"));
    BioPtr bio = memory_bio(chain_pem);
    if (!bio)
        return unexpected(unreadable(drain_openssl_errors("out of memory")));
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &length) != 1)
        return unexpected(unreadable(drain_openssl_errors("no PEM block found")));
    OpenSslText name(raw_name);
    OpenSslText header(raw_header);
    OpenSslBytes data(raw_data);
    if (std::string_view(name.get()) != PEM_STRING_X509)
        return unexpected(unreadable(fmt::format("证书链的第一段不是证书，而是 {}", shown_text(name.get()))));
    const unsigned char* cursor = data.get();
    X509Ptr cert(d2i_X509(nullptr, &cursor, length));
    if (!cert)
        return unexpected(unreadable(drain_openssl_errors("no certificate found")));
    return cert;
}

Result<void> check_key(const X509* cert, std::string_view key_pem)
{
    BioPtr bio = memory_bio(key_pem);
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        return unexpected(
            BackendError::internal("certificate key unreadable: " + drain_openssl_errors("no key found")));
    const EVP_PKEY* public_key = X509_get0_pubkey(cert);
    const bool same = public_key && EVP_PKEY_eq(public_key, key.get()) == 1;
    ERR_clear_error();
    if (!same)
        return unexpected(mismatch("证书的公钥不是本次申请的密钥"));
    return {};
}

Result<void> check_names(const X509* cert, const std::vector<std::string>& requested)
{
    std::set<std::string> wanted;
    for (const auto& name : requested)
        wanted.insert(ascii_lower(name));
    const std::set<std::string> present = dns_names(cert);
    if (present != wanted)
        return unexpected(mismatch(
            fmt::format("证书的域名（{}）与申请的域名（{}）不一致", shown_names(present), shown_names(wanted))));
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

Result<void> check_validity(const X509* cert, SystemTime now)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    const auto skew = std::chrono::duration_cast<std::chrono::seconds>(k_certificate_clock_skew);
    const auto latest = static_cast<time_t>((seconds + skew).count());
    const auto earliest = static_cast<time_t>((seconds - skew).count());
    const ASN1_TIME* not_before = X509_get0_notBefore(cert);
    const ASN1_TIME* not_after = X509_get0_notAfter(cert);
    // -2 is OpenSSL's answer for a time it cannot read.
    const int before = not_before ? ASN1_TIME_cmp_time_t(not_before, latest) : -2;
    const int after = not_after ? ASN1_TIME_cmp_time_t(not_after, earliest) : -2;
    ERR_clear_error();
    if (before == -2 || after == -2)
        return unexpected(mismatch("证书的有效期无法读取"));
    if (before > 0)
        return unexpected(mismatch(fmt::format("证书自 {} 起才生效", time_text(not_before))));
    if (after < 0)
        return unexpected(mismatch(fmt::format("证书已于 {} 过期", time_text(not_after))));
    return {};
}

ParsedCertificate parsed_of(const X509* cert)
{
    return ParsedCertificate{issuer_text(cert), not_after_text(cert)};
}

}  // namespace

Result<ParsedCertificate> parse_issued_certificate(std::string_view chain_pem)
{
    ERR_clear_error();
    if (chain_pem.size() > k_max_pem_bytes)
        return unexpected(unreadable("PEM text too large"));
    BioPtr bio = memory_bio(chain_pem);
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        return unexpected(unreadable(drain_openssl_errors("no certificate found")));
    return parsed_of(cert.get());
}

Result<ParsedCertificate> check_issued_certificate(std::string_view chain_pem, const CertificateExpectation& expected)
{
    ERR_clear_error();
    auto cert = first_certificate(chain_pem);
    if (!cert)
        return unexpected(std::move(cert).error());
    if (auto key = check_key(cert->get(), expected.key_pem); !key)
        return unexpected(std::move(key).error());
    if (auto names = check_names(cert->get(), expected.names); !names)
        return unexpected(std::move(names).error());
    if (auto valid = check_validity(cert->get(), expected.now); !valid)
        return unexpected(std::move(valid).error());
    return parsed_of(cert->get());
}

}  // namespace ombri
