/*
 * Writes a certificate's files through the same staging, put-in-place and finish steps an issuance
 * uses, so a test gets a stored certificate without running a job. place_cert_files stages
 * fullchain.pem and privkey.pem, adds the PFX when a password is given, and then moves the set
 * into place. Whenever a step after staging fails, it drops the staged files before returning the
 * error. leave_unsettled_change stages a new chain and key, then uses the step hook to break the
 * swap halfway, so the folder's change stays unsettled.
 */
#include "support/cert_files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_pki.hpp"

namespace ombri::test {

Result<CertFilePaths> place_cert_files(const std::filesystem::path& certs_dir, std::string_view domain,
                                       AcmeDirectory directory, std::string_view chain_pem, std::string_view key_pem,
                                       std::optional<std::string_view> pfx_password)
{
    auto staged = stage_cert_files(certs_dir, domain, directory, chain_pem, key_pem, "");
    if (!staged)
        return unexpected(std::move(staged).error());
    if (pfx_password) {
        auto der = build_cert_pfx(chain_pem, key_pem, *pfx_password);
        // A failed PFX build becomes the same Result<void> as a failed PFX staging, so one branch
        // drops the staged set for both.
        Result<void> pfx = der ? stage_cert_pfx(*staged, *der) : Result<void>(unexpected(der.error()));
        if (!pfx) {
            drop_staged_cert_files(*staged);
            return unexpected(std::move(pfx).error());
        }
    }
    if (auto placed = put_staged_cert_files_in_place(*staged); !placed) {
        drop_staged_cert_files(*staged);
        return unexpected(std::move(placed).error());
    }
    finish_cert_files(*staged);
    return staged->final_paths;
}

std::filesystem::path leave_unsettled_change(const std::filesystem::path& certs_dir, std::string_view domain,
                                             AcmeDirectory directory)
{
    const auto next = make_test_chain(2, TestKeyType::ec_p384, std::string(domain));
    auto staged = stage_cert_files(certs_dir, domain, directory, next.chain_pem, next.leaf_key_pem,
                                   "2027-06-01T00:00:00+00:00");
    EXPECT_TRUE(staged);
    if (!staged)
        return {};
    const std::filesystem::path blocker = staged->final_paths.chain;
    // At half_swapped the key's temporary file is deleted and a directory is put where the chain
    // goes, so the key cannot follow and the earlier chain cannot return; the previous hook is
    // restored right after the call.
    auto saved = set_cert_step_hook([&](CertStep step) {
        if (step != CertStep::half_swapped)
            return;
        std::filesystem::remove(staged->dir / "privkey.pem.tmp");
        std::filesystem::remove(blocker);
        std::filesystem::create_directories(blocker / "in-the-way");
    });
    auto placed = put_staged_cert_files_in_place(*staged);
    set_cert_step_hook(std::move(saved));
    EXPECT_FALSE(placed);
    return blocker;
}

}  // namespace ombri::test
