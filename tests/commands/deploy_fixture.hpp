// A real application state in a temporary data directory with certificate rows whose files the
// tests write into the rows' own certificate directories, for the deployment commands.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cert/files.hpp"
#include "lib/startup_recovery.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/settings.hpp"
#include "support/cert_files.hpp"
#include "support/fake_data_protection.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri::test {

struct StoredCertificate {
    std::int64_t id = 0;
    std::filesystem::path dir;
    TestChain chain;
};

struct DeployTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<AppState> state = make_state();

    std::shared_ptr<AppState> make_state(const std::string& platform = "linux")
    {
        auto made = open_app_state(dir / "data", platform, false, std::make_shared<FakeDataProtection>());
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }

    // The row an earlier release let set_setting store, which no reading takes.
    void store_pfx_password_row(const std::string& password)
    {
        auto db = state->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, "pfx_password", password).has_value());
    }

    // See test::leave_unsettled_change; for a production certificate of a plain name.
    std::filesystem::path leave_unsettled_change(const StoredCertificate& stored)
    {
        return test::leave_unsettled_change(state->certs_dir(), stored.dir.filename().string(),
                                            AcmeDirectory::production);
    }

    static std::string pfx_password() { return std::string(k_pfx_password); }

    // A row with its PEM files (and cert.pfx under the current password when asked) in the
    // directory the program keeps them in. `stored_dir`, when given, is where the row's stored
    // paths point instead.
    StoredCertificate store(const std::string& domain, const std::string& directory = "production",
                            PfxWritten pfx = PfxWritten::yes, const std::filesystem::path& stored_dir = {})
    {
        StoredCertificate stored;
        stored.chain = make_test_chain(2, TestKeyType::ec_p384, domain);
        const std::string password = pfx_password();
        auto files = place_cert_files(state->certs_dir(), domain, acme_directory_of(directory), stored.chain.chain_pem,
                                      stored.chain.leaf_key_pem,
                                      pfx == PfxWritten::yes ? std::optional<std::string_view>(password) : std::nullopt);
        EXPECT_TRUE(files.has_value());
        stored.dir = files->chain.parent_path();

        const std::filesystem::path paths_dir = stored_dir.empty() ? stored.dir : stored_dir;
        CertificateRecord record;
        record.domain = domain;
        record.challenge_type = "http01";
        record.directory = directory;
        record.cert_chain_path = (paths_dir / "fullchain.pem").string();
        record.private_key_path = (paths_dir / "privkey.pem").string();
        record.issued_at = "2026-12-01T00:00:00+00:00";
        record.expires_at = "2027-03-01T00:00:00+00:00";
        auto db = state->db()->lock();
        auto id = insert_certificate_record(*db, record);
        EXPECT_TRUE(id.has_value());
        stored.id = id.value_or(0);
        return stored;
    }
};

}  // namespace ombri::test
