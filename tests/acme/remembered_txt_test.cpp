// The provider client whose TXT records are kept in the store until they are removed, and whose
// removal after a cancel waits for a create that was still under way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "acme/remembered_txt.hpp"
#include "commands/providers.hpp"
#include "logs/logger.hpp"
#include "acme/txt_removal.hpp"
#include "common/http_client.hpp"
#include "common/main_thread.hpp"
#include "lib/startup_recovery.hpp"
#include "storage/migrations.hpp"
#include "storage/txt_cleanups.hpp"
#include "support/cloudflare_standin.hpp"
#include "support/fake_data_protection.hpp"
#include "support/logged.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

using namespace std::chrono_literals;

// A provider whose create makes the record only once the test lets it, as a provider's API does
// that answers late: a request the client gave up meanwhile still makes the record.
class LateProvider final : public DnsProvider {
public:
    std::string_view provider_kind_name() const override { return "cloudflare"; }
    DnsOperation add_txt_record(std::string_view, std::string_view name, std::string_view value) override
    {
        return DnsOperation([this, key = std::string(name) + " " + std::string(value)]() -> Result<void> {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_open; });
            m_live.insert(key);
            return {};
        });
    }
    DnsOperation remove_txt_record(std::string_view, std::string_view name, std::string_view value) override
    {
        return DnsOperation([this, key = std::string(name) + " " + std::string(value)]() -> Result<void> {
            std::lock_guard lock(m_mutex);
            ++m_removals;
            if (m_refuse_removal)
                return unexpected(BackendError(ErrorCode::DnsProviderApi, "removal refused"));
            m_live.erase(key);
            return {};
        });
    }
    DnsOperation test_credentials() override
    {
        return DnsOperation([]() -> Result<void> { return {}; });
    }

    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void refuse_removal(bool refuse)
    {
        std::lock_guard lock(m_mutex);
        m_refuse_removal = refuse;
    }
    std::set<std::string> live()
    {
        std::lock_guard lock(m_mutex);
        return m_live;
    }
    int removals()
    {
        std::lock_guard lock(m_mutex);
        return m_removals;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_refuse_removal = false;
    std::set<std::string> m_live;
    int m_removals = 0;
};

std::shared_ptr<SharedDatabase> open_store(const std::filesystem::path& path)
{
    auto opened = open_database(path);
    if (!opened)
        throw std::runtime_error(opened.error().message);
    return std::make_shared<SharedDatabase>(std::move(*opened));
}

class RememberedTxt : public ::testing::Test {
protected:
    std::size_t rows()
    {
        auto listed = list_txt_cleanups(*db->lock());
        EXPECT_TRUE(listed);
        return listed ? listed->rows.size() : 0;
    }

    test::TempDir dir;
    std::shared_ptr<SharedDatabase> db = open_store(dir.path() / "ssl_cert.db");
    std::shared_ptr<LateProvider> late = std::make_shared<LateProvider>();
    const ProviderRecord owner = [] {
        ProviderRecord record;
        record.id = 7;
        record.kind = ProviderKind::Cloudflare;
        record.secret_ref = "dns_provider:seven";
        return record;
    }();
    RememberingDnsProvider provider{late, db, owner};
    Runtime runtime{2};
    const std::vector<CreatedTxtRecord> records{{"_acme-challenge.a.test", "v1", "a.test"}};
};

TEST_F(RememberedTxt, ARecordStaysListedUntilItsRemovalSucceeds)
{
    late->open();
    ASSERT_TRUE(provider.add_txt_record("a.test", "_acme-challenge.a.test", "v1").wait(runtime));
    auto listed = list_txt_cleanups(*db->lock());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->rows.size(), 1u);
    const TxtCleanupRow& row = listed->rows[0];
    EXPECT_EQ(row.owner.id, 7);
    EXPECT_EQ(row.owner.secret_ref, "dns_provider:seven");
    EXPECT_EQ(provider_kind_text(row.owner), "cloudflare");
    EXPECT_EQ(row.domain, "a.test");
    EXPECT_EQ(row.record_name, "_acme-challenge.a.test");
    EXPECT_EQ(row.value, "v1");

    late->refuse_removal(true);
    remove_created_txt_records(&provider, records, 5s);
    EXPECT_EQ(rows(), 1u);
    late->refuse_removal(false);
    remove_created_txt_records(&provider, records, 5s);
    EXPECT_EQ(rows(), 0u);
    EXPECT_TRUE(late->live().empty());
}

