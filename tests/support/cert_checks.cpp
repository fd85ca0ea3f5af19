/*
 * Checks certificate material for tests with OpenSSL. PEM chains are read from in-memory BIOs, and
 * only their first certificate is inspected for DNS names, DER bytes, expiry and key match.
 * PKCS#12 data is opened and summarised into a Pkcs12Contents. Two checks run external programs
 * instead, nginx's configuration test and openssl verify; each returns what the program printed on
 * refusal, or an empty string on success. Objects that OpenSSL returns are held by OpenSslOwner,
 * so they are freed on every path.
 */
#include "support/cert_checks.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/openssl_owner.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

// Frees every certificate in the stack and then the stack itself, the shape OpenSslOwner needs for
// a PKCS#12 CA list.
void free_x509_stack(STACK_OF(X509) * stack)
{
    sk_X509_pop_free(stack, X509_free);
}

OpenSslOwner<BIO, BIO_free> memory(const std::string& text)
{
    // A read-only memory BIO reads the string's bytes in place, so the string must outlive the
    // BIO.
    return OpenSslOwner<BIO, BIO_free>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

OpenSslOwner<X509, X509_free> first_certificate(const std::string& chain_pem)
{
    auto bio = memory(chain_pem);
    // Reads only the first PEM certificate. An empty or unreadable text gives a null owner.
    return OpenSslOwner<X509, X509_free>(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::vector<std::string> dns_names_of(X509* cert)
{
    std::vector<std::string> names;
    if (!cert)
        return names;
    OpenSslOwner<GENERAL_NAMES, GENERAL_NAMES_free> sans(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!sans)
        return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans.get(), i);
        // Only dNSName entries are collected, and other kinds of names in the extension are
        // skipped. A certificate without the extension gives an empty list.
        if (name->type != GEN_DNS)
            continue;
        const ASN1_IA5STRING* text = name->d.dNSName;
        // The length comes from the ASN.1 string rather than from a terminator, so the name's
        // bytes are copied exactly.
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<std::size_t>(ASN1_STRING_length(text)));
    }
    return names;
}

std::string der_of(X509* cert)
{
    if (!cert)
        return {};
    // The first call, with a null output, only reports the length. The second call writes into the
    // sized string and advances out, and a length mismatch yields an empty result.
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0)
        return {};
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &out) != length)
        return {};
    return der;
}

std::string quoted(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

// The output of a shell command, empty when it succeeds.
std::string refusal_of(const std::string& command, const std::filesystem::path& output)
{
    // Both stdout and stderr go to output, so a refusal carries whatever the command printed. Exit
    // status 0 counts as accepted.
    if (std::system((command + " >" + quoted(output) + " 2>&1").c_str()) == 0)
        return {};
    const std::string said = read_file(output);
    return said.empty() ? "failed without output" : said;
}

}  // namespace

std::string nginx_refusal(const std::filesystem::path& chain_file, const std::filesystem::path& key_file,
                          const std::filesystem::path& scratch)
{
    const std::string dir = scratch.string();
    // The pid file, the error log and every temp path point into scratch, so the test run touches
    // nothing outside it. The server block makes nginx load the chain and the key.
    write_file(scratch / "nginx.conf",
               "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/nginx-error.log;\nevents {}\nhttp {\n"
               "  access_log off;\n  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir +
                   "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir +
                   "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n  server {\n    listen 127.0.0.1:1 ssl;\n"
                   "    ssl_certificate " + chain_file.string() + ";\n    ssl_certificate_key " + key_file.string() +
                   ";\n  }\n}\n");
    return refusal_of("/usr/sbin/nginx -t -q -p " + quoted(scratch) + " -e " + quoted(scratch / "nginx-error.log") +
                          " -c " + quoted(scratch / "nginx.conf"),
                      scratch / "nginx-output.txt");
}

std::string openssl_verify_refusal(const std::filesystem::path& chain_file, const std::filesystem::path& root_file,
                                   const std::filesystem::path& scratch)
{
    // The chain file serves both as the untrusted pool and as the input to verify, so
    // intermediates inside the chain can link up to root_file. -purpose sslserver also requires
    // server use.
    return refusal_of("openssl verify -purpose sslserver -CAfile " + quoted(root_file) + " -untrusted " +
                          quoted(chain_file) + " " + quoted(chain_file),
                      scratch / "verify-output.txt");
}

std::string first_certificate_der(const std::string& chain_pem)
{
    return der_of(first_certificate(chain_pem).get());
}

std::optional<std::time_t> first_certificate_not_after(const std::string& chain_pem)
{
    auto cert = first_certificate(chain_pem);
    // The error queue is emptied so that a failed read leaves no error behind for later OpenSSL
    // calls.
    ERR_clear_error();
    if (!cert)
        return std::nullopt;
    std::tm parts{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &parts) != 1)
        return std::nullopt;
    // ASN1_TIME_to_tm fills the fields in UTC and timegm reads them as UTC, so the result is epoch
    // seconds with no time-zone shift.
    return timegm(&parts);
}

bool key_matches_certificate(const std::string& chain_pem, const std::string& key_pem)
{
    auto cert = first_certificate(chain_pem);
    auto bio = memory(key_pem);
    OpenSslOwner<EVP_PKEY, EVP_PKEY_free> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                                  : nullptr);
    // A missing certificate or key gives false rather than an error, and the queue is cleared
    // either way.
    bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    return ok;
}

std::vector<std::string> certificate_dns_names(const std::string& chain_pem)
{
    return dns_names_of(first_certificate(chain_pem).get());
}

int certificate_count(const std::string& chain_pem)
{
    auto bio = memory(chain_pem);
    int count = 0;
    // Reads certificates one after another until a read fails. The end of the text also appears as
    // a failed read, whose error is cleared below, and an empty text counts 0.
    while (bio) {
        OpenSslOwner<X509, X509_free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert)
            break;
        ++count;
    }
    ERR_clear_error();
    return count;
}

Pkcs12Contents open_pkcs12(const std::string& der, const std::string& password)
{
    Pkcs12Contents out;
    auto bio = memory(der);
    OpenSslOwner<PKCS12, PKCS12_free> p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // PKCS12_parse hands over the key, the certificate and the CA stack, which are wrapped at once
    // so they are freed when the block ends. A wrong password or bad DER leaves opened false and
    // the other fields at their defaults.
    if (p12 && PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &ca) == 1) {
        OpenSslOwner<EVP_PKEY, EVP_PKEY_free> owned_key(key);
        OpenSslOwner<X509, X509_free> owned_cert(cert);
        OpenSslOwner<STACK_OF(X509), free_x509_stack> owned_ca(ca);
        out.opened = true;
        out.key_matches = key && cert && X509_check_private_key(cert, key) == 1;
        out.dns_names = dns_names_of(cert);
        // Counts the CA certificates bundled beside the leaf, or 0 when there are none.
        out.extra_certificates = ca ? sk_X509_num(ca) : 0;
        out.leaf_der = der_of(cert);
    }
    ERR_clear_error();
    return out;
}

}  // namespace ombri::test
