/*
 * Checks how the `start_issue` command decodes its argument `req` into an IssueRequest, by sending
 * JSON text through the same argument decoder the command uses. The helper `read` puts the text
 * under the `req` key of an arguments object and decodes it. On failure it strips the command's
 * fixed prefix, so each case compares only the reader's own message. The tests cover the object
 * form with every member, the defaults of absent members, the positional array form and a table of
 * refusals whose exact messages are fixed.
 */
#include "acme/request.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "lib/command_args.hpp"

namespace ombri {
namespace {

// Every refusal of this argument starts with this prefix; `read` removes it so that the cases name
// only the reader's text.
constexpr std::string_view k_refusal = "invalid args `req` for command `start_issue`: ";

// The request `text` as `start_issue` reads its argument `req`; a refusal is the reader's text,
// taken out of the command's argument error.
Expected<IssueRequest, std::string> read(std::string_view text)
{
    // The text must be valid JSON; the tests are about the request's shape and types, not about
    // parsing.
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    json::Json arguments = json::Json::object();
    arguments["req"] = *value;
    const platform::CommandPayload payload(std::move(arguments));
    // Decodes with the argument type of `start_issue` itself, so the test goes through the
    // command's own reading and naming of `req`.
    auto decoded = decode_args<ArgsOf_t<CommandId::start_issue>>("start_issue", payload);
    if (decoded)
        return std::move(decoded->req);
    std::string refusal = decoded.error().get<std::string>();
    EXPECT_TRUE(refusal.starts_with(k_refusal)) << refusal;
    // The `min` keeps `substr` in range if the refusal is shorter than the prefix (the expectation
    // above has then already failed): a 10-character refusal gives `substr(10)`, an empty string,
    // rather than a thrown `std::out_of_range`.
    return unexpected(refusal.substr(std::min(refusal.size(), k_refusal.size())));
}

TEST(StartIssueRequest, ObjectWithEveryMember)
{
    auto req = read(R"({"domain":"shop.test","alt_names":["a.test","b.test"],"challenge_type":"dns01",
        "provider_id":7,"dns_manual":true,"directory":"production","contact_email":"me@shop.test"})");
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req->domain, "shop.test");
    EXPECT_EQ(req->alt_names, (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_EQ(req->challenge_type, "dns01");
    EXPECT_EQ(req->provider_id, 7);
    EXPECT_TRUE(req->dns_manual);
    EXPECT_EQ(req->directory, "production");
    EXPECT_EQ(req->contact_email, "me@shop.test");
}

TEST(StartIssueRequest, DefaultsOfAbsentMembers)
{
    // `contact_email` must be present even when it is empty. The absent members take their
    // defaults: no alt names, no provider, not manual, directory "staging".
    auto req = read(R"({"domain":"shop.test","challenge_type":"http01","contact_email":""})");
    ASSERT_TRUE(req) << req.error();
    EXPECT_TRUE(req->alt_names.empty());
    EXPECT_FALSE(req->provider_id);
    EXPECT_FALSE(req->dns_manual);
    EXPECT_EQ(req->directory, "staging");
}

TEST(StartIssueRequest, ArrayForm)
{
    // Members are read by position: domain, alt_names, challenge_type, provider_id, dns_manual,
    // directory, contact_email; the null at the fourth position gives no provider.
    auto req = read(R"(["shop.test",[],"http01",null,false,"staging","me@shop.test"])");
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req->domain, "shop.test");
    EXPECT_FALSE(req->provider_id);
    EXPECT_EQ(req->contact_email, "me@shop.test");
}

TEST(StartIssueRequest, Refusals)
{
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    // Member names are case-sensitive, so "Domain" counts as missing. Null is refused even for
    // members that have defaults. provider_id must be an integer that fits i64, and
    // 9223372036854775808 is one past its maximum. Variant names must match exactly.
    const Case cases[] = {
        {R"({"domain":"shop.test","challenge_type":"http01"})", "missing field `contact_email`"},
        {R"({"challenge_type":"http01","contact_email":""})", "missing field `domain`"},
        {R"({"Domain":"shop.test","challenge_type":"http01","contact_email":""})", "missing field `domain`"},
        {R"({"domain":"shop.test","contact_email":""})", "missing field `challenge_type`"},
        {R"({"domain":"shop.test","challenge_type":"http01","contact_email":"","dns_manual":null})",
         "invalid type: null, expected a boolean"},
        {R"({"domain":"shop.test","challenge_type":"http01","contact_email":"","alt_names":null})",
         "invalid type: null, expected a sequence"},
        {R"({"domain":"shop.test","challenge_type":"http01","contact_email":"","alt_names":[1]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"domain":"shop.test","challenge_type":"http01","contact_email":"","directory":null})",
         "invalid type: null, expected a string"},
        {R"({"domain":"shop.test","challenge_type":"http01","contact_email":"","provider_id":"7"})",
         "invalid type: string \"7\", expected i64"},
        {R"({"domain":"shop.test","challenge_type":"http01","contact_email":"","provider_id":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"domain":"shop.test","challenge_type":"http01","contact_email":"","provider_id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"domain":"shop.test","challenge_type":"http01","contact_email":"","dns_manual":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"domain":7,"challenge_type":"http01","contact_email":""})", "invalid type: integer `7`, expected a string"},
        {R"(["shop.test",[],"http01",null,false,"staging","me@shop.test",1])",
         "invalid length 8, expected fewer elements in array"},
        {R"("shop.test")", "invalid type: string \"shop.test\", expected struct IssueRequest"},
        {R"({"domain":"shop.test","challenge_type":"dns-01","contact_email":""})",
         "unknown variant `dns-01`, expected `http01` or `dns01`"},
        {R"({"domain":"shop.test","challenge_type":"http01","contact_email":"","directory":"Production"})",
         "unknown variant `Production`, expected `staging` or `production`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto req = read(c.json);
        ASSERT_FALSE(req);
        EXPECT_EQ(req.error(), c.error);
    }
}

TEST(StartIssueRequest, ShortArrayIsRefused)
{
    // Six elements leave out contact_email; only the length part of the message is checked.
    auto req = read(R"(["shop.test",[],"http01",null,false,"staging"])");
    ASSERT_FALSE(req);
    EXPECT_NE(req.error().find("invalid length 6"), std::string::npos) << req.error();
}

}  // namespace
}  // namespace ombri
