// Turning answers into responses or problem documents, headers and body text.
#include <gtest/gtest.h>

#include "quillet/req.hpp"

namespace quillet {
namespace {

// Builds a bare response. An empty content_type adds no Content-Type header at all, so the "no
// reason phrase" case reaches response_to_problem with no media type.
HttpResponse answer(int status, std::string content_type, std::string body)
{
    HttpResponse response;
    response.status = status;
    if (!content_type.empty())
        response.headers.push_back({"Content-Type", std::move(content_type)});
    response.body = std::move(body);
    return response;
}

// A 2xx status stays a response even with a problem body. A media type with a charset parameter
// still counts as a problem document, but the capitalised one is taken as an ordinary HTTP error
// with its reason phrase and raw body.
TEST(ResponseToProblem, FollowsTheStatusAndTheMediaType)
{
    struct Case {
        const char* name;
        int status;
        const char* content_type;
        std::string body;
        const char* display;  // nullptr: a response comes back
    };
    // A null detail shows the type alone, while an empty detail keeps the ": " after it. Members
    // that are not read are dropped. Subproblems never reach the display, yet one without a type
    // fails the whole document with the body appended.
    const Case cases[] = {
        {"2xx problem stays a response", 201, "application/problem+json", R"({"type":"x"})", nullptr},
        {"charset parameter", 400, "application/problem+json; charset=utf-8",
         R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many"})",
         "urn:ietf:params:acme:error:rateLimited: too many"},
        {"capital letters are no problem document", 400, "Application/Problem+JSON", R"({"type":"x"})",
         R"(httpReqError: 400 Bad Request body: {"type":"x"})"},
        {"html 404", 404, "text/html", "<html>gone</html>", "httpReqError: 404 Not Found body: <html>gone</html>"},
        {"no reason phrase", 599, "", "", "httpReqError: 599  body: "},
        {"problem type without a body", 503, "application/problem+json", "",
         "httpReqError: 503 Service Unavailable body: "},
        {"missing type", 400, "application/problem+json", R"({"detail":"d"})",
         "problemJsonFail: Failed to deserialize application/problem+json (missing field `type`) body: "
         R"({"detail":"d"})"},
        {"detail null", 400, "application/problem+json",
         R"({"type":"urn:ietf:params:acme:error:badNonce","detail":null})", "urn:ietf:params:acme:error:badNonce"},
        {"empty detail", 400, "application/problem+json", R"({"type":"t","detail":""})", "t: "},
        {"unknown member dropped", 403, "application/problem+json", R"({"type":"t","status":403,"detail":"d"})",
         "t: d"},
        {"subproblems never shown", 400, "application/problem+json",
         R"({"type":"t","detail":"d","subproblems":[{"type":"s","identifier":{"type":"dns","value":"a"}}]})",
         "t: d"},
        {"broken subproblem", 400, "application/problem+json", R"({"type":"t","subproblems":[{"detail":"x"}]})",
         "problemJsonFail: Failed to deserialize application/problem+json (missing field `type`) body: "
         R"({"type":"t","subproblems":[{"detail":"x"}]})"},
        {"second value", 400, "application/problem+json", R"({"type":"t"} {"type":"u"})", "problemJsonFail: "},
        {"array form too short", 400, "application/problem+json", R"(["t"])", "struct ApiProblem with 3 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = response_to_problem(answer(c.status, c.content_type, c.body));
        // A null display means the answer must come back as a response, with its status untouched.
        if (!c.display) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, c.status);
            continue;
        }
        ASSERT_FALSE(result);
        std::string display = format_problem(result.error());
        // These two displays end with parse details that the table does not fix, so only a part of
        // each is checked.
        if (std::string_view(c.name) == "second value" || std::string_view(c.name) == "array form too short") {
            EXPECT_NE(display.find(c.display), std::string::npos) << display;
        } else {
            EXPECT_EQ(display, c.display);
        }
    }
}

TEST(ResponseToProblem, FailedExchangeIsHttpReqError)
{
    // An exchange that failed before any response gives its error text after "httpReqError: " and
    // carries no subproblems.
    auto result = response_to_problem(HttpResult(ombri::unexpected(std::string("connection error: refused"))));
    ASSERT_FALSE(result);
    EXPECT_EQ(format_problem(result.error()), "httpReqError: connection error: refused");
    EXPECT_FALSE(result.error().subproblems);
}

// Names match without regard to case, and of the two nonce headers the earlier one in the vector
// wins.
TEST(RequiredHeader, FindsTheFirstValueWithoutRegardToCase)
{
    HttpResponse response = answer(200, "", "");
    response.headers.push_back({"Replay-Nonce", "first"});
    response.headers.push_back({"replay-nonce", "second"});
    // A value holding bytes outside ASCII is found by required_header but read as empty text,
    // while readable_header gives nothing for it.
    response.headers.push_back({"X-Odd", "caf\xC3\xA9"});
    auto nonce = required_header(response, "replay-nonce");
    ASSERT_TRUE(nonce);
    EXPECT_EQ(*nonce, "first");
    auto odd = required_header(response, "x-odd");
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, "");
    EXPECT_FALSE(readable_header(response, "x-odd"));
    // A header absent from the list is an error whose display names the header as it was asked
    // for.
    auto missing = required_header(response, "location");
    ASSERT_FALSE(missing);
    EXPECT_EQ(format_problem(missing.error()), "Missing header: location");
}

// Under application/json, invalid UTF-8 gives empty text, while under text/plain the bad byte is
// replaced and the rest kept. A body_error gives empty text too, and a body of exactly
// kMaxBodyBytes is read whole.
TEST(ReadBodyText, GivesTheEmptyTextForEveryFailure)
{
    struct Case {
        const char* name;
        const char* content_type;
        std::string body;
        std::optional<std::string> body_error;
        std::string expected;
    };
    const Case cases[] = {
        {"utf-8", "application/json", "{\"a\":\"\xE4\xB8\xAD\"}", std::nullopt, "{\"a\":\"\xE4\xB8\xAD\"}"},
        {"invalid utf-8", "application/json", "a\xFF" "b", std::nullopt, ""},
        {"text replaced", "text/plain", "a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
        {"over the limit", "application/json", "", std::string("body larger than 10485760 bytes"), ""},
        {"exactly the limit", "application/json", std::string(kMaxBodyBytes, 'a'), std::nullopt,
         std::string(kMaxBodyBytes, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response = answer(200, c.content_type, c.body);
        // answer never fills body_error, so it is set here to stand for a failure while reading
        // the body.
        response.body_error = c.body_error;
        EXPECT_EQ(read_body_text(std::move(response)), c.expected);
    }
}

}  // namespace
}  // namespace quillet
