// The strict record reader: what a body must hold, and the errors when it does not.
#include <gtest/gtest.h>

#include "quillet/cert.hpp"
#include "quillet/dir.hpp"
#include "quillet/order.hpp"

namespace quillet {
namespace {

// Every body here has status 200 and a JSON content type, so the reader's result depends only on
// the text.
HttpResponse body(std::string text)
{
    HttpResponse response;
    response.status = 200;
    response.headers.push_back({"Content-Type", "application/json"});
    response.body = std::move(text);
    return response;
}

// Returns the empty string when the text reads as T, and the error's text otherwise. The table
// below compares against that.
template <class T>
std::string error_of(const std::string& text)
{
    auto record = read_json_body<T>(body(text));
    return record ? std::string() : record.error().text();
}

// The directory members the cases build on. Leaving out revokeCert gives "missing field
// `revokeCert`".
constexpr const char* kDirectory =
    R"("newNonce":"n","newAccount":"a","newOrder":"o","revokeCert":"r","keyChange":"k")";

// Reading is strict about shape but lets unknown members through. A repeated member, a missing
// required one, or any value after the object other than whitespace fails. A missing contact
// reads, but a null contact, finalize or token is an invalid type, while a null meta, wildcard or
// certificate reads.
TEST(RecordReader, NamesTheFaultOfTheBody)
{
    struct Case {
        const char* name;
        std::string error;      // empty: read
        std::string expected;   // part of the error
    };
    const std::string dir = kDirectory;
    const std::string order_tail = R"("identifiers":[{"type":"dns","value":"a"}],"finalize":"f")";
    const std::string challenge = R"({"url":"u","type":"http-01","status":"pending","token":"t"})";
    // The "missing both" cases fix which absent field is named first: identifiers for an order,
    // identifier for an authorization, and url for a challenge. An array that is too short names
    // the element count the record expects.
    const Case cases[] = {
        {"directory with extra member", error_of<ApiDirectory>("{" + dir + R"(,"x":[1]})"), ""},
        {"directory meta null", error_of<ApiDirectory>("{" + dir + R"(,"meta":null})"), ""},
        {"directory twice newNonce", error_of<ApiDirectory>("{" + dir + R"(,"newNonce":"n"})"),
         "duplicate field `newNonce`"},
        {"directory without revokeCert",
         error_of<ApiDirectory>(R"({"newNonce":"n","newAccount":"a","newOrder":"o","keyChange":"k"})"),
         "missing field `revokeCert`"},
        {"directory followed by line break", error_of<ApiDirectory>("{" + dir + "}\n"), ""},
        {"directory followed by a value", error_of<ApiDirectory>("{" + dir + "} {}"), "trailing characters"},
        {"empty body", error_of<ApiDirectory>(""), "EOF while parsing a value at line 1 column 0"},
        {"body over the limit", error_of<ApiDirectory>(std::string(kMaxBodyBytes + 1, ' ')),
         "cannot read the response body: body larger than 10485760 bytes"},
        {"not an object", error_of<ApiDirectory>("5"), "expected struct ApiDirectory"},
        {"account without contact", error_of<ApiAccount>(R"({"status":"valid"})"), ""},
        {"account contact null", error_of<ApiAccount>(R"({"contact":null})"), "invalid type: null"},
        {"order", error_of<ApiOrder>("{" + order_tail + R"(,"certificate":null,"x":1})"), ""},
        {"order finalize null",
         error_of<ApiOrder>(R"({"identifiers":[{"type":"dns","value":"a"}],"finalize":null})"), "invalid type: null"},
        {"order missing both", error_of<ApiOrder>(R"({"status":"pending"})"), "missing field `identifiers`"},
        {"order identifier without value", error_of<ApiOrder>(R"({"identifiers":[{"type":"dns"}],"finalize":"f"})"),
         "missing field `value`"},
        {"order array too short", error_of<ApiOrder>(R"(["pending"])"), "struct ApiOrder with 9 elements"},
        {"auth missing both", error_of<ApiAuth>(R"({"status":"pending"})"), "missing field `identifier`"},
        {"auth wildcard null",
         error_of<ApiAuth>(R"({"identifier":{"type":"dns","value":"a"},"challenges":[],"wildcard":null})"), ""},
        {"auth with broken challenge",
         error_of<ApiAuth>(R"({"identifier":{"type":"dns","value":"a"},"challenges":[{"url":"u","type":"t"}]})"),
         "missing field `status`"},
        {"challenge", error_of<ApiChallenge>(challenge), ""},
        {"challenge without token", error_of<ApiChallenge>(R"({"url":"u","type":"dns-01","status":"valid"})"), ""},
        {"challenge token null", error_of<ApiChallenge>(R"({"url":"u","type":"t","status":"s","token":null})"),
         "invalid type: null"},
        {"challenge missing url first", error_of<ApiChallenge>(R"({"status":"s"})"), "missing field `url`"},
        {"challenge array too short", error_of<ApiChallenge>(R"(["u","t","s"])"), "struct ApiChallenge with 6 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty expectation means the text must read without error.
        if (c.expected.empty()) {
            EXPECT_EQ(c.error, "");
        } else {
            // Otherwise only a part of the error is fixed, since the full text may carry more.
            EXPECT_NE(c.error.find(c.expected), std::string::npos) << c.error;
        }
    }
}

// ApiOrder writes every member in a fixed order, with null for each unset optional one and an
// empty string for the unset finalize. The account with contact and agreement set writes just
// those two.
TEST(RecordWriter, WritesTheNewOrderAndAccountPayloadsInMemberOrder)
{
    ApiOrder order;
    order.identifiers = {{"dns", "*.a.example"}, {"dns", "a.example"}};
    EXPECT_EQ(ombri::json::dump(order.to_json()),
              R"({"identifiers":[{"type":"dns","value":"*.a.example"},{"type":"dns","value":"a.example"}],)"
              R"("notBefore":null,"notAfter":null,"error":null,"authorizations":null,"finalize":"","certificate":null})");
    ApiAccount account;
    account.contact = {"mailto:a@example.com"};
    account.terms_of_service_agreed = true;
    EXPECT_EQ(ombri::json::dump(account.to_json()), R"({"contact":["mailto:a@example.com"],"termsOfServiceAgreed":true})");
}

// The search compares types exactly: "HTTP-01" never matches, and of the two dns-01 challenges the
// earlier one, url "2", is taken.
TEST(Challenges, TheFirstOfTheExactTypeIsFound)
{
    auto auth = read_json_body<ApiAuth>(body(
        R"({"identifier":{"type":"dns","value":"a"},"challenges":[)"
        R"({"url":"1","type":"tls-alpn-01","status":"pending"},{"url":"2","type":"dns-01","status":"pending"},)"
        R"({"url":"3","type":"http-01","status":"pending"},{"url":"4","type":"dns-01","status":"pending"},)"
        R"({"url":"5","type":"HTTP-01","status":"pending"}]})"));
    // The reader's error text is printed if the authorization fails to read.
    ASSERT_TRUE(auth) << auth.error().text();
    // The authorization URL given here comes back on each challenge that is found.
    AcmeAuthorization authorization{std::move(*auth), "https://ca.test/authz/1", nullptr};
    auto dns = find_dns_challenge(authorization);
    auto http = find_http_challenge(authorization);
    ASSERT_TRUE(dns && http);
    EXPECT_EQ(dns->challenge.url, "2");
    EXPECT_EQ(http->challenge.url, "3");
    EXPECT_EQ(http->authorization_url, "https://ca.test/authz/1");
}

}  // namespace
}  // namespace quillet
