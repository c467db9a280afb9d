// The checks of a host's HTTP request and the header forms.
#include "session/http_request.h"

#include <gtest/gtest.h>

namespace session {
namespace {

TEST(HostOf, AcceptsPlainHttpUrls) {
  struct Case {
    std::string url, host, hostHeader;
    std::uint16_t port;
    std::string target;
  };
  const Case cases[] = {
      {"http://web.home.mesh.example/", "web.home.mesh.example", "web.home.mesh.example", 80, "/"},
      {"HTTP://Web.Home:8080/a/b?x=1&y", "Web.Home", "Web.Home:8080", 8080, "/a/b?x=1&y"},
      {"http://10.1.2.3", "10.1.2.3", "10.1.2.3", 80, "/"},
      {"http://[::1]:65535/x", "::1", "[::1]:65535", 65535, "/x"},
      {"http://host:/", "host", "host:", 80, "/"},
      {"http://host:00081/", "host", "host:00081", 81, "/"},
  };
  for (const auto& c : cases) {
    auto got = hostOf(c.url);
    ASSERT_TRUE(std::holds_alternative<HttpTarget>(got)) << c.url;
    const auto& t = std::get<HttpTarget>(got);
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.target, c.target) << c.url;
  }
}

TEST(HostOf, RefusesEverythingElseWithDetailUrl) {
  for (const char* url :
       {"https://web.home/", "ftp://web.home/", "http://user@web.home/", "http://user:pw@web.home/",
        "http://web.home/#top", "http://web.home/#", "http://web.home:0/", "http://web.home:65536/",
        "http://web.home:999999/", "http://web.home:123456789012345678901/", "http:///path",
        "http:", "web.home/path", "", "http://web.home:x/"}) {
    auto got = hostOf(url);
    ASSERT_TRUE(std::holds_alternative<api::Error>(got)) << url;
    EXPECT_EQ(std::get<api::Error>(got), api::badRequest("url")) << url;
  }
}

std::variant<Outbound, api::Error> outboundOf(const std::string& json) {
  auto v = base::json::parse(json);
  EXPECT_TRUE(v.ok()) << json;
  return outbound(*v);
}

TEST(Outbound, ChecksUrlThenHeaders) {
  struct Case {
    std::string line;
    std::string detail;
  };
  const Case cases[] = {
      {R"({})", "url"},
      {R"({"url":""})", "url"},
      {R"({"url":5})", "url"},
      {R"({"url":"https://a/","headers":7})", "url"},
      {R"({"url":"http://a/","headers":7})", "headers"},
      {R"({"url":"http://a/","headers":[]})", "headers"},
      {R"({"url":"http://a/","headers":{"x":1}})", "headers"},
      {R"({"url":"http://a/","headers":{"x":null}})", "headers"},
      {R"({"url":"http://a/","headers":{"HOST":"b"}})", "headers"},
      {R"({"url":"http://a/","headers":{"x":"1","hOsT":"b"}})", "headers"},
  };
  for (const auto& c : cases) {
    auto got = outboundOf(c.line);
    ASSERT_TRUE(std::holds_alternative<api::Error>(got)) << c.line;
    EXPECT_EQ(std::get<api::Error>(got), api::badRequest(c.detail)) << c.line;
  }
}

TEST(Outbound, TakesMethodAndCanonicalHeaders) {
  auto got = outboundOf(
      R"({"url":"http://a:81/p","method":"PUT","headers":{"x-my-header":"1","CONTENT-type":"t/x",)"
      R"("accept":"a","ACCEPT":"b"}})");
  ASSERT_TRUE(std::holds_alternative<Outbound>(got));
  const auto& o = std::get<Outbound>(got);
  EXPECT_EQ(o.method, "PUT");
  EXPECT_EQ(o.url, "http://a:81/p");
  EXPECT_EQ(o.to.port, 81);
  EXPECT_EQ(o.headers, (Headers{{"Accept", "b"}, {"Content-Type", "t/x"}, {"X-My-Header", "1"}}));

  for (const char* line : {R"({"url":"http://a/"})", R"({"url":"http://a/","method":""})",
                           R"({"url":"http://a/","method":5,"headers":null})"}) {
    auto plain = outboundOf(line);
    ASSERT_TRUE(std::holds_alternative<Outbound>(plain)) << line;
    EXPECT_EQ(std::get<Outbound>(plain).method, "GET") << line;
    EXPECT_TRUE(std::get<Outbound>(plain).headers.empty()) << line;
  }
}

TEST(HeaderForms, CanonicalNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"etag", "Etag"},
      {"-x--y-", "-X--Y-"},
      {"a1b-2c", "A1b-2c"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeader(in), want) << in;
}

TEST(HeaderForms, TokensAndValues) {
  EXPECT_TRUE(validMethod("GET"));
  EXPECT_TRUE(validMethod("M-SEARCH"));
  EXPECT_FALSE(validMethod("GET /x"));
  EXPECT_FALSE(validMethod("G\r\nX"));
  EXPECT_FALSE(validHeaderName("X Y"));
  EXPECT_FALSE(validHeaderName("X:Y"));
  EXPECT_TRUE(validHeaderValue("a, b; q=1"));
  EXPECT_FALSE(validHeaderValue("a\r\nX-Injected: 1"));
  EXPECT_FALSE(validHeaderValue(std::string("a\0b", 3)));
}

TEST(HeaderForms, ResponseHeadersLowerCasedAndJoined) {
  const Headers got = joinHeaders({{"Set-Cookie", "a=1"},
                                   {"Content-Type", "text/plain"},
                                   {"set-cookie", "b=2"},
                                   {"SET-COOKIE", ""},
                                   {"Location", "/next"}});
  EXPECT_EQ(got, (Headers{{"content-type", "text/plain"},
                          {"location", "/next"},
                          {"set-cookie", "a=1, b=2, "}}));
  base::json::Writer w;
  writeHeaders(w, got);
  EXPECT_EQ(w.str(),
            R"({"content-type":"text/plain","location":"/next","set-cookie":"a=1, b=2, "})");
}

}  // namespace
}  // namespace session
