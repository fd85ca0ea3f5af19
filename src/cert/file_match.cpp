#include "cert/file_match.hpp"

#include "common/openssl_owner.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace ombri {
namespace {

using BioPtr = OpenSslOwner<BIO, BIO_free>;
using KeyPtr = OpenSslOwner<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSslOwner<X509, X509_free>;

// A key with a pass phrase is refused instead of asking for one on a terminal.
int no_pass_phrase(char*, int, int, void*)
{
    return -1;
}

BioPtr memory_bio(std::string_view text)
{
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

X509Ptr first_certificate(std::string_view chain_pem)
{
    BioPtr bio = memory_bio(chain_pem);
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
}

}  // namespace

std::optional<std::time_t> leaf_not_after(std::string_view chain_pem)
{
    X509Ptr leaf = first_certificate(chain_pem);
    std::tm parts{};
    const bool read = leaf && ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &parts) == 1;
    // The answer is the outcome; the reasons OpenSSL queued are of no use to the caller.
    ERR_clear_error();
    if (!read)
        return std::nullopt;
    return timegm(&parts);
}

bool key_is_leafs(std::string_view chain_pem, std::string_view key_pem)
{
    X509Ptr leaf = first_certificate(chain_pem);
    BioPtr bio = memory_bio(key_pem);
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
    const bool fits = leaf && key && X509_check_private_key(leaf.get(), key.get()) == 1;
    ERR_clear_error();
    return fits;
}

}  // namespace ombri
