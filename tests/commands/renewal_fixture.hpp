// Certificate rows for the certificate, renewal, notice and scheduler tests, on the issue
// fixture's real state and run time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands/issue_fixture.hpp"
#include "storage/certificates.hpp"
#include "storage/settings.hpp"

namespace ombri::test {

// One certificate row for add_certificate. By default it is an issued http01 production row with a
// contact address and no provider, issued 60 days before the fixture's now and expiring 90 days
// after it, so its lifetime is 150 days.
struct CertSpec {
    std::string domain;
    // Both offsets are measured from the fixture's now: expires_in counts forward and issued_ago
    // counts back, so a negative expires_in gives a row that has already expired.
    std::chrono::seconds expires_in{std::chrono::hours(24 * 90)};
    std::chrono::seconds issued_ago{std::chrono::hours(24 * 60)};
    std::string challenge_type = "http01";
    std::string directory = "production";
    CertificateStatus status = CertificateStatus::Issued;
    std::optional<std::int64_t> provider_id = std::nullopt;
    std::optional<std::string> contact_email = std::string("owner@shop.test");
    std::vector<std::string> alt_names = {};
    // The stored renewal date, from now; none left empty.
    std::optional<std::chrono::seconds> renew_in = std::nullopt;
    std::optional<std::string> last_error = std::nullopt;
};

// Adds certificate rows, row and setting readers, and a completing runner to the issue fixture.
// Every time is taken from one fixed now.
struct RenewalFixture : IssueTest {
    // The time every row's expiry is counted from.
    SystemTime now = system_now();

    // Builds the record from the spec. The chain and key paths come from the domain, so
    // "shop.test" gives "/c/shop.test" and "/k/shop.test". Both times are formatted as RFC 3339
    // UTC from now. The row is inserted while the database lock is held. On failure it records a
    // test failure and returns 0.
    std::int64_t add_certificate(const CertSpec& spec)
    {
        CertificateRecord record;
        record.domain = spec.domain;
        record.alt_names = spec.alt_names;
        record.challenge_type = spec.challenge_type;
        record.provider_id = spec.provider_id;
        record.directory = spec.directory;
        record.status = spec.status;
        record.cert_chain_path = "/c/" + spec.domain;
        record.private_key_path = "/k/" + spec.domain;
        record.issued_at = format_rfc3339_utc(now - spec.issued_ago);
        record.expires_at = format_rfc3339_utc(now + spec.expires_in);
        record.contact_email = spec.contact_email;
        // With no renew_in, renew_after is not set and keeps the record's default.
        if (spec.renew_in)
            record.renew_after = format_rfc3339_utc(now + *spec.renew_in);
        record.last_error = spec.last_error;
        auto db = state->db()->lock();
        auto id = insert_certificate_record(*db, record);
        EXPECT_TRUE(id.has_value());
        return id ? *id : 0;
    }

    const std::filesystem::path& dir_path() const { return dir.path(); }

    // Reads through a Database that the caller already holds, whereas row takes the lock itself.
    static CertificateRecord row_locked(Database& db, std::int64_t id)
    {
        auto found = get_certificate_record(db, id);
        // found holds an optional inside a result, so both the lookup and the row must be present;
        // otherwise the caller gets an empty record.
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : CertificateRecord{};
    }

    CertificateRecord row(std::int64_t id)
    {
        auto db = state->db()->lock();
        auto found = get_certificate_record(*db, id);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : CertificateRecord{};
    }

    void set_setting(std::string_view key, std::string_view value)
    {
        auto db = state->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, key, value).has_value());
    }

    // Answers nullopt both when the key has no row and when the read fails.
    std::optional<std::string> setting(std::string_view key)
    {
        auto db = state->db()->lock();
        auto value = get_setting_value(*db, key);
        return value ? *value : std::nullopt;
    }

    // A runner that records its job and completes it at once.
    IssueJobRunner completing_runner()
    {
        // Records the job before completing it, so a test that sees the job recorded can then wait
        // for it to finish.
        return [this](IssueJob job) {
            record(job);
            complete_job(job);
        };
    }
};

}  // namespace ombri::test
