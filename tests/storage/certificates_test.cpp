/*
 * Checks the certificate store and the views built from its rows. It covers how
 * to_certificate_view turns a record and a fixed "now" into whole days left and a displayed
 * status, and how the view is laid out as JSON. The direct list writer,
 * list_certificate_views_json, is compared byte for byte with dumping the views of
 * list_certificate_records, covering order, non-ASCII and escaped text, renewal waits and rows
 * left out as unreadable. Insert, read-back, lenient alt-name parsing, the due list, schedule
 * marks, the fail streak and mark_certificate_issued are tested against the StoreTest fixture's
 * database `db`.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "storage/certificate_views.hpp"
#include "storage/certificates.hpp"
#include "store_fixture.hpp"

namespace ombri::test {
namespace {

using namespace std::chrono_literals;

// Builds a record with fixed alt names, challenge, directory, paths and issue date, so that only
// the domain and expiry vary between tests. Status and the optional fields keep the record's
// defaults; the JSON test shows that an untouched status reads as "issued".
CertificateRecord sample(std::string domain, std::string expires_at)
{
    CertificateRecord r;
    r.domain = std::move(domain);
    r.alt_names = {"www.example.com", "api.example.com"};
    r.challenge_type = "http01";
    r.directory = "staging";
    r.cert_chain_path = "/certs/x/fullchain.pem";
    r.private_key_path = "/certs/x/privkey.pem";
    r.issued_at = "2025-01-01T00:00:00+00:00";
    r.expires_at = std::move(expires_at);
    return r;
}

// Days are whole days left, rounded down, and zero once the expiry is at or before now. An issued
// row shows "expired" once its expiry is at or before now, while renewing and failed rows keep
// their own names even when past. Worked example: now + 725h is 30 days and 5 hours, so 30. For
// "other offset", 14:00 at +02:00 on 3 March is 12:00 UTC, exactly 48 hours after now, so 2.
TEST(CertificateView, DaysAndDisplayedStatus)
{
    // The dereference assumes the parse succeeds; every expected day count in the table is
    // measured from this instant.
    const SystemTime now = *parse_rfc3339("2026-03-01T12:00:00+00:00");
    struct Case {
        const char* name;
        CertificateStatus status;
        std::string expires_at;
        std::int64_t days;
        const char* shown;
    };
    // The expiries are written with format_rfc3339_utc relative to now, so each boundary (one
    // second before, at, and after a whole day) is exact. "next spring" cannot be parsed, and such
    // a row counts as 0 days while keeping its stored status.
    const Case cases[] = {
        {"a second left", CertificateStatus::Issued, format_rfc3339_utc(now + 1s), 0, "issued"},
        {"a 12-hour certificate just issued", CertificateStatus::Issued, format_rfc3339_utc(now + 12h), 0, "issued"},
        {"one day less a second", CertificateStatus::Issued, format_rfc3339_utc(now + 24h - 1s), 0, "issued"},
        {"ends right now", CertificateStatus::Issued, format_rfc3339_utc(now), 0, "expired"},
        {"ended a second ago", CertificateStatus::Issued, format_rfc3339_utc(now - 1s), 0, "expired"},
        {"exactly one day", CertificateStatus::Issued, format_rfc3339_utc(now + 24h), 1, "issued"},
        {"30 days less a second", CertificateStatus::Issued, format_rfc3339_utc(now + 720h - 1s), 29, "issued"},
        {"exactly 30 days", CertificateStatus::Issued, format_rfc3339_utc(now + 720h), 30, "issued"},
        {"30 days and 5 hours", CertificateStatus::Issued, format_rfc3339_utc(now + 725h), 30, "issued"},
        {"expired three days ago", CertificateStatus::Issued, format_rfc3339_utc(now - 72h), 0, "expired"},
        {"renewing, expired yesterday", CertificateStatus::Renewing, format_rfc3339_utc(now - 24h), 0, "renewing"},
        {"failed, 40 days", CertificateStatus::Failed, format_rfc3339_utc(now + 960h), 40, "failed"},
        {"unparsable expiry", CertificateStatus::Issued, "next spring", 0, "issued"},
        {"other offset", CertificateStatus::Issued, "2026-03-03T14:00:00+02:00", 2, "issued"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = sample("a.example", c.expires_at);
        record.status = c.status;
        // The two-argument form passes no renewal wait, so the displayed status comes only from
        // the status and the expiry.
        const auto view = to_certificate_view(record, now);
        EXPECT_EQ(view.days_remaining, c.days);
        EXPECT_EQ(view.status, c.shown);
        // The conversion must not alter the record: an "expired" display is computed and never
        // written back to the status.
        EXPECT_EQ(record.status, c.status);
    }
}

// From 2026-05-01 to 2026-06-01 is 31 days. The test also sets fail_streak and contact_email, yet
// the expected text has no member for either, so the view leaves them out.
TEST(CertificateView, JsonMembersInOrderWithNulls)
{
    auto record = sample("a.example", "2026-06-01T00:00:00+00:00");
    record.id = 9;
    record.issuer = "R11";
    record.fail_streak = 3;
    record.contact_email = "x@y.z";
    const auto view = to_certificate_view(record, *parse_rfc3339("2026-05-01T00:00:00+00:00"));
    // This is an exact string comparison: reordering members, adding one, or writing an absent
    // optional as anything but null fails it.
    EXPECT_EQ(json::dump(to_json(view)),
              R"({"id":9,"domain":"a.example","alt_names":["www.example.com","api.example.com"],)"
              R"("challenge_type":"http01","provider_id":null,"directory":"staging","status":"issued",)"
              R"("cert_chain_path":"/certs/x/fullchain.pem","private_key_path":"/certs/x/privkey.pem",)"
              R"("issuer":"R11","issued_at":"2025-01-01T00:00:00+00:00","expires_at":"2026-06-01T00:00:00+00:00",)"
              R"("days_remaining":31,"renew_after":null,"last_renewal_at":null,"last_error":null,"order_url":null,)"
              R"("renewal_job_id":null,"queue_place":null,)"
              R"("display_domain":"a.example","display_alt_names":["www.example.com","api.example.com"]})");
    // A renewing row whose job waits for its turn shows so, with the job and its place; another
    // status ignores the wait.
    record.status = CertificateStatus::Renewing;
    // The job id and queue place that the view copies into renewal_job_id and queue_place.
    const RenewalWait wait{"job-7", 3};
    const auto waiting = to_certificate_view(record, *parse_rfc3339("2026-05-01T00:00:00+00:00"), wait);
    // "waiting" takes the place of "renewing" when a wait is given.
    EXPECT_EQ(waiting.status, "waiting");
    EXPECT_EQ(waiting.renewal_job_id, "job-7");
    EXPECT_EQ(waiting.queue_place, 3);
    record.status = CertificateStatus::Issued;
    // The same wait given with an issued record is ignored: the status stays "issued" and no queue
    // place is shown.
    const auto issued = to_certificate_view(record, *parse_rfc3339("2026-05-01T00:00:00+00:00"), wait);
    EXPECT_EQ(issued.status, "issued");
    EXPECT_EQ(issued.queue_place, std::nullopt);
}

// The names a person reads are the display form of the stored ones, in the view and in the list
// written straight from the rows alike; the stored names stay as they are.
TEST(CertificateView, NamesShownInTheirDisplayForm)
{
    // The test expects the stored name and its display form as separate fields, with the stored
    // one unchanged.
    auto record = sample("xn--czrs0t.walk.test", "2026-06-01T00:00:00+00:00");
    record.alt_names = {"www.example.com", "xn--fiqs8s.walk.test"};
    const auto view = to_certificate_view(record, *parse_rfc3339("2026-05-01T00:00:00+00:00"));
    EXPECT_EQ(view.domain, "xn--czrs0t.walk.test");
    EXPECT_EQ(view.display_domain, "商店.walk.test");
    EXPECT_EQ(view.alt_names, (std::vector<std::string>{"www.example.com", "xn--fiqs8s.walk.test"}));
    // The display list keeps the stored order, and an ASCII name passes through unchanged.
    EXPECT_EQ(view.display_alt_names, (std::vector<std::string>{"www.example.com", "中国.walk.test"}));
}

// The list answer is written straight from the rows; it must be byte for byte the array of the
// views that the records give.
struct ListViewsText : StoreTest {
    // One fixed instant for every test in this fixture, so both lists compute the same days
    // remaining.
    const SystemTime now = *parse_rfc3339("2026-05-01T00:00:00+00:00");
    // Counts the rows added; add uses it to give each row a later created_at, and
    // IsTheDumpOfTheViewsOfTheRecords compares it with the list size.
    int rows = 0;

    // Builds the expected answer the slow way: it reads the records, converts each one to a view
    // with its wait looked up by id, and dumps the array. A failed read still returns "[]", so the
    // comparison that follows reports the mismatch.
    std::string tree_text(const RenewalWaits& waits = {})
    {
        auto records = list_certificate_records(db);
        EXPECT_TRUE(records.has_value()) << (records ? "" : records.error().message);
        json::Json views = json::Json::array();
        if (records)
            for (const auto& record : *records) {
                // A record with no entry in waits gets no wait, which matches the writer being
                // called without waits.
                const auto wait = waits.find(record.id);
                views.push_back(to_json(to_certificate_view(
                    record, now, wait == waits.end() ? std::nullopt : std::optional<RenewalWait>(wait->second))));
            }
        return json::dump(views);
    }

    // Inserts a record and returns its id, or 0 when the insert failed. With 0, the UPDATE below
    // matches no row, because SQLite assigns rowids from 1.
    std::int64_t add(const CertificateRecord& record)
    {
        auto id = insert_certificate_record(db, record);
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message);
        // Distinct stamps, so that the order of the list is the same for every reader.
        exec(db, "UPDATE certificates SET created_at=datetime('2026-01-01', '+" + std::to_string(++rows) +
                     " minutes') WHERE id=" + std::to_string(id.value_or(0)));
        // The first row gets 00:01 and the second 00:02, so the most recently added row is always
        // the newest and comes first in the list.
        return id.value_or(0);
    }
};

TEST_F(ListViewsText, ShowsTheNamesByTheSameDisplayForm)
{
    auto record = sample("xn--czrs0t.walk.test", "2026-06-01T00:00:00+00:00");
    record.alt_names = {"xn--fiqs8s.walk.test"};
    add(record);
    // The direct writer must give the same display names as the view path and not the stored
    // punycode.
    auto text = list_certificate_views_json(db, now);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->text, tree_text());
    EXPECT_NE(text->text.find(R"("display_domain":"商店.walk.test","display_alt_names":["中国.walk.test"])"),
              std::string::npos)
        << text->text;
}

TEST_F(ListViewsText, IsTheDumpOfTheViewsOfTheRecords)
{
    // With no rows, both paths must give the empty array "[]".
    auto empty = list_certificate_views_json(db, now);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->text, "[]");
    EXPECT_EQ(empty->text, tree_text());

    // A provider row exists, so the "every optional present" record can name it without breaking
    // the foreign key.
    exec(db, "INSERT INTO dns_providers (kind, label, secret_ref) VALUES ('cloudflare', 'cf', 'ref-1')");
    const std::int64_t provider = query_int(db, "SELECT MAX(id) FROM dns_providers");

    // Some cases need column text that insert_certificate_record never writes. These two fields,
    // when non-null, overwrite the column after the insert.
    struct Row {
        const char* name;
        CertificateRecord record;
        const char* stored_alt_names;  // replaces the written list when set
        const char* stored_status;     // likewise
    };
    // Starts from sample and applies one change, so each row differs only in what it tests.
    auto with = [](std::string domain, std::string expires_at, auto change) {
        CertificateRecord r = sample(std::move(domain), std::move(expires_at));
        change(r);
        return r;
    };
    // The last rows store alt_names as spaced JSON, escaped JSON, plain text, an object and an
    // array holding a number. The direct writer must show each one exactly as the view path does,
    // readable or not.
    const Row table[] = {
        {"plain, optional texts absent", sample("a.example", "2026-06-01T00:00:00+00:00"), nullptr, nullptr},
        {"non-ASCII texts",
         with("bücher.example", "2026-06-01T00:00:00+00:00",
              [](CertificateRecord& r) {
                  // The byte escapes are kept as written; they test that raw UTF-8 reaches the
                  // JSON unchanged.
                  r.alt_names = {"bücher.example", "中文.example", "emoji-\xF0\x9F\x94\x92.example"};
                  r.cert_chain_path = "/home/用户/certs/bücher.example/fullchain.pem";
                  r.issuer = "Ünïcode CA";
                  r.last_error = "证书不存在";
              }),
         nullptr, nullptr},
        {"quotes, backslashes and control characters",
         with("q.example", "2026-06-01T00:00:00+00:00",
              [](CertificateRecord& r) {
                  // The explicit length 5 keeps the embedded NUL byte, which a plain literal would
                  // cut off at.
                  r.alt_names = {"a\"b", "back\\slash", "tab\tname", std::string("nul\0x", 5)};
                  r.cert_chain_path = "C:\\certs\\\"x\"\\fullchain.pem";
                  // Newline, carriage return and low control bytes must be escaped identically by
                  // both writers.
                  r.private_key_path = "line1\nline2\r\x01\x1f\x7f";
                  r.issuer = "Quote \"CA\" \\ \b\f";
                  r.last_error = "failed:\n\t\"detail\"";
                  r.order_url = "https://ca.test/order/1?a=\"b\"";
              }),
         nullptr, nullptr},
        {"every optional present, renewing and past",
         with("all.example", "2026-04-01T00:00:00+00:00",
              [&](CertificateRecord& r) {
                  r.status = CertificateStatus::Renewing;
                  r.challenge_type = "dns01";
                  r.provider_id = provider;
                  r.directory = "production";
                  r.renew_after = "2026-03-01T00:00:00+00:00";
                  r.last_renewal_at = "2026-01-01T00:00:00+00:00";
                  // An empty last_error is present but empty, and must stay distinct from null in
                  // both outputs.
                  r.last_error = "";
                  r.order_url = "https://ca.test/order/2";
                  r.contact_email = "ops@example.com";
              }),
         nullptr, nullptr},
        {"issued with hours left", sample("soon.example", "2026-05-01T12:00:00+00:00"), nullptr,
         nullptr},
        {"failed", with("f.example", "2026-07-01T00:00:00+00:00",
                        [](CertificateRecord& r) { r.status = CertificateStatus::Failed; }),
         nullptr, nullptr},
        {"revoked", with("r.example", "2026-07-01T00:00:00+00:00",
                         [](CertificateRecord& r) { r.status = CertificateStatus::Revoked; }),
         nullptr, nullptr},
        {"expiry that does not parse", sample("np.example", "next spring"), nullptr, nullptr},
        {"no alternative names",
         with("none.example", "2026-06-01T00:00:00+00:00", [](CertificateRecord& r) { r.alt_names.clear(); }),
         nullptr, nullptr},
        {"names with blanks", sample("b.example", "2026-06-01T00:00:00+00:00"), R"( [ "x.example" ,"y.example"] )",
         nullptr},
        {"names with escapes", sample("e.example", "2026-06-01T00:00:00+00:00"), R"(["\u00e9.example","a\/b"])",
         nullptr},
        {"names not JSON", sample("nj.example", "2026-06-01T00:00:00+00:00"), "www.example.com", nullptr},
        {"names an object", sample("o.example", "2026-06-01T00:00:00+00:00"), R"({"a":"b"})", nullptr},
        {"names with a number", sample("n.example", "2026-06-01T00:00:00+00:00"), R"(["ok.example",5])", nullptr},
        {"status stored as written", sample("c.example", "2026-06-01T00:00:00+00:00"), nullptr, "renewing"},
    };
    // Rows are never removed, so each pass lists every row added so far, with the latest one
    // first.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const std::int64_t id = add(row.record);
        // coalesce keeps the stored column wherever its parameter is NULL, so only rows that set a
        // stored text are changed.
        auto stmt = db.prepare("UPDATE certificates SET alt_names=coalesce(?1, alt_names), "
                               "status=coalesce(?2, status) WHERE id=?3");
        ASSERT_TRUE(stmt.has_value());
        // A null pointer becomes an empty optional; a set pointer becomes its text.
        auto optional = [](const char* text) {
            return text ? std::optional<std::string>(text) : std::optional<std::string>();
        };
        ASSERT_TRUE(stmt->bind(1, optional(row.stored_alt_names)).has_value());
        ASSERT_TRUE(stmt->bind(2, optional(row.stored_status)).has_value());
        ASSERT_TRUE(stmt->bind(3, id).has_value());
        ASSERT_TRUE(stmt->run().has_value());

        // The row alone (as the newest), then the whole table so far.
        auto text = list_certificate_views_json(db, now);
        ASSERT_TRUE(text.has_value()) << text.error().message;
        const std::string tree = tree_text();
        EXPECT_EQ(text->text, tree);
        auto parsed = json::parse(text->text);
        ASSERT_TRUE(parsed.has_value());
        // The list length equals every row added so far, so none of these rows, not even those
        // with unreadable names, is left out.
        EXPECT_EQ(parsed->size(), static_cast<std::size_t>(rows));
        // Newest first: the row just added carries the latest created_at.
        EXPECT_EQ((*parsed)[0]["id"], id);
        // The same with the row's renewal waiting for its turn.
        const RenewalWaits waits{{id, RenewalWait{"job-" + std::to_string(id), 2}}};
        auto waiting = list_certificate_views_json(db, now, waits);
        ASSERT_TRUE(waiting.has_value());
        EXPECT_EQ(waiting->text, tree_text(waits));
    }
}

// Newest first whatever order the rows were written in; of rows of one creation time (the
// default stamp has whole seconds) the later written comes first, in both lists.
TEST_F(ListViewsText, IsNewestFirstInTheOrderOfTheRecords)
{
    // Duplicate stamps test the tie-break. Traced: the two 03-01 rows give 4 then 1, then 6 at
    // 10:00:01, then the three 01-01 10:00:00 rows as 5, 2 and 0 (later written first), and last 3
    // from 2025.
    const char* stamps[] = {"2026-01-01 10:00:00", "2026-03-01 10:00:00", "2026-01-01 10:00:00",
                            "2025-12-31 23:59:59", "2026-03-01 10:00:00", "2026-01-01 10:00:00",
                            "2026-01-01 10:00:01"};
    std::vector<std::int64_t> ids;
    for (const char* stamp : stamps) {
        ids.push_back(add(sample("host" + std::to_string(ids.size()) + ".example", "2026-06-01T00:00:00+00:00")));
        // Overrides the minute stamp that add set, so only these stamps decide the order.
        exec(db, std::string("UPDATE certificates SET created_at='") + stamp + "' WHERE id=" + std::to_string(ids.back()));
    }
    auto text = list_certificate_views_json(db, now);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(text->text, tree_text());
    auto parsed = json::parse(text->text);
    ASSERT_TRUE(parsed.has_value());
    std::vector<std::int64_t> order;
    for (const auto& view : *parsed)
        order.push_back(view["id"].get<std::int64_t>());
    EXPECT_EQ(order, (std::vector<std::int64_t>{ids[4], ids[1], ids[6], ids[5], ids[2], ids[0], ids[3]}));
}

// A row that cannot be read is left out of both lists alike, also for the two columns that the
// view does not show.
TEST_F(ListViewsText, LeavesOutTheSameRowsAsTheRecords)
{
    // The first row is damaged in turn, while the second must stay listed by both paths.
    const std::int64_t id = add(sample("a.example", "2026-06-01T00:00:00+00:00"));
    const std::int64_t kept = add(sample("b.example", "2026-06-01T00:00:00+00:00"));
    const std::string where = " WHERE id=" + std::to_string(id);
    // A blob or a number where text belongs, a NULL where it is required, text that is not
    // UTF-8, a status no release writes.
    const char* damage[] = {
        "UPDATE certificates SET domain=X'6869'",
        "UPDATE certificates SET issuer=X'00'",
        "UPDATE certificates SET last_error=CAST(X'80' AS TEXT)",
        "UPDATE certificates SET alt_names=X'5B5D'",
        "UPDATE certificates SET status=X'69'",
        "UPDATE certificates SET status='RENEWING'",
        "UPDATE certificates SET fail_streak='x'",
        "UPDATE certificates SET contact_email=X'01'",
        "UPDATE certificates SET expires_at=X'37'",
    };
    // Each damage sits inside a savepoint and is rolled back, so every case starts from the same
    // two intact rows and only one column is broken at a time.
    for (const char* sql : damage) {
        SCOPED_TRACE(sql);
        exec(db, "SAVEPOINT damage");
        exec(db, std::string(sql) + where);
        std::vector<UnreadableCertificate> left_out;
        // left_out collects each skipped row's id, so the direct writer can be checked to drop the
        // same row.
        auto records = list_certificate_records(db, &left_out);
        auto text = list_certificate_views_json(db, now);
        ASSERT_TRUE(records.has_value());
        ASSERT_TRUE(text.has_value());
        // Only the undamaged row survives, and it is the one the direct writer must show.
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->front().id, kept);
        ASSERT_EQ(left_out.size(), 1u);
        EXPECT_EQ(left_out.front().id, id);
        EXPECT_EQ(text->text, tree_text());
        exec(db, "ROLLBACK TO damage; RELEASE damage");
    }
}

// The read-back must match what was written, including alt_names stored as a compact JSON array.
TEST_F(StoreTest, InsertAndReadBack)
{
    auto record = sample("a.example", "2026-06-01T00:00:00+00:00");
    record.status = CertificateStatus::Renewing;
    record.renew_after = "2026-05-02T00:00:00+00:00";
    record.contact_email = "me@example.com";
    // fail_streak is not written on insert, so the row starts at 0 whatever the record holds.
    record.fail_streak = 5;  // not written
    auto id = insert_certificate_record(db, record);
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(query_text(db, "SELECT alt_names FROM certificates"), R"(["www.example.com","api.example.com"])");
    auto read = get_certificate_record(db, *id);
    ASSERT_TRUE(read.has_value() && read->has_value());
    const auto& r = **read;
    EXPECT_EQ(r.id, *id);
    EXPECT_EQ(r.alt_names, record.alt_names);
    EXPECT_EQ(r.status, CertificateStatus::Renewing);
    EXPECT_EQ(r.renew_after, record.renew_after);
    EXPECT_EQ(r.issuer, std::nullopt);
    EXPECT_EQ(r.provider_id, std::nullopt);
    EXPECT_EQ(r.fail_streak, 0);
    EXPECT_EQ(r.contact_email, "me@example.com");
    // An id with no row gives success holding an empty optional, which is distinct from the error
    // an unreadable row gives.
    EXPECT_EQ(*get_certificate_record(db, *id + 1), std::nullopt);
}

// The expiry "x" is accepted at insert; only the missing provider stops it, and SQLite's message
// is passed through unchanged.
TEST_F(StoreTest, InsertNamingAMissingProviderFails)
{
    auto record = sample("a.example", "x");
    record.provider_id = 77;
    auto id = insert_certificate_record(db, record);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message, "FOREIGN KEY constraint failed");
}

// alt_names that do not parse give an empty list with alt_names_readable false, while the row is
// still returned and its status is parsed.
TEST_F(StoreTest, LenientAltNamesAndKnownStatuses)
{
    ASSERT_TRUE(insert_certificate_record(db, sample("a.example", "x")).has_value());
    struct Case {
        const char* alt_names;
        const char* status;
        std::vector<std::string> names;
        bool readable;
        CertificateStatus parsed;
    };
    const Case cases[] = {
        {"not json", "issued", {}, false, CertificateStatus::Issued},
        {R"({"a":1})", "renewing", {}, false, CertificateStatus::Renewing},
        {R"(["a",1])", "failed", {}, false, CertificateStatus::Failed},
        {R"(["a","b"])", "revoked", {"a", "b"}, true, CertificateStatus::Revoked},
        {"[]", "expired", {}, true, CertificateStatus::Expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alt_names + std::string(" / ") + c.status);
        auto stmt = db.prepare("UPDATE certificates SET alt_names=?1, status=?2");
        ASSERT_TRUE(stmt->bind(1, c.alt_names).has_value() && stmt->bind(2, c.status).has_value());
        ASSERT_TRUE(stmt->run().has_value());
        auto read = get_certificate_record(db, 1);
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ((*read)->alt_names, c.names);
        EXPECT_EQ((*read)->alt_names_readable, c.readable);
        EXPECT_EQ((*read)->status, c.parsed);
    }
}

// One row edited to a value of the wrong type, NULL where the schema says NOT NULL, or a status
// that no release writes: that row alone is left out of every list and named by its id, and the
// rows beside it are listed as before.
TEST_F(StoreTest, OneUnreadableRowIsLeftOutOfEveryListByItsId)
{
    const SystemTime now = *parse_rfc3339("2026-03-01T12:00:00+00:00");
    // Ten days ahead falls inside the 720-hour window that DueListAndEarliestExpiry shows, so all
    // three rows would be due.
    const std::string soon = format_rfc3339_utc(now + std::chrono::hours(24 * 10));
    struct Case {
        const char* change;
        // NOT NULL holds in the program's own table: such rows come from a table made without it.
        bool loose_table = false;
    };
    const Case cases[] = {
        {"domain = X'ff'"},
        {"alt_names = X'5b5d'"},
        {"challenge_type = X'00'"},
        {"directory = X'ff'"},
        {"status = X'ff'"},
        {"cert_chain_path = X'ff'"},
        {"private_key_path = X'ff'"},
        {"issuer = X'ff'"},
        {"issued_at = X'ff'"},
        {"expires_at = X'ff'"},
        {"renew_after = X'ff'"},
        {"last_renewal_at = X'ff'"},
        {"last_error = X'ff'"},
        {"order_url = X'ff'"},
        {"contact_email = X'ff'"},
        {"domain = 'a' || char(55296)"},
        {"provider_id = 'one'"},
        {"provider_id = 1.5"},
        {"provider_id = X'01'"},
        {"fail_streak = 'many'"},
        {"fail_streak = 2.5"},
        {"status = 'ISSUED'"},
        {"status = 'queued'"},
        {"status = ''"},
        {"domain = NULL", true},
        {"challenge_type = NULL", true},
        {"status = NULL", true},
        {"expires_at = NULL", true},
        {"fail_streak = NULL", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        TempDir case_dir;
        auto opened = open_database(case_dir / "ssl_cert.db");
        ASSERT_TRUE(opened.has_value());
        Database& file = *opened;
        // In a fresh file these rows get ids 1, 2 and 3; every case damages row 2.
        for (const char* name : {"a.example", "b.example", "c.example"})
            ASSERT_TRUE(insert_certificate_record(file, sample(name, soon)).has_value());
        // As a hand edit meets it: no foreign key is held to a value of the wrong type.
        exec(file, "PRAGMA foreign_keys = OFF");
        // CREATE TABLE AS copies the data but not the NOT NULL constraints, so the NULL edits that
        // follow can be stored.
        if (c.loose_table)
            exec(file, "CREATE TABLE loose AS SELECT * FROM certificates; "
                       "DROP TABLE certificates; ALTER TABLE loose RENAME TO certificates;");
        exec(file, std::string("UPDATE certificates SET ") + c.change + " WHERE id = 2");

        std::vector<UnreadableCertificate> left_out;
        auto all = list_certificate_records(file, &left_out);
        ASSERT_TRUE(all.has_value()) << all.error().message;
        // The three rows share the default creation second, so the later written row comes first:
        // c, then a.
        ASSERT_EQ(all->size(), 2u);
        EXPECT_EQ((*all)[0].domain, "c.example");
        EXPECT_EQ((*all)[1].domain, "a.example");
        ASSERT_EQ(left_out.size(), 1u);
        EXPECT_EQ(left_out[0].id, 2);
        EXPECT_FALSE(left_out[0].reason.empty());

        std::vector<UnreadableCertificate> due_left_out;
        auto due = list_due_certificates(file, now, &due_left_out);
        ASSERT_TRUE(due.has_value()) << due.error().message;
        // The edited row is due too where its status and expiry still compare as an issued one's.
        EXPECT_EQ(due->size(), 2u);
        // The row may or may not be reported, depending on whether the due query's own filter
        // already excludes it.
        EXPECT_LE(due_left_out.size(), 1u);
        for (const auto& record : *due)
            EXPECT_NE(record.id, 2);

        auto views = list_certificate_views_json(file, now);
        ASSERT_TRUE(views.has_value()) << views.error().message;
        auto parsed = json::parse(views->text);
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(parsed->size(), 2u);
        EXPECT_EQ((*parsed)[0]["id"], 3);
        EXPECT_EQ((*parsed)[1]["id"], 1);

        // An unreadable row read by id gives an error rather than an empty optional.
        EXPECT_FALSE(get_certificate_record(file, 2).has_value());
        EXPECT_TRUE(get_certificate_record(file, 1).has_value());
    }
}

// alt_names must be a JSON array of strings. Whitespace around tokens is allowed, escapes are
// decoded and UTF-8 passes through. A trailing comma, a missing comma, trailing text, an unclosed
// array, a raw tab inside a string, a nested array, a bare string or an empty text all give an
// empty list marked unreadable.
TEST_F(StoreTest, AltNamesReadTheSameInEveryForm)
{
    ASSERT_TRUE(insert_certificate_record(db, sample("a.example", "x")).has_value());
    struct Case {
        const char* alt_names;
        std::vector<std::string> names;
        bool readable;
    };
    const Case cases[] = {
        {R"([])", {}, true},
        {" [ ]\n", {}, true},
        {R"(["a.example"])", {"a.example"}, true},
        {"\t[ \"a\" ,\r\n\"b\" ] ", {"a", "b"}, true},
        {R"(["a\u0062", "c\"d"])", {"ab", "c\"d"}, true},
        {"[\"b\xC3\xBC" "cher.example\"]", {"b\xC3\xBC" "cher.example"}, true},
        {R"(["a",])", {}, false},
        {R"(["a" "b"])", {}, false},
        {R"(["a"] x)", {}, false},
        {R"(["a")", {}, false},
        {"[\"a\tb\"]", {}, false},
        {R"([["a"]])", {}, false},
        {R"("a")", {}, false},
        {"", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alt_names);
        auto stmt = db.prepare("UPDATE certificates SET alt_names=?1");
        ASSERT_TRUE(stmt->bind(1, c.alt_names).has_value());
        ASSERT_TRUE(stmt->run().has_value());
        auto read = get_certificate_record(db, 1);
        ASSERT_TRUE(read.has_value() && read->has_value());
        EXPECT_EQ((*read)->alt_names, c.names);
        EXPECT_EQ((*read)->alt_names_readable, c.readable);
    }
}

// Due rows are issued rows whose expiry is before now + 720h, earliest first. The row exactly at
// the cutoff and the failed and renewing rows are not listed, even though the last two have
// expired.
TEST_F(StoreTest, DueListAndEarliestExpiry)
{
    const SystemTime now = *parse_rfc3339("2026-03-01T00:00:00+00:00");
    const std::string cutoff = format_rfc3339_utc(now + 720h);
    // With no rows, the due list is empty and there is no earliest expiry.
    EXPECT_TRUE(list_due_certificates(db, now)->empty());
    EXPECT_EQ(read_schedule_marks(db, now)->earliest_expiry, std::nullopt);

    struct Row {
        const char* domain;
        std::string expires_at;
        CertificateStatus status;
    };
    const Row rows[] = {
        {"at-cutoff", cutoff, CertificateStatus::Issued},
        {"soon", format_rfc3339_utc(now + 240h), CertificateStatus::Issued},
        {"sooner", format_rfc3339_utc(now + 24h), CertificateStatus::Issued},
        {"past", format_rfc3339_utc(now - 24h), CertificateStatus::Issued},
        {"failed", format_rfc3339_utc(now - 48h), CertificateStatus::Failed},
        {"renewing", format_rfc3339_utc(now - 36h), CertificateStatus::Renewing},
        {"later", format_rfc3339_utc(now + 721h), CertificateStatus::Issued},
    };
    for (const auto& row : rows) {
        auto record = sample(row.domain, row.expires_at);
        record.status = row.status;
        // Each one's renewal date a third of a day before its end.
        record.renew_after = format_rfc3339_utc(*parse_rfc3339(row.expires_at) - 8h);
        ASSERT_TRUE(insert_certificate_record(db, record).has_value());
    }
    auto due = list_due_certificates(db, now);
    ASSERT_TRUE(due.has_value());
    std::vector<std::string> domains;
    for (const auto& r : *due)
        domains.push_back(r.domain);
    EXPECT_EQ(domains, (std::vector<std::string>{"past", "sooner", "soon"}));
    // The renewing row counts for the schedule, the failed one does not; renewal dates that have
    // passed are not the next one.
    auto marks = read_schedule_marks(db, now);
    ASSERT_TRUE(marks.has_value());
    // Renewing at now − 36h is earlier than past at now − 24h, and the failed row at now − 48h is
    // not counted.
    EXPECT_EQ(marks->earliest_expiry, format_rfc3339_utc(now - 36h));
    // The renewal dates of past (now − 32h) and renewing (now − 44h) have passed, so sooner's now
    // + 16h is the next one.
    EXPECT_EQ(marks->next_renewal, format_rfc3339_utc(now + 16h));
}

TEST_F(StoreTest, LatestFailStreakCountAndMarkIssued)
{
    exec(db, "INSERT INTO dns_providers (kind, secret_ref) VALUES ('cloudflare', 's')");
    auto first = sample("a.example", "2026-01-01T00:00:00+00:00");
    first.provider_id = 1;
    auto second = sample("a.example", "2026-02-01T00:00:00+00:00");
    second.provider_id = 1;
    auto other_directory = sample("a.example", "2026-03-01T00:00:00+00:00");
    other_directory.directory = "production";
    const auto id1 = *insert_certificate_record(db, first);
    const auto id2 = *insert_certificate_record(db, second);
    ASSERT_TRUE(insert_certificate_record(db, other_directory).has_value());

    // The latest row is found by domain and directory; the production row is excluded, so the
    // later staging insert wins.
    auto latest = find_latest_certificate(db, "a.example", "staging");
    ASSERT_TRUE(latest.has_value() && latest->has_value());
    EXPECT_EQ((*latest)->id, id2);
    EXPECT_EQ(*find_latest_certificate(db, "b.example", "staging"), std::nullopt);
    // Both staging rows name provider 1, and the production row names none.
    EXPECT_EQ(*count_certificates_for_provider(db, 1), 2);
    EXPECT_EQ(*count_certificates_for_provider(db, 2), 0);
    EXPECT_EQ(list_certificate_records(db)->size(), 3u);

    // Each call returns the new count.
    EXPECT_EQ(*increment_fail_streak(db, id1), 1);
    EXPECT_EQ(*increment_fail_streak(db, id1), 2);
    auto missing = increment_fail_streak(db, 999);
    ASSERT_FALSE(missing.has_value());
    // A missing id is an error carrying this message, not a zero count.
    EXPECT_EQ(missing.error().message, "Query returned no rows");

    // Every row is set to renewing with an error, so the reset done by mark_certificate_issued is
    // visible and the untouched row can be checked.
    exec(db, "UPDATE certificates SET status='renewing', last_error='boom'");
    // Positional fields, in order: chain path, key path, issuer, issued_at, expires_at,
    // renew_after and order_url; the last two are optional.
    RenewedCertificate renewed{"/n/chain",
                               "/n/key",
                               "New Issuer",
                               "2026-10-03T00:00:00+00:00",
                               "2027-01-01T00:00:00+00:00",
                               std::string("2026-12-02T00:00:00+00:00"),
                               std::string("https://ca.test/order/9")};
    // Sets the status to issued, clears last_error, resets the fail streak of 2 to 0, and stamps
    // last_renewal_at in UTC.
    ASSERT_TRUE(mark_certificate_issued(db, id1, renewed).has_value());
    const auto r = **get_certificate_record(db, id1);
    EXPECT_EQ(r.status, CertificateStatus::Issued);
    EXPECT_EQ(r.cert_chain_path, "/n/chain");
    EXPECT_EQ(r.private_key_path, "/n/key");
    EXPECT_EQ(r.expires_at, "2027-01-01T00:00:00+00:00");
    EXPECT_EQ(r.renew_after, "2026-12-02T00:00:00+00:00");
    // The new certificate's issuer, start and order replace the first issue's.
    EXPECT_EQ(r.issuer, "New Issuer");
    EXPECT_EQ(r.issued_at, "2026-10-03T00:00:00+00:00");
    EXPECT_EQ(r.order_url, "https://ca.test/order/9");
    EXPECT_EQ(r.last_error, std::nullopt);
    EXPECT_EQ(r.fail_streak, 0);
    ASSERT_TRUE(r.last_renewal_at.has_value());
    EXPECT_TRUE(parse_rfc3339(*r.last_renewal_at).has_value());
    EXPECT_NE(r.last_renewal_at->find("+00:00"), std::string::npos);
    // Only the named row changes; the other staging row stays renewing.
    EXPECT_EQ((**get_certificate_record(db, id2)).status, CertificateStatus::Renewing);
    // An unknown id is still success, holding false because no row was updated.
    auto unknown = mark_certificate_issued(db, 999, RenewedCertificate{"a", "b", "i", "t", "c", {}, {}});
    ASSERT_TRUE(unknown.has_value());
    // No row was renewed: the caller must not take that for a stored certificate.
    EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace ombri::test
