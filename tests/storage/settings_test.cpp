/*
 * Tests the settings store and the Settings record: the integer and e-mail rules a value must
 * pass, and the typed getters that fall back to a default when a value is missing, malformed or
 * unreadable. It also covers the upsert that writes a key, and the conversions of a Settings
 * record to JSON, from JSON and to rows ordered like k_default_settings. Store cases run on the
 * StoreTest database; rule and record cases need none.
 */
#include <gtest/gtest.h>

#include "storage/settings.hpp"
#include "store_fixture.hpp"

namespace ombri::test {
namespace {

// One input for parse_setting_integer and the value it must give, or nullopt when the text is
// refused.
struct IntegerCase {
    const char* text;
    std::optional<std::int64_t> value;
};

TEST(SettingInteger, Rule)
{
    // An optional leading sign and leading zeros are taken. Anything else before, after or inside
    // the digits is refused, as are a lone sign and a value beyond the int64 range, so INT64_MIN
    // and INT64_MAX are the accepted ends.
    const IntegerCase cases[] = {
        {"80", 80},
        {"+443", 443},
        {"0080", 80},
        {"0", 0},
        {"-5", -5},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"8.0", std::nullopt},
        {"1,000", std::nullopt},
        {"+-1", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_setting_integer(c.text), c.value);
    }
}

// The same cases as the front end's address rule, with the blank address the settings allow.
TEST(ContactEmail, Rule)
{
    // Surrounding whitespace is ignored, and blank or whitespace-only text is accepted as an unset
    // address. Otherwise the address needs a single @ with a non-empty local part and a domain
    // holding a dot with text on both sides; inner spaces of any width and a stray high byte are
    // refused.
    const std::pair<const char*, bool> cases[] = {
        {"a@b.co", true},
        {"  a@b.co  ", true},
        {"ops@mail.example.org", true},
        {"", true},
        {" \t", true},
        {"a@b", false},
        {"a@b.", false},
        {"a@.b", false},
        {"@b.co", false},
        {"a@@b.co", false},
        {"a@b@c.co", false},
        {"a b@c.co", false},
        {"a@b.c\u3000o", false},
        {"not-an-email", false},
        {"a@b.co\xff", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_contact_email(text), ok);
        // setting_refusal gives nothing for a good address and the fixed address message for a bad
        // one, so it must agree with is_contact_email case by case.
        EXPECT_EQ(setting_refusal("contact_email", text), ok ? std::nullopt : std::optional<std::string_view>("邮箱格式不正确"));
    }
}

TEST_F(StoreTest, EmptyTableGivesEveryDefault)
{
    // A missing key reads successfully as nullopt, and each typed getter then falls back to the
    // default it is given.
    EXPECT_EQ(*get_setting_value(db, "acme_directory"), std::nullopt);
    EXPECT_EQ(get_setting_or(db, "contact_email", "x"), "x");
    EXPECT_EQ(get_setting_i64(db, "http01_port", 80), 80);
    // The two calls show that the bool default is passed through, not a built-in true.
    EXPECT_TRUE(get_setting_bool(db, "auto_renew", true));
    EXPECT_FALSE(get_setting_bool(db, "auto_renew", false));
}

TEST_F(StoreTest, TypedGettersFollowTheirRules)
{
    struct Case {
        const char* stored;
        bool as_bool;         // default true
        std::int64_t as_i64;  // default 80
    };
    // Only the exact lowercase "false" reads as false; every other listed text gives true, with
    // "False" and the empty string falling back to the default. Integers follow
    // parse_setting_integer and fall back to 80 where it refuses: the empty text, the
    // leading-space text and the out-of-range number.
    const Case cases[] = {
        {"true", true, 80},   {"false", false, 80}, {"TRUE", true, 80}, {"False", true, 80},
        {"1", true, 1},       {"", true, 80},       {"+443", true, 443}, {"0080", true, 80},
        {" 80", true, 80},    {"0", true, 0},       {"-5", true, -5},   {"99999999999999999999", true, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(put_setting_value(db, "k", c.stored).has_value());
        EXPECT_EQ(get_setting_bool(db, "k", true), c.as_bool);
        EXPECT_EQ(get_setting_i64(db, "k", 80), c.as_i64);
        // get_setting_or returns the stored text unchanged, even when it is empty.
        EXPECT_EQ(get_setting_or(db, "k", "fallback"), c.stored);
    }
}

TEST_F(StoreTest, UnreadableValueGivesTheDefaultButIsAReadError)
{
    // One value is stored as a blob and one as text cast from raw bytes; neither reads back as a
    // valid string.
    exec(db, "INSERT INTO settings (key, value) VALUES ('blob', X'FF00'), ('bad', CAST(X'C328' AS TEXT))");
    for (const char* key : {"blob", "bad"}) {
        SCOPED_TRACE(key);
        // The plain getter reports a read error here, unlike a missing key, while the defaulting
        // getters hide it behind their default.
        EXPECT_FALSE(get_setting_value(db, key).has_value());
        EXPECT_EQ(get_setting_or(db, key, "d"), "d");
        EXPECT_TRUE(get_setting_bool(db, key, true));
        EXPECT_EQ(get_setting_i64(db, key, 80), 80);
    }
}

// The password of cert.pfx is no setting: every value of the key is taken and ignored, the
// long-standing one included.
TEST_F(StoreTest, APfxPasswordIsTakenAndIgnored)
{
    for (const char* value : {"", "804791", "s3cret-Pfx"}) {
        SCOPED_TRACE(value);
        // EXPECT_FALSE on the optional checks that no refusal is given for any value.
        EXPECT_FALSE(setting_refusal("pfx_password", value));
    }
    // Of the two keys checked, only pfx_password is marked as ignored.
    EXPECT_TRUE(is_ignored_setting("pfx_password"));
    EXPECT_FALSE(is_ignored_setting("contact_email"));
}

TEST_F(StoreTest, PutOnExistingKeyKeepsOneRow)
{
    // The row starts with an old timestamp so the put can be seen to refresh updated_at as well as
    // value.
    exec(db, "INSERT INTO settings (key, value, updated_at) VALUES ('k', 'old', '2000-01-01 00:00:00')");
    ASSERT_TRUE(put_setting_value(db, "k", "new").has_value());
    // The put replaces the existing key's row instead of adding a second one.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM settings"), 1);
    EXPECT_EQ(query_text(db, "SELECT value FROM settings"), "new");
    EXPECT_NE(query_text(db, "SELECT updated_at FROM settings"), "2000-01-01 00:00:00");
}

TEST_F(StoreTest, ReadSettingsRecord)
{
    struct Case {
        const char* provider_text;
        std::optional<std::int64_t> provider;
    };
    // default_provider_id reads as an id only when it is a positive integer; empty, zero, negative
    // or non-numeric text gives no provider.
    const Case cases[] = {{"7", 7}, {"", std::nullopt}, {"0", std::nullopt}, {"-3", std::nullopt}, {"abc", std::nullopt}};
    // Whitespace-only e-mail, port 0 and false come back as stored, so read_settings applies
    // neither the e-mail rule nor a port range.
    ASSERT_TRUE(put_setting_value(db, "contact_email", "   ").has_value());
    ASSERT_TRUE(put_setting_value(db, "http01_port", "0").has_value());
    ASSERT_TRUE(put_setting_value(db, "notify_expiring", "false").has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider_text);
        ASSERT_TRUE(put_setting_value(db, "default_provider_id", c.provider_text).has_value());
        const Settings s = read_settings(db);
        EXPECT_EQ(s.default_provider_id, c.provider);
        EXPECT_EQ(s.contact_email, "   ");
        EXPECT_EQ(s.http01_port, 0);
        EXPECT_FALSE(s.notify_expiring);
        // In JSON a missing provider id is written as null, not left out.
        EXPECT_EQ(to_json(s)["default_provider_id"], c.provider ? json::Json(*c.provider) : json::Json(nullptr));
    }
}

TEST(SettingsRecord, JsonMembersInFieldOrder)
{
    Settings s;
    s.default_provider_id = 3;
    // A default-constructed Settings carries the table defaults, and the expected dump fixes the
    // member order.
    EXPECT_EQ(json::dump(to_json(s)),
              R"({"acme_directory":"staging","contact_email":"","auto_renew":true,"run_at_login":true,)"
              R"("http01_port":80,"default_provider_id":3,"cert_key_type":"rsa","notify_expiring":true,)"
              R"("notify_renew_success":true,"notify_renew_failed":true})");
}

TEST(SettingsRecord, ReadFromJson)
{
    // full holds every member except default_provider_id, without braces, so cases can wrap it or
    // append to it.
    const std::string full =
        R"("acme_directory":"production","contact_email":"a@b.c","auto_renew":false,"run_at_login":true,)"
        R"("http01_port":8080,"cert_key_type":"ecc","notify_expiring":true,"notify_renew_success":false,)"
        R"("notify_renew_failed":true)";
    struct Case {
        std::string text;
        std::optional<std::string> error;  // none: accepted
    };
    // Accepted: default_provider_id left out or null, unknown members, and a ten-element array
    // read by position. Refused, with messages naming the field or type: a missing member, a
    // repeated member, a float for an integer and a plain string.
    const Case cases[] = {
        {"{" + full + "}", std::nullopt},
        {"{" + full + R"(,"default_provider_id":null})", std::nullopt},
        {"{" + full + R"(,"default_provider_id":5,"extra":[1]})", std::nullopt},
        {R"(["staging","",true,true,80,null,"rsa",true,true,true])", std::nullopt},
        {R"({"acme_directory":"staging","auto_renew":true,"run_at_login":true,"http01_port":80,)"
         R"("cert_key_type":"rsa","notify_expiring":true,"notify_renew_success":true,"notify_renew_failed":true})",
         "missing field `contact_email`"},
        {"{" + full + R"(,"http01_port":80})", "duplicate field `http01_port`"},
        {R"({"acme_directory":"staging","contact_email":"","auto_renew":true,"run_at_login":true,)"
         R"("http01_port":80.5,"cert_key_type":"rsa","notify_expiring":true,"notify_renew_success":true,)"
         R"("notify_renew_failed":true})",
         "invalid type: floating point `80.5`, expected i64"},
        {R"("x")", R"(invalid type: string "x", expected struct Settings)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = json::parse(c.text);
        // Text that fails to parse would carry the parser's error, so one error string covers both
        // stages.
        Expected<Settings, std::string> read = parsed ? settings_from_json(*parsed) : unexpected(parsed.error());
        if (!c.error) {
            ASSERT_TRUE(read.has_value()) << read.error();
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), *c.error);
        }
    }
    // The full case is read again to check field values, not just acceptance; the absent
    // default_provider_id reads as nullopt.
    auto parsed = json::parse("{" + full + "}");
    auto s = settings_from_json(*parsed);
    EXPECT_EQ(s->acme_directory, "production");
    EXPECT_FALSE(s->auto_renew);
    EXPECT_EQ(s->http01_port, 8080);
    EXPECT_EQ(s->default_provider_id, std::nullopt);
    EXPECT_FALSE(s->notify_renew_success);
}

