#include "cert/file_match.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include "cert/pem_chain.hpp"

namespace ombri {

std::optional<std::time_t> leaf_not_after(std::string_view chain_pem)
{
    auto leaf = read_pem_leaf(chain_pem);
    std::tm parts{};
    const bool read = leaf && ASN1_TIME_to_tm(X509_get0_notAfter(leaf->get()), &parts) == 1;
    // The answer is the outcome; the reasons OpenSSL queued are of no use to the caller.
    ERR_clear_error();
    if (!read)
        return std::nullopt;
    return timegm(&parts);
}

bool key_is_leafs(std::string_view chain_pem, std::string_view key_pem)
{
    auto leaf = read_pem_leaf(chain_pem);
    PrivateKeyPtr key = read_private_key(key_pem);
    return leaf && key && key_is_certificates(**leaf, *key);
}

}  // namespace ombri
