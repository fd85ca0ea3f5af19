// The provider client whose TXT records are kept in the store until they are removed, and whose
// removal after a cancel waits for a create that was still under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "acme/remembered_txt.hpp"
#include "acme/txt_removal.hpp"
#include "common/http_client.hpp"
#include "storage/migrations.hpp"
#include "storage/txt_cleanups.hpp"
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
        return listed ? listed->size() : 0;
    }

    test::TempDir dir;
    std::shared_ptr<SharedDatabase> db = open_store(dir.path() / "ssl_cert.db");
    std::shared_ptr<LateProvider> late = std::make_shared<LateProvider>();
    RememberingDnsProvider provider{late, db, 7};
    Runtime runtime{2};
    const std::vector<CreatedTxtRecord> records{{"_acme-challenge.a.test", "v1", "a.test"}};
};

TEST_F(RememberedTxt, ARecordStaysListedUntilItsRemovalSucceeds)
{
    late->open();
    ASSERT_TRUE(provider.add_txt_record("a.test", "_acme-challenge.a.test", "v1").wait(runtime));
    auto listed = list_txt_cleanups(*db->lock());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].provider_id, 7);
    EXPECT_EQ((*listed)[0].domain, "a.test");
    EXPECT_EQ((*listed)[0].record_name, "_acme-challenge.a.test");
    EXPECT_EQ((*listed)[0].value, "v1");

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

    remove_txt_records_in_background("the test", std::make_shared<RememberingDnsProvider>(late, db, 7), records);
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

}  // namespace
}  // namespace ombri