// The job's wait for the create ends with its cancel; the create goes on, and the removal that
// follows waits for it and removes the record it made.
TEST_F(RememberedTxt, ARemovalAfterACancelWaitsForTheCreateInFlight)
{
    std::atomic<bool> cancel{false};
    Result<void> added;
    {
        http::AbortScope job([&] { return cancel.load(); });
        std::thread canceler([&] {
            std::this_thread::sleep_for(50ms);
            cancel = true;
        });
        added = provider.add_txt_record("a.test", "_acme-challenge.a.test", "v1").wait(runtime);
        canceler.join();
        // As the runner sees it: the job was canceled.
        EXPECT_TRUE(job.aborted());
    }
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code(), ErrorCode::Canceled);
    EXPECT_EQ(rows(), 1u);

    remove_txt_records_in_background("the test", std::make_shared<RememberingDnsProvider>(late, db, owner), records);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(late->removals(), 0) << "the removal did not wait for the create";
    late->open();
    wait_for_background_txt_removals();
    EXPECT_EQ(late->removals(), 1);
    EXPECT_TRUE(late->live().empty());
    EXPECT_EQ(rows(), 0u);
}

// A create that has not ended within the removal's limit leaves the record listed, for the next
// start.
TEST_F(RememberedTxt, ARemovalThatOutlastsItsLimitLeavesTheRecordListed)
{
    std::atomic<bool> cancel{true};
    {
        http::AbortScope job([&] { return cancel.load(); });
        EXPECT_FALSE(provider.add_txt_record("a.test", "_acme-challenge.a.test", "v1").wait(runtime));
    }
    remove_created_txt_records(&provider, records, 200ms);
    EXPECT_EQ(late->removals(), 0);
    EXPECT_EQ(rows(), 1u);
    late->open();
    // The create ends on its own thread; a later removal finds the record.
    remove_created_txt_records(&provider, records, 5s);
    EXPECT_TRUE(late->live().empty());
    EXPECT_EQ(rows(), 0u);
}

// The pass over the records the store lists, through a Cloudflare stand-in: each record is
// removed with the credentials that made it, one not found yet is looked for again while a
// create sent before could still land, and one whose removal keeps failing is given up within
// its bounds with a warning that names it and its provider.
class RememberedTxtPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto created = open_app_state(dir.path() / "data", "linux", false,
                                      std::make_shared<test::FakeDataProtection>());
        ASSERT_TRUE(created) << created.error().to_text();
        state = *created;
        provider_id = add_provider("cf", "dns_provider:one", "tok");
    }

    std::int64_t add_provider(const std::string& label, const std::string& secret_ref, const std::string& token)
    {
        EXPECT_TRUE(state->secrets()->set_secret(secret_ref, R"({"api_token":")" + token + R"("})"));
        auto db = state->db()->lock();
        auto id = insert_provider_record(*db, ProviderKind::Cloudflare, label, "{}", secret_ref);
        EXPECT_TRUE(id);
        return id ? *id : 0;
    }

    ProviderRecord provider(std::int64_t id)
    {
        auto db = state->db()->lock();
        auto found = get_provider_record(*db, id);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : ProviderRecord{};
    }

    // A record noted by an earlier run, `age` old, that has made `tries` removals.
    void note(const ProviderRecord& owner, const std::string& host, std::chrono::seconds age, int tries = 0)
    {
        auto db = state->db()->lock();
        auto id = insert_txt_cleanup(*db, owner, host, "_acme-challenge." + host, "v-" + host);
        ASSERT_TRUE(id);
        auto stmt = db->prepare("UPDATE txt_cleanups SET created_at = datetime('now', ?1), tries = ?2 WHERE id = ?3");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind(1, "-" + std::to_string(age.count()) + " seconds"));
        ASSERT_TRUE(stmt->bind(2, std::int64_t{tries}));
        ASSERT_TRUE(stmt->bind(3, *id));
        ASSERT_TRUE(stmt->run());
    }

    void put_record(const std::string& host)
    {
        // Record ids are of the API's form: no dots.
        std::string id = "rec-" + host;
        std::replace(id.begin(), id.end(), '.', '-');
        cloudflare.add_record({id, "zone-1", "_acme-challenge." + host, "v-" + host, 60});
    }

    std::vector<TxtCleanupRow> rows()
    {
        auto listed = list_txt_cleanups(*state->db()->lock());
        EXPECT_TRUE(listed);
        return listed ? listed->rows : std::vector<TxtCleanupRow>{};
    }

    // The newest lines of the log, for a failure's message.
    static std::string log_tail()
    {
        std::string out;
        for (const auto& entry : Logger::process().newest(20))
            out += "\n" + entry.msg;
        return out;
    }

    static bool logged_containing(std::string_view part)
    {
        for (const auto& entry : Logger::process().newest(2000))
            if (entry.msg.find(part) != std::string::npos)
                return true;
        return false;
    }

    test::TempDir dir;
    test::CloudflareStandin cloudflare{"tok", {{"ombri.test", "zone-1"}}};
    test::ScopedEnv base{"OMBRI_CLOUDFLARE_API_BASE", cloudflare.base_url()};
    std::shared_ptr<AppState> state;
    std::int64_t provider_id = 0;
};