TEST(SettingsRecord, RowsInWriteOrder)
{
    Settings s;
    s.auto_renew = false;
    s.http01_port = 443;
    // settings_rows gives one key and text value per entry of k_default_settings, in the same
    // order.
    const auto rows = settings_rows(s);
    ASSERT_EQ(rows.size(), k_default_settings.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].first, k_default_settings[i].key);
    // Index 2 holds auto_renew and index 4 http01_port: a false bool is written as "false", the
    // port as its decimal text, and the unset provider at index 5 as empty text.
    EXPECT_EQ(rows[2].second, "false");
    EXPECT_EQ(rows[4].second, "443");
    EXPECT_EQ(rows[5].second, "");
}

TEST(SettingsRecord, FreshRecordWritesTheTableDefaults)
{
    // A fresh Settings and the table defaults must give the same text for every key, so changing
    // one without the other fails here.
    const auto rows = settings_rows(Settings{});
    ASSERT_EQ(rows.size(), k_default_settings.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(k_default_settings[i].key);
        EXPECT_EQ(rows[i].second, k_default_settings[i].value);
    }
}

TEST_F(StoreTest, EmptyTableReadsAsTheFreshRecord)
{
    // With no rows, read_settings falls back key by key to exactly what a fresh record holds.
    EXPECT_EQ(to_json(read_settings(db)), to_json(Settings{}));
}

}  // namespace
}  // namespace ombri::test
