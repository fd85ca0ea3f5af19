// The one reading of a PEM certificate chain and of the key that goes with its leaf, shared by the
// check of a downloaded certificate and by what looks at the files of a certificate folder. Only
// .cpp files that use OpenSSL themselves include this header.
#pragma once

#include "layer/domain.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/expected.hpp"
#include "common/openssl_owner.hpp"

namespace ombri {

using X509Ptr = OpenSslOwner<X509, X509_free>;
using PrivateKeyPtr = OpenSslOwner<EVP_PKEY, EVP_PKEY_free>;

// Every PEM block of the text in order, leaf first. Each block must be a CERTIFICATE whose
// content is one whole certificate: broken base64, a block without its end line, bytes after the
// certificate or another label fail the whole text, with a text naming the block (counted from 1)
// and what is wrong with it. Text outside the blocks is not looked at; a text without any block
// fails too.
Expected<std::vector<X509Ptr>, std::string> read_pem_chain(std::string_view text);

// The leaf of a PEM chain: its first block, read as read_pem_chain reads each block. The blocks
// after it are not read.
Expected<X509Ptr, std::string> read_pem_leaf(std::string_view text);

// The private key of a PEM text; null for a text that is no key or a key under a pass phrase
// (none is asked for).
PrivateKeyPtr read_private_key(std::string_view pem);

// True when `key` is the private half of the certificate's public key.
bool key_is_certificates(const X509& cert, const EVP_PKEY& key);

// The certificates as PEM text, each written anew from its parsed form with LF line ends; empty
// when memory runs short.
std::string pem_text(const std::vector<X509Ptr>& chain);

}  // namespace ombri
