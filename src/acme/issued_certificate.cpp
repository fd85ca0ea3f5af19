#include "acme/issued_certificate.hpp"

#include "common/openssl_errors.hpp"

#include <climits>
#include <ctime>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/time_format.hpp"

namespace ombri {
namespace {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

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
std::string not_after_text(const X509* cert)
{
    const ASN1_TIME* time = X509_get0_notAfter(cert);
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

}  // namespace

Result<ParsedCertificate> parse_issued_certificate(std::string_view chain_pem)
{
    ERR_clear_error();
    if (chain_pem.size() > static_cast<std::size_t>(INT_MAX))
        return unexpected(BackendError(ErrorCode::CertWrite, "证书解析失败").with_detail("PEM text too large"));
    BioPtr bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        return unexpected(
            BackendError(ErrorCode::CertWrite, "证书解析失败").with_detail(drain_openssl_errors("no certificate found")));
    return ParsedCertificate{issuer_text(cert.get()), not_after_text(cert.get())};
}

}  // namespace ombri
