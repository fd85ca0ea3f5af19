#include "cert/pem_chain.hpp"

#include <climits>
#include <optional>

#include <fmt/format.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/openssl_errors.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"

namespace ombri {
namespace {

using BioPtr = OpenSslOwner<BIO, BIO_free>;
// OPENSSL_free is a macro.
void free_openssl(void* p)
{
    OPENSSL_free(p);
}
using OpenSslText = OpenSslOwner<char, free_openssl>;
using OpenSslBytes = OpenSslOwner<unsigned char, free_openssl>;

// The most of a block's label that a message quotes.
constexpr std::size_t k_shown_label_bytes = 64;

// Null when the text is too long for OpenSSL or memory is short.
BioPtr memory_bio(std::string_view text)
{
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return nullptr;
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A key with a pass phrase is refused instead of asking for one on a terminal.
int no_pass_phrase(char*, int, int, void*)
{
    return -1;
}

// The next block of `bio` as a certificate, none when no block is left; `number` counts the
// block from 1 for the message.
Expected<std::optional<X509Ptr>, std::string> next_certificate(BIO& bio, std::size_t number)
{
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    ERR_clear_error();
    if (PEM_read_bio(&bio, &raw_name, &raw_header, &raw_data, &length) != 1) {
        // Running out of blocks is how every chain ends; anything else is a broken block.
        const unsigned long last = ERR_peek_last_error();
        if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return std::optional<X509Ptr>();
        }
        return unexpected(fmt::format("证书链的第 {} 段无法读取：{}", number, drain_openssl_errors("PEM 格式错误")));
    }
    OpenSslText name(raw_name);
    OpenSslText header(raw_header);
    OpenSslBytes data(raw_data);
    if (std::string_view(name.get()) != PEM_STRING_X509)
        return unexpected(fmt::format("证书链的第 {} 段不是证书，而是 {}", number,
                                      utf8::printable_ascii(name.get(), k_shown_label_bytes)));
    const unsigned char* cursor = data.get();
    X509Ptr cert(d2i_X509(nullptr, &cursor, length));
    if (!cert)
        return unexpected(
            fmt::format("证书链的第 {} 段不是完整的证书：{}", number, drain_openssl_errors("无法解析")));
    const long used = static_cast<long>(cursor - data.get());
    if (used != length)
        return unexpected(fmt::format("证书链的第 {} 段在证书之后还有 {} 个字节", number, length - used));
    return std::optional<X509Ptr>(std::move(cert));
}

// The certificates of the text, at most `limit` of them.
Expected<std::vector<X509Ptr>, std::string> read_certificates(std::string_view text, std::size_t limit)
{
    BioPtr bio = memory_bio(text);
    if (!bio)
        return unexpected(std::string(text.size() > static_cast<std::size_t>(INT_MAX) ? "证书链过大" : "内存不足"));
    std::vector<X509Ptr> chain;
    while (chain.size() < limit) {
        auto next = OMBRI_TRY(next_certificate(*bio, chain.size() + 1));
        if (!next)
            break;
        chain.push_back(std::move(*next));
    }
    if (chain.empty())
        return unexpected(std::string("证书链中没有证书"));
    return chain;
}

}  // namespace

Expected<std::vector<X509Ptr>, std::string> read_pem_chain(std::string_view text)
{
    return read_certificates(text, SIZE_MAX);
}

Expected<X509Ptr, std::string> read_pem_leaf(std::string_view text)
{
    auto leaf = OMBRI_TRY(read_certificates(text, 1));
    return std::move(leaf.front());
}

PrivateKeyPtr read_private_key(std::string_view pem)
{
    BioPtr bio = memory_bio(pem);
    PrivateKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
    // The answer is the outcome; the reasons OpenSSL queued are of no use to the caller.
    ERR_clear_error();
    return key;
}

bool key_is_certificates(const X509& cert, const EVP_PKEY& key)
{
    const bool fits = X509_check_private_key(&cert, &key) == 1;
    ERR_clear_error();
    return fits;
}

std::string pem_text(const std::vector<X509Ptr>& chain)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return {};
    for (const auto& cert : chain) {
        if (PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
            ERR_clear_error();
            return {};
        }
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace ombri
