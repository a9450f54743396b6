#include "net/http.h"

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(NetHttp, ParseQueryLikeGo) {
  struct Case {
    std::string raw;
    Pairs want;
  };
  const std::vector<Case> cases = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"q=hello+world&x=%D0%B0", {{"q", "hello world"}, {"x", "\xD0\xB0"}}},
      {"flag&empty=", {{"flag", ""}, {"empty", ""}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},        // pairs with ";" are dropped
      {"bad=%zz&ok=1", {{"ok", "1"}}},      // bad escapes too
      {"&&a=b=c&", {{"a", "b=c"}}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(net::parseQuery(c.raw), c.want) << c.raw;
  auto r = net::makeRequest("GET", "/x?all=true&n=%201&all=false");
  EXPECT_EQ(r.query("all"), "true");
  EXPECT_EQ(r.query("n"), " 1");
  EXPECT_TRUE(r.hasQuery("n"));
  EXPECT_FALSE(r.hasQuery("missing"));
  EXPECT_EQ(r.path, "/x");
  EXPECT_EQ(r.rawQuery, "all=true&n=%201&all=false");
}

TEST(NetHttp, CleanPathKeepsTheTrailingSlash) {
  const Pairs cases = {
      {"", "/"},           {"/", "/"},          {"a/b", "/a/b"},     {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"},  {"/../..", "/"},     {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},  {"//", "/"},        {"/a/.", "/a"},      {"/.../x", "/.../x"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(net::cleanPath(in), want) << in;
}

TEST(NetHttp, Escapes) {
  EXPECT_EQ(net::pathEscape("a b/c?d&é"), "a%20b%2Fc%3Fd&%C3%A9");
  EXPECT_EQ(net::queryEscape("a b/c?d&=+"), "a+b%2Fc%3Fd%26%3D%2B");
  EXPECT_EQ(net::unescape("a%20b+c", false), "a b+c");
  EXPECT_EQ(net::unescape("a%20b+c", true), "a b c");
  EXPECT_EQ(net::unescape("100%", false), "100%");
  EXPECT_EQ(net::unescape("%zz%4", false), "%zz%4");
}

TEST(NetHttp, HeadersAreCaseInsensitiveAndCanonical) {
  net::Headers h;
  h.add("content-type", "a");
  h.add("X-MULTI", "1");
  h.add("x-multi", "2");
  EXPECT_EQ(h.fields()[0].first, "Content-Type");
  EXPECT_EQ(h.fields()[1].first, "X-Multi");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.values("x-multi"), (std::vector<std::string>{"1", "2"}));
  h.set("X-Multi", "3");
  EXPECT_EQ(h.values("x-multi"), std::vector<std::string>{"3"});
  h.del("content-type");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.get("missing"), "");
}

TEST(NetHttp, PlainAnswers) {
  net::ResponseRecorder w;
  w.headers.set("Content-Length", "99");
  net::writeError(w, "Нет доступа", 403);
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.body, "Нет доступа\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers.has("Content-Length"));

  net::ResponseRecorder nf;
  auto r = net::makeRequest("GET", "/x");
  net::notFound(nf, r);
  EXPECT_EQ(nf.code, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");

  struct Case {
    std::string method, path, location, want;
    bool body;
  };
  const std::vector<Case> cases = {
      {"GET", "/a/b/c", "d", "/a/b/d", true},
      {"GET", "/a/b/c", "../d/", "/a/d/", true},
      {"GET", "/a/b", "/x/./y?q=1", "/x/y?q=1", true},
      {"POST", "/a", "/b", "/b", false},
      {"HEAD", "/a", "http://other/x/../y", "http://other/x/../y", false},
      // a path of this server never reads as another host
      {"HEAD", "/a", "/\\evil.com", "/%5Cevil.com", false},
      {"HEAD", "/a", "/\\/evil.com/", "/%5C/evil.com/", false},
      {"HEAD", "/\\evil.com/x", "y", "/%5Cevil.com/y", false},
      {"HEAD", "/a", "/\t/evil.com", "/%09/evil.com", false},
      {"HEAD", "/a", "/\r\n/evil.com", "/%0D%0A/evil.com", false},
      {"HEAD", "/a", "/x/..//evil.com", "/evil.com", false},
      {"HEAD", "/a", "/ü", "/%C3%BC", false},
  };
  for (auto& c : cases) {
    net::ResponseRecorder rw;
    auto rr = net::makeRequest(c.method, c.path);
    net::redirect(rw, rr, c.location, 302);
    EXPECT_EQ(rw.code, 302);
    EXPECT_EQ(rw.headers.get("Location"), c.want);
    if (c.body) {
      EXPECT_EQ(rw.body, "<a href=\"" + c.want + "\">Found</a>.\n\n");
      EXPECT_EQ(rw.headers.get("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(rw.body, "");
    }
  }
  EXPECT_EQ(net::statusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(net::statusText(799), "");
}

TEST(NetHttp, DatesAndSniffing) {
  EXPECT_EQ(net::formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(net::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::time_t(784111777));
  EXPECT_EQ(net::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::time_t(784111777));
  EXPECT_EQ(net::parseHttpDate("Sun Nov  6 08:49:37 1994"), std::time_t(784111777));
  EXPECT_FALSE(net::parseHttpDate("06 Nov 1994"));
  EXPECT_FALSE(net::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));

  const Pairs sniff = {
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (auto& [data, want] : sniff) EXPECT_EQ(net::detectContentType(data), want) << data;
}

TEST(NetHttp, RequestBodyHelpers) {
  auto r = net::makeRequest("POST", "/p", "0123456789");
  EXPECT_EQ(r.contentLength, 10);
  EXPECT_EQ(r.readBody(4), "0123");
  EXPECT_EQ(r.readBody(), "456789");
  EXPECT_EQ(r.readBody(), "");
  r.pathValues["id"] = "7";
  EXPECT_EQ(r.pathValue("id"), "7");
  EXPECT_EQ(r.pathValue("none"), "");

  net::ResponseRecorder w;
  EXPECT_EQ(w.status(), 0);
  w.write("x");
  w.writeHeader(500);  // too late: ignored
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.wroteHeader());
}

}  // namespace
