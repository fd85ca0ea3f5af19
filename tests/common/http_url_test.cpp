// What the HTTP client sends a request to: only http and https URLs, from the first request on,
// and never a URL holding a control character, which libcurl would cut or pass on garbled.
#include <gtest/gtest.h>

#include <string>

#include "common/http_client.hpp"
#include "support/http_standin.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

// Echoes the raw request target, so a test can see exactly what path and query reached the server.
test::StandinAnswer target_of(const test::StandinRequest& request)
{
    return {200, request.target, "text/plain"};
}

TEST(HttpUrl, RefusedUrlsReachNoPeer)
{
    test::HttpStandin standin(target_of);
    test::TempDir dir;
    const auto local_file = dir.path() / "secret.txt";
    test::write_file(local_file, "local secret");
    struct Case {
        const char* name;
        std::string url;
    };
    using namespace std::string_literals;
    // The s suffix makes each literal a std::string that keeps the NUL and the bytes after it,
    // which a plain char literal would end at.
    const Case cases[] = {
        {"NUL in the path", standin.url("/dl/nul/a") + "\0b.deb"s},
        {"NUL in the host", "http://127.0.0.1\0.example.test/"s},
        {"line feed", standin.url("/a\nb")},
        {"carriage return and line feed", standin.url("/a\r\nX-Injected: yes")},
        {"tab", standin.url("/a\tb")},
        {"unit separator", standin.url("/a\x1f")},
        {"delete", standin.url("/a\x7f")},
        {"file", "file://" + local_file.string()},
        {"file in capitals", "FILE://" + local_file.string()},
        {"ftp", "ftp://127.0.0.1:" + std::to_string(standin.port()) + "/"},
        {"dict", "dict://127.0.0.1:" + std::to_string(standin.port()) + "/d:word"},
        {"gopher", "gopher://127.0.0.1:" + std::to_string(standin.port()) + "/"},
    };
    // Every case must fail before anything is sent, even the non-web schemes aimed at the
    // standin's own port.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request;
        request.url = c.url;
        auto response = http::send(request);
        // The status and body are streamed only when the assertion fails, that is, when a response
        // exists.
        ASSERT_FALSE(response) << "status " << response->status << " body " << response->body;
        EXPECT_TRUE(response.error().starts_with("invalid url")) << response.error();
    }
    // No case reached the standin, which shows the URLs were refused locally and not by the peer.
    EXPECT_TRUE(standin.requests().empty());
}

TEST(HttpUrl, WebSchemesAreSentInAnyCase)
{
    test::HttpStandin standin(target_of);
    const std::string port = std::to_string(standin.port());
    for (const std::string& url : {standin.url("/plain"), "HTTP://127.0.0.1:" + port + "/upper",
                                   "Http://127.0.0.1:" + port + "/mixed?q=%00"}) {
        SCOPED_TRACE(url);
        http::Request request;
        request.url = url;
        auto response = http::send(request);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 200);
    }
    EXPECT_EQ(standin.requests().size(), 3u);
    // The percent-encoded query arrives unchanged and is not decoded into a NUL.
    EXPECT_EQ(standin.requests().back().target, "/mixed?q=%00");
}

TEST(HttpUrl, RedirectToAnotherSchemeIsNotFollowed)
{
    test::TempDir dir;
    const auto local_file = dir.path() / "secret.txt";
    test::write_file(local_file, "local secret");
    test::HttpStandin standin([&](const test::StandinRequest&) {
        test::StandinAnswer moved{302, ""};
        moved.headers.emplace_back("Location", "file://" + local_file.string());
        return moved;
    });
    http::Request request;
    request.url = standin.url("/moved");
    request.max_redirects = 5;
    auto response = http::send(request);
    // Either outcome is accepted, an error or the 302 itself, but a response may never carry the
    // file's text or a 200.
    if (response) {
        EXPECT_EQ(response->body.find("local secret"), std::string::npos);
        EXPECT_NE(response->status, 200);
    }
}

// A Location or Link target against the URL of its request (RFC 3986 section 5.4).
TEST(HttpUrl, ReferencesResolveAgainstTheirBase)
{
    const std::string base = "http://a/b/c/d;p?q";
    struct Case {
        std::string reference;
        std::string resolved;
    };
    const Case cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"https://other.example/acme/order/1", "https://other.example/acme/order/1"},
        {"HTTPS://Other.Example/Order", "HTTPS://Other.Example/Order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        auto resolved = http::resolve_reference(base, c.reference);
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(*resolved, c.resolved);
    }
    // A reference with a line feed is refused, and so is a base that doesn't parse as a URL.
    EXPECT_FALSE(http::resolve_reference(base, "/a\nb"));
    EXPECT_FALSE(http::resolve_reference("not a url", "g"));
}

TEST(HttpUrl, OnlyAbsoluteHttpsUrlsWithAHostCountAsHttps)
{
    struct Case {
        std::string url;
        bool https;
    };
    const Case cases[] = {
        {"https://acme.example/dir", true},
        {"HTTPS://acme.example:8443/dir?x#y", true},
        {"https://127.0.0.1:14000/order/1", true},
        {"http://acme.example/dir", false},
        {"file:///etc/passwd", false},
        {"/order/1", false},
        {"//acme.example/order/1", false},
        {"https:/order/1", false},
        {"https:///order/1", false},
        {"https://", false},
        {"", false},
        {"https://acme.example/a\nb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(http::is_https_url(c.url), c.https);
    }
}

}  // namespace
}  // namespace ombri
