// Which roots the HTTP client trusts, against Pebble's HTTPS on loopback (signed by a throwaway
// root that no system trusts).
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "common/http_client.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri {
namespace {

TEST(HttpTrust, RootsOfTheRequest)
{
    test::Pebble pebble(test::PebbleOptions{});
    test::TempDir dir;
    const auto other_root = dir.path() / "other-root.pem";
    const auto chain = test::make_test_chain(1, test::TestKeyType::ec_p384, "other.test");
    test::write_file(other_root, chain.chain_pem);

    struct Case {
        const char* what;
        std::string extra_ca_file;
        bool system_roots;
        bool answers;
    };
    const Case cases[] = {
        {"system roots alone", "", true, false},
        {"system roots and the test root", pebble.https_root_file().string(), true, true},
        {"the test root alone", pebble.https_root_file().string(), false, true},
        {"another root alone", other_root.string(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::Request request;
        request.url = pebble.directory_url();
        request.extra_ca_file = c.extra_ca_file;
        request.system_roots = c.system_roots;
        auto response = http::send(request);
        EXPECT_EQ(response.has_value() && response->status == 200, c.answers)
            << (response ? std::to_string(response->status) : response.error());
    }
}

// The system's roots are read from a hashed directory root by root as chains need them: a root
// that is only linked there under its subject hash is trusted. The directory is chosen once per
// process, and each test runs in a process of its own.
TEST(HttpTrust, SystemRootsFromTheirHashedDirectory)
{
    test::Pebble pebble(test::PebbleOptions{});
    test::TempDir dir;
    std::FILE* file = std::fopen(pebble.https_root_file().c_str(), "rb");
    ASSERT_NE(file, nullptr);
    X509* root = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_NE(root, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(root));
    X509_free(root);
    std::filesystem::create_symlink(pebble.https_root_file(), dir.path() / name);
    test::ScopedEnv cert_dir(X509_get_default_cert_dir_env(), dir.path().string());

    http::Request request;
    request.url = pebble.directory_url();
    request.system_roots = true;
    auto response = http::send(request);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
}

}  // namespace
}  // namespace ombri