TEST_F(RememberedTxtPass, ARecordThatLandsAfterTheFirstLookIsRemovedByALaterOne)
{
    // Noted so long ago that a create sent then could land only a few seconds from now.
    note(provider(provider_id), "late.ombri.test", k_txt_landing_time - 5s);
    // Old enough that nothing more can land: one look that finds nothing forgets it.
    note(provider(provider_id), "old.ombri.test", 1h);
    const auto started = std::chrono::steady_clock::now();
    remove_remembered_txt_records(*state);
    std::this_thread::sleep_for(1s);
    put_record("late.ombri.test");
    wait_for_background_txt_removals();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_TRUE(cloudflare.records().empty()) << "the record that landed late stayed";
    EXPECT_TRUE(rows().empty());
}

// The provider's id now belongs to other credentials (as after an import): the record goes
// with the credentials that made it.
TEST_F(RememberedTxtPass, ARecordIsRemovedWithTheCredentialsThatMadeIt)
{
    const ProviderRecord maker = provider(provider_id);
    note(maker, "a.ombri.test", 1h);
    put_record("a.ombri.test");
    {
        auto db = state->db()->lock();
        ASSERT_TRUE(db->execute("UPDATE dns_providers SET secret_ref = 'dns_provider:two', label = 'other'"));
    }
    ASSERT_TRUE(state->secrets()->set_secret("dns_provider:two", R"({"api_token":"another account"})"));
    remove_remembered_txt_records(*state);
    wait_for_background_txt_removals();
    EXPECT_TRUE(cloudflare.records().empty()) << log_tail();
    EXPECT_TRUE(rows().empty());
}

