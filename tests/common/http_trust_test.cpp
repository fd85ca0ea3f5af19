// Which roots the HTTP client trusts, against Pebble's HTTPS on loopback (signed by a throwaway
// root that no system trusts).
#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "support/pebble.hpp"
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

}  // namespace
}  // namespace ombri
