// What the tests of a certificate's files look at in them (modes, left-over temporaries, the
// bags of a cert.pfx), and sets of them placed as an issuance places them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "cert/files.hpp"
#include "common/openssl_owner.hpp"
#include "support/cert_files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri::cert_test {

namespace fs = std::filesystem;

// The one password stage_whole_set uses to build cert.pfx and to write into the readme, so tests
// that open the bags with it read the same file the readme describes.
inline constexpr const char* k_password = "test-pfx-pass";

inline unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps only the permission bits, so a regular file with st_mode 0100600 gives 0600; a failed
    // stat is reported, and the zeroed struct then gives 0.
    return st.st_mode & 0777;
}

inline std::vector<std::string> temporary_files(const fs::path& dir)
{
    std::vector<std::string> names;
    // The error_code overload makes a missing or unreadable directory yield no names instead of
    // throwing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".tmp"))
            names.push_back(name);
    }
    return names;
}

using Pkcs12Ptr = OpenSslOwner<PKCS12, PKCS12_free>;

inline Pkcs12Ptr read_pkcs12(const fs::path& path)
{
    const std::string der = test::read_file(path);
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    // Parses the whole file as DER; on malformed input the owner holds the null pointer d2i_PKCS12
    // returns.
    return Pkcs12Ptr(d2i_PKCS12(nullptr, &in, static_cast<long>(der.size())));
}

inline std::string der_of(X509* cert)
{
    // A first call with a null output only measures the encoding; the second writes into the sized
    // string and advances out.
    const int length = i2d_X509(cert, nullptr);
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return der;
}

// type is the bag's NID (certificate bag, shrouded key bag and so on); friendly_name is empty when
// the bag carries none.
struct BagInfo {
    int type;
    std::string friendly_name;
};

// The safe bags of the file, with the encrypted ones opened by the password.
inline std::vector<BagInfo> bags_of(PKCS12* p12, const char* password)
{
    std::vector<BagInfo> out;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        const int nid = OBJ_obj2nid(p7->type);
        // Only plain data and password-encrypted safes are opened; any other type leaves bags
        // null, so the inner loop runs no times and pop_free does nothing.
        if (nid == NID_pkcs7_data)
            bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted) {
            // Encrypted safes must use PBES2, otherwise the expectation fails.
            EXPECT_EQ(OBJ_obj2nid(p7->d.encrypted->enc_data->algorithm->algorithm), NID_pbes2);
            bags = PKCS12_unpack_p7encdata(p7, password, -1);
        }
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
            // The friendly name comes back as an allocated copy, taken into the std::string and
            // freed at once.
            char* name = PKCS12_get_friendlyname(bag);
            out.push_back({PKCS12_SAFEBAG_get_nid(bag), name ? name : ""});
            OPENSSL_free(name);
            // Shrouded key bags carry their own encryption, checked for PBES2 as well.
            if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
                const X509_ALGOR* alg = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
                EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_pbes2);
            }
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return out;
}

// The set of PEM files, written the way an issuance writes them.
inline Result<CertFilePaths> place(const fs::path& certs, std::string_view domain, std::string_view chain,
                            std::string_view key, std::optional<std::string_view> pfx_password = std::nullopt,
                            AcmeDirectory directory = AcmeDirectory::production)
{
    return test::place_cert_files(certs, domain, directory, chain, key, pfx_password);
}

// A whole set as an issuance stages it, cert.pfx and the readme included, put in place.
inline StagedCertFiles stage_whole_set(const fs::path& certs, std::string_view domain, const test::TestChain& chain,
                                std::string_view expires_at = "2027-01-01T00:00:00+00:00")
{
    // On a failed stage the test records the error and gets an empty StagedCertFiles; the pfx and
    // readme steps are then skipped.
    auto staged = stage_cert_files(certs, domain, AcmeDirectory::production, chain.chain_pem, chain.leaf_key_pem,
                                   expires_at);
    EXPECT_TRUE(staged) << staged.error().to_text() << staged.error().detail().value_or("");
    if (!staged)
        return {};
    auto pfx = build_cert_pfx(chain.chain_pem, chain.leaf_key_pem, k_password);
    EXPECT_TRUE(pfx && stage_cert_pfx(*staged, *pfx));
    // The readme is told the pfx was written, with the same password the pfx was built with.
    EXPECT_TRUE(stage_cert_readme(*staged, domain, k_password, PfxWritten::yes));
    return *staged;
}

inline void place_whole_set(const fs::path& certs, std::string_view domain, const test::TestChain& chain)
{
    const StagedCertFiles staged = stage_whole_set(certs, domain, chain);
    auto placed = put_staged_cert_files_in_place(staged);
    // ASSERT returns from the function on failure, so finish_cert_files runs only after the set is
    // in place.
    ASSERT_TRUE(placed) << placed.error().to_text() << placed.error().detail().value_or("");
    finish_cert_files(staged);
}

}  // namespace ombri::cert_test