// The credentials that made a record are gone from the vault (removed, or the vault set aside
// as damaged) and the user has entered them again at the provider: the provider with the
// record's id and kind removes it with its current ones, and the log says so. A provider of
// another kind, or one whose own credentials are gone too, does not: the record stays listed.
TEST_F(RememberedTxtPass, ARecordWhoseCredentialsAreGoneIsRemovedWithTheProvidersCurrentOnes)
{
    struct Case {
        std::string name;
        std::string kind;      // of provider 1 now
        std::string token;     // of its current credentials; empty: none in the vault
        bool removed;
    };
    const std::vector<Case> cases = {
        {"saved again with the same kind", "cloudflare", "tok", true},
        {"saved again as another kind", "dnspod", "tok", false},
        {"its current credentials gone too", "cloudflare", "", false},
    };
    const ProviderRecord maker = provider(provider_id);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string host = "gone" + std::to_string(i) + ".ombri.test";
        const std::string current_ref = "dns_provider:now" + std::to_string(i);
        clear_logs();
        note(maker, host, 1h);
        put_record(host);
        ASSERT_TRUE(state->secrets()->delete_secret(maker.secret_ref));
        if (!c.token.empty()) {
            const std::string secret = R"({"api_token":")" + c.token + R"(","login_token":")" + c.token + R"("})";
            ASSERT_TRUE(state->secrets()->set_secret(current_ref, secret));
        }
        {
            auto db = state->db()->lock();
            auto stmt = db->prepare("UPDATE dns_providers SET kind = ?1, secret_ref = ?2 WHERE id = ?3");
            ASSERT_TRUE(stmt);
            ASSERT_TRUE(stmt->bind(1, c.kind));
            ASSERT_TRUE(stmt->bind(2, current_ref));
            ASSERT_TRUE(stmt->bind(3, provider_id));
            ASSERT_TRUE(stmt->run());
        }
        remove_remembered_txt_records(*state);
        wait_for_background_txt_removals();
        const auto at_provider = cloudflare.records();
        EXPECT_EQ(std::none_of(at_provider.begin(), at_provider.end(),
                               [&](const auto& record) { return record.name == "_acme-challenge." + host; }),
                  c.removed)
            << log_tail();
        const auto left = rows();
        EXPECT_EQ(left.empty(), c.removed);
        const std::string adopted = "TXT clean-up: the credentials that made 1 record(s) of DNS provider " +
                                    std::to_string(provider_id) + " \"cf\" (cloudflare) are gone from the vault; "
                                    "they are removed with its current credentials";
        EXPECT_EQ(test::logged(adopted), c.removed) << log_tail();
        if (!c.removed) {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].owner.secret_ref, maker.secret_ref);
            EXPECT_EQ(left[0].tries, 1);
        }
        auto db = state->db()->lock();
        ASSERT_TRUE(db->execute("DELETE FROM txt_cleanups"));
    }
}

// Rows with a value of the wrong type in one of their columns stop no other row: each is given up
// at once with a warning that names its id, and the readable rows' records are removed.
TEST_F(RememberedTxtPass, AnUnreadableRowIsGivenUpByItsIdAndTheOthersAreRemoved)
{
    const ProviderRecord maker = provider(provider_id);
    const std::vector<std::string> spoilers = {
        "provider_id = 'one'", "provider_label = X'00'", "domain = X'00'",
        "value = X'00'",       "tries = 'many'",         "made = 'yes'",
    };
    std::vector<std::int64_t> bad_ids;
    for (std::size_t i = 0; i < spoilers.size(); ++i) {
        note(maker, "bad" + std::to_string(i) + ".ombri.test", 1h);
        auto db = state->db()->lock();
        bad_ids.push_back(db->last_insert_rowid());
        ASSERT_TRUE(db->execute("UPDATE txt_cleanups SET " + spoilers[i] + " WHERE id = " +
                                std::to_string(bad_ids.back())));
    }
    for (int i = 0; i < 4; ++i) {
        const std::string host = "good" + std::to_string(i) + ".ombri.test";
        note(maker, host, 1h);
        put_record(host);
    }
    remove_remembered_txt_records(*state);
    wait_for_background_txt_removals();
    EXPECT_TRUE(cloudflare.records().empty()) << log_tail();
    for (std::size_t i = 0; i < spoilers.size(); ++i) {
        SCOPED_TRACE(spoilers[i]);
        EXPECT_TRUE(logged_containing("TXT clean-up row " + std::to_string(bad_ids[i]) + " (record "));
    }
    EXPECT_FALSE(logged_containing("the TXT records left to remove cannot be read"));
    auto db = state->db()->lock();
    auto count = db->prepare("SELECT count(*) FROM txt_cleanups");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count->single_i64(), 0);
}

