/*
 * Tests the DNS provider store: how kind names map to and from ProviderKind, and how provider rows
 * are inserted, read, updated and listed on the StoreTest database. Other cases cover how a row
 * becomes its JSON view, with config keys sorted and secret_ref and secret-bearing config members
 * dropped. The rest cover how odd stored values are handled: unknown kinds, bad config JSON and
 * columns of the wrong type are either shown or left out without failing the whole list.
 */
#include <gtest/gtest.h>

#include "storage/providers.hpp"
#include "store_fixture.hpp"

namespace ombri::test {
namespace {

TEST(ProviderKind, StoredNames)
{
    // Only the three exact lowercase names map to their own kind; any other text, a capitalised
    // name, an unknown name or the empty string, parses as Dnspod.
    const std::pair<const char*, ProviderKind> cases[] = {
        {"cloudflare", ProviderKind::Cloudflare}, {"aliyun", ProviderKind::Aliyun}, {"dnspod", ProviderKind::Dnspod},
        {"Cloudflare", ProviderKind::Dnspod},     {"route53", ProviderKind::Dnspod}, {"", ProviderKind::Dnspod},
    };
    for (const auto& [text, kind] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_provider_kind(text), kind);
    }
    // provider_kind_name goes the other way and gives the stored lowercase name.
    EXPECT_EQ(provider_kind_name(ProviderKind::Aliyun), "aliyun");
}

TEST_F(StoreTest, ProviderRowsAndViews)
{
    // A freshly migrated database has no provider rows, so the list is an empty success rather
    // than an error.
    EXPECT_TRUE(list_provider_records(db)->empty());

    // The config has unsorted keys at several depths, including inside an array, so the dump below
    // can show that the view sorts object keys at every depth while keeping array order.
    auto id = insert_provider_record(db, ProviderKind::Cloudflare, "main", R"({"b":1,"a":{"z":true,"y":[{"d":1,"c":2}]}})",
                                     "dns_provider:0f");
    // insert returns the new row's id; on failure the store's error message is printed.
    ASSERT_TRUE(id.has_value()) << id.error().message;
    auto record = get_provider_record(db, *id);
    // get_provider_record nests an optional inside the result: the outer layer is the read
    // succeeding, the inner one is the row existing.
    ASSERT_TRUE(record.has_value() && record->has_value());
    EXPECT_EQ((*record)->kind, ProviderKind::Cloudflare);
    EXPECT_EQ((*record)->secret_ref, "dns_provider:0f");
    EXPECT_TRUE((*record)->enabled);
    // enabled is not passed to insert, so it comes from the column default of 1.
    EXPECT_EQ(query_int(db, "SELECT enabled FROM dns_providers"), 1);

    // The expected dump fixes member order and the id 1 of the first row in a fresh table;
    // created_at is taken from the record because the database clock sets it.
    const auto view = to_json(to_provider_view(**record));
    EXPECT_EQ(json::dump(view), R"({"id":1,"kind":"cloudflare","label":"main",)"
                                R"("config":{"a":{"y":[{"c":2,"d":1}],"z":true},"b":1},"enabled":true,)"
                                R"("created_at":")" + (*record)->created_at + R"("})");
    // secret_ref never appears in the view.
    EXPECT_EQ(view.find("secret_ref"), view.end());
    // An id with no row reads successfully as an empty optional, not as an error.
    EXPECT_EQ(*get_provider_record(db, *id + 1), std::nullopt);
}

TEST_F(StoreTest, ProviderViewOfOddRows)
{
    // Each case writes one row straight through SQL, past insert_provider_record, and states what
    // the view and unknown_kind must then show.
    struct Case {
        const char* kind;
        const char* config_json;
        int enabled;
        const char* shown_kind;
        const char* shown_config;
        bool shown_enabled;
        bool unknown;
    };
    // Config that fails to parse, including an object with a repeated key, is shown as {}; valid
    // JSON that is not an object is shown as stored; any non-zero enabled reads as true.
    const Case cases[] = {
        // A kind none of the three is shown as stored, never as DNSPod.
        {"Cloudflare", "not json", 1, "Cloudflare", "{}", true, true},
        {"", "{}", 1, "", "{}", true, true},
        {"aliyun", "[1,2]", 2, "aliyun", "[1,2]", true, false},
        {"dnspod", R"({"a":1,"a":2})", 0, "dnspod", "{}", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config_json);
        // The table is emptied for each case so the list holds only that case's row.
        exec(db, "DELETE FROM dns_providers");
        // secret_ref is fixed to 's' because the cases do not vary it.
        auto stmt = db.prepare("INSERT INTO dns_providers (kind, config_json, secret_ref, enabled) VALUES (?1,?2,'s',?3)");
        ASSERT_TRUE(stmt->bind(1, c.kind) && stmt->bind(2, c.config_json) && stmt->bind(3, std::int64_t{c.enabled}));
        ASSERT_TRUE(stmt->run().has_value());
        auto records = list_provider_records(db);
        ASSERT_TRUE(records.has_value() && records->size() == 1);
        const auto view = to_json(to_provider_view(records->front()));
        EXPECT_EQ(view["kind"], c.shown_kind);
        EXPECT_EQ(json::dump(view["config"]), c.shown_config);
        EXPECT_EQ(view["enabled"], c.shown_enabled);
        // unknown_kind is set just for kinds outside the three names, the ones parsing alone would
        // turn into Dnspod.
        EXPECT_EQ(records->front().unknown_kind.has_value(), c.unknown);
    }
}

// One provider row edited to a value of the wrong type is left out of the list by its id, with
// its secret's name where that reads; the rows beside it are listed.
TEST_F(StoreTest, OneUnreadableProviderRowIsLeftOutByItsId)
{
    // Each change gives one column of the middle row a value its reader cannot take: a blob where
    // text is expected, a non-integer enabled, or a label built with char(). Only the secret_ref
    // edit loses the secret's name, because that column is the broken one.
    struct Case {
        const char* change;
        bool secret_named;
    };
    const Case cases[] = {
        {"kind = X'ff'", true},        {"label = X'ff'", true},     {"config_json = X'ff'", true},
        {"secret_ref = X'ff'", false}, {"enabled = 'yes'", true},   {"enabled = 1.5", true},
        {"created_at = X'ff'", true},  {"label = 'a' || char(55296)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        exec(db, "DELETE FROM dns_providers");
        for (const char* ref : {"dns_provider:1", "dns_provider:2", "dns_provider:3"})
            ASSERT_TRUE(insert_provider_record(db, ProviderKind::Cloudflare, "p", "{}", ref).has_value());
        // The middle row is found by its secret_ref instead of being assumed to be id 2, because
        // AUTOINCREMENT ids keep rising after each DELETE.
        const std::int64_t second = query_int(db, "SELECT id FROM dns_providers WHERE secret_ref = 'dns_provider:2'");
        exec(db, std::string("UPDATE dns_providers SET ") + c.change + " WHERE id = " + std::to_string(second));
        std::vector<UnreadableProvider> left_out;
        // Passing the vector makes the list report skipped rows there; the list itself still
        // succeeds.
        auto records = list_provider_records(db, &left_out);
        ASSERT_TRUE(records.has_value()) << records.error().message;
        ASSERT_EQ(records->size(), 2u);
        // The remaining rows come back in insertion order with the broken one missing.
        EXPECT_EQ((*records)[0].secret_ref, "dns_provider:1");
        EXPECT_EQ((*records)[1].secret_ref, "dns_provider:3");
        ASSERT_EQ(left_out.size(), 1u);
        EXPECT_EQ(left_out[0].id, second);
        EXPECT_EQ(left_out[0].secret_ref, c.secret_named ? std::optional<std::string>("dns_provider:2") : std::nullopt);
    }
}

// Versions that kept secrets in config_json left them there; the page must never see them.
TEST_F(StoreTest, ProviderViewLeavesOutSecretsOfOldRows)
{
    const auto id = *insert_provider_record(
        db, ProviderKind::Aliyun, "old",
        R"({"access_key_id":"AK","access_key_secret":"SK","api_token":"T","login_token":"L","nested":{"api_token":"n"}})",
        "ref");
    const auto view = to_json(to_provider_view(**get_provider_record(db, id)));
    // Only top-level secret keys are dropped: access_key_secret, api_token and login_token go,
    // while access_key_id and an api_token nested under another member stay.
    EXPECT_EQ(json::dump(view["config"]), R"({"access_key_id":"AK","nested":{"api_token":"n"}})");
}

TEST_F(StoreTest, ProviderUpdateWithAndWithoutSecretName)
{
    const auto id = *insert_provider_record(db, ProviderKind::Dnspod, "a", "{}", "old-ref");
    // enabled is set to 0 and updated_at to an old time so the update can be seen to keep the
    // first and refresh the second.
    exec(db, "UPDATE dns_providers SET enabled=0, updated_at='2000-01-01 00:00:00'");
    // std::nullopt as the secret name keeps the stored secret_ref.
    ASSERT_TRUE(update_provider_record(db, id, ProviderKind::Aliyun, "b", R"({"x":1})", std::nullopt).has_value());
    auto r = **get_provider_record(db, id);
    EXPECT_EQ(r.kind, ProviderKind::Aliyun);
    EXPECT_EQ(r.label, "b");
    EXPECT_EQ(r.secret_ref, "old-ref");
    EXPECT_FALSE(r.enabled);
    EXPECT_NE(query_text(db, "SELECT updated_at FROM dns_providers"), "2000-01-01 00:00:00");
    ASSERT_TRUE(update_provider_record(db, id, ProviderKind::Cloudflare, "c", "{}", std::string("new-ref")).has_value());
    r = **get_provider_record(db, id);
    EXPECT_EQ(r.secret_ref, "new-ref");
    EXPECT_EQ(r.kind, ProviderKind::Cloudflare);
    // Updating an id that has no row still succeeds and adds nothing, as the count of one row
    // shows.
    EXPECT_TRUE(update_provider_record(db, 999, ProviderKind::Cloudflare, "c", "{}", std::nullopt).has_value());
    EXPECT_EQ(list_provider_records(db)->size(), 1u);
}

}  // namespace
}  // namespace ombri::test
