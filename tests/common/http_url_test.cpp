// What the HTTP client sends a request to: only http and https URLs, from the first request on,
// and never a URL holding a control character, which libcurl would cut or pass on garbled.
#include <gtest/gtest.h>

#include <string>

#include "common/http_client.hpp"
#include "support/http_standin.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request;
        request.url = c.url;
        auto response = http::send(request);
        ASSERT_FALSE(response) << "status " << response->status << " body " << response->body;
        EXPECT_TRUE(response.error().starts_with("invalid url")) << response.error();
    }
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
    if (response) {
        EXPECT_EQ(response->body.find("local secret"), std::string::npos);
        EXPECT_NE(response->status, 200);
    }
}

}  // namespace
}  // namespace ombri