TEST_F(RememberedTxtPass, ARemovalThatKeepsFailingIsGivenUpWithinItsBounds)
{
    // A token the account refuses: every removal fails.
    const ProviderRecord refused = provider(add_provider("refused", "dns_provider:bad", "revoked"));
    struct Case {
        std::string host;
        std::chrono::seconds age;
        int tries;
        bool given_up;
    };
    const std::vector<Case> cases = {
        {"young.ombri.test", std::chrono::seconds(k_txt_landing_time) + 10s, 0, false},
        {"tried.ombri.test", 1h, static_cast<int>(k_txt_max_tries) - 2, false},
        {"last.ombri.test", 1h, static_cast<int>(k_txt_max_tries) - 1, true},
        {"aged.ombri.test", std::chrono::duration_cast<std::chrono::seconds>(k_txt_max_age) + 1s, 0, true},
    };
    for (const auto& c : cases)
        note(refused, c.host, c.age, c.tries);
    remove_remembered_txt_records(*state);
    wait_for_background_txt_removals();
    std::map<std::string, std::int64_t> left;
    for (const auto& row : rows())
        left[row.domain] = row.tries;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(left.contains(c.host), !c.given_up);
        if (!c.given_up) {
            EXPECT_EQ(left[c.host], c.tries + 1);
        }
        const std::string warning = "TXT record _acme-challenge." + c.host + " with value \"v-" + c.host +
                                    "\" (for " + c.host + "), made with DNS provider " +
                                    std::to_string(refused.id) + " \"refused\" (cloudflare), is given up";
        EXPECT_EQ(logged_containing(warning), c.given_up);
    }
}

// The deletion waits on the provider: on the main thread, where the page's commands ran it once,
// the test build ends the program instead of letting the window stand still.
TEST_F(RememberedTxtPass, DeletingAProviderOnTheMainThreadFailsLoudly)
{
    ASSERT_TRUE(main_thread_waits_fail());
    const ProviderRecord maker = provider(provider_id);
    note(maker, "main.ombri.test", 1h);
    put_record("main.ombri.test");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const MainThreadClaim main_thread;
            (void)delete_provider(*state, provider_id);
        },
        "was called on the main thread");
    // Off the main thread it goes through.
    auto removed = delete_provider(*state, provider_id);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->empty());
}

// Deleting a provider removes its records while its credentials are at hand; one that cannot
// be removed is named in a warning, and no row is left that no credentials could remove.
TEST_F(RememberedTxtPass, DeletingAProviderRemovesItsRecordsFirst)
{
    const ProviderRecord maker = provider(provider_id);
    note(maker, "gone.ombri.test", 1h);
    put_record("gone.ombri.test");
    const ProviderRecord refused = provider(add_provider("refused", "dns_provider:bad", "revoked"));
    note(refused, "stays.ombri.test", 1h);
    put_record("stays.ombri.test");

    auto removed = delete_provider(*state, provider_id);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, std::vector<std::string>{});
    ASSERT_EQ(cloudflare.records().size(), 1u);
    EXPECT_EQ(cloudflare.records()[0].name, "_acme-challenge.stays.ombri.test");
    // The answer names what stays, for the page to show.
    auto kept = delete_provider(*state, refused.id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, std::vector<std::string>{"_acme-challenge.stays.ombri.test"});
    EXPECT_EQ(cloudflare.records().size(), 1u);
    EXPECT_TRUE(logged_containing("TXT record _acme-challenge.stays.ombri.test with value \"v-stays.ombri.test\""));
    EXPECT_TRUE(test::logged("provider deleted with 1 TXT record(s) left at it: _acme-challenge.stays.ombri.test"));
    EXPECT_TRUE(rows().empty());
    auto db = state->db()->lock();
    EXPECT_FALSE(*get_provider_record(*db, refused.id));
}

// A new save of a provider's credentials keeps the former ones while a record they made is
// still to be removed.
TEST_F(RememberedTxtPass, ANewSaveKeepsTheCredentialsOfRecordsStillToRemove)
{
    note(provider(provider_id), "a.ombri.test", 1h);
    put_record("a.ombri.test");
    ProviderInput input;
    input.id = provider_id;
    input.kind = "cloudflare";
    input.label = "cf";
    input.config = json::Json{{"api_token", "a new token"}};
    ASSERT_TRUE(save_provider(*state, input));
    auto kept = state->secrets()->get_secret("dns_provider:one");
    ASSERT_TRUE(kept && *kept) << "the credentials of the record went";
    remove_remembered_txt_records(*state);
    wait_for_background_txt_removals();
    EXPECT_TRUE(cloudflare.records().empty()) << log_tail();
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace ombri
