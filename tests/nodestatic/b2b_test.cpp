// The supplier API document with the addresses put in.
#include <gtest/gtest.h>

#include <string>

#include "nodestatic/nodestatic.h"
#include "nodestatic/reader.h"

namespace ns = nodestatic;
namespace rd = nodestatic::reader;

namespace {

constexpr std::string_view kBase = "__ZENK_B2B_BASE__";
constexpr std::string_view kOpenapiMarker = "__ZENK_B2B_SPEC__";

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string_view field(std::string_view raw, std::string_view name) {
  for (auto& [k, v] : rd::Members(raw)) {
    if (k == name) return v;
  }
  ADD_FAILURE() << "no member " << name;
  return "null";
}

struct Doc {
  std::string html;
  std::string_view openapi;
};

Doc parse(const std::string& out) {
  std::string_view v = rd::Value(out);  // the whole answer is one JSON value
  std::vector<std::string> keys;
  for (auto& [k, x] : rd::Members(v)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"html", "spec"}));
  return {rd::String(field(v, "html")), field(v, "spec")};
}

std::string serverUrl(std::string_view openapi) {
  auto servers = rd::Elements(field(openapi, "servers"));
  EXPECT_EQ(servers.size(), 1u);
  return rd::String(field(servers.at(0), "url"));
}

}  // namespace

TEST(B2BDoc, PlaceholdersInGiveTheDocumentWithPlaceholders) {
  std::string out = ns::B2BDoc(kBase, kOpenapiMarker);
  Doc d = parse(out);
  EXPECT_EQ(serverUrl(d.openapi), kBase);
  EXPECT_NE(d.openapi.find("\"__ZENK_B2B_BASE__\""), std::string_view::npos);
  EXPECT_NE(d.html.find("url: \"__ZENK_B2B_SPEC__\""), std::string::npos);
  EXPECT_EQ(rd::String(field(d.openapi, "openapi")), "3.0.3");
  EXPECT_EQ(rd::String(field(field(d.openapi, "info"), "version")), "1.1.0");
  // The OpenAPI document is embedded compact, as an object, not as a string.
  EXPECT_EQ(d.openapi.substr(0, 21), R"({"openapi":"3.0.3","i)");
  EXPECT_EQ(d.openapi.find('\n'), std::string_view::npos);
  // The page's markup travels JSON-escaped.
  EXPECT_NE(out.find("\\u003c!DOCTYPE html\\u003e"), std::string::npos);
  EXPECT_NE(d.html.find("<html lang=\"ru\">"), std::string::npos);
}

TEST(B2BDoc, PlainAddressesComeOutAsByPlainSubstitution) {
  const std::string template_ = ns::B2BDoc(kBase, kOpenapiMarker);
  struct Case {
    std::string base, openapi;
  } cases[] = {
      {"http://192.168.1.10:8080", "http://192.168.1.10:8080/api/v1/b2b/openapi.json"},
      {"https://192-168-1-10.shop.example.kz:8443", "https://192-168-1-10.shop.example.kz:8443/api/v1/b2b/openapi.json"},
      {"http://касса.local:8080", "/api/v1/b2b/openapi.json?v=2"},
  };
  for (const auto& c : cases) {
    std::string want = replaceAll(replaceAll(template_, kBase, c.base), kOpenapiMarker, c.openapi);
    EXPECT_EQ(ns::B2BDoc(c.base, c.openapi), want) << c.base;
    Doc d = parse(want);
    EXPECT_EQ(serverUrl(d.openapi), c.base);
  }
}

TEST(B2BDoc, HostileBaseStaysInsideItsJsonString) {
  const std::string base = "http://x\"},{\"url\":\"http://evil\"}],\"y\":\"<b>&\\";
  Doc d = parse(ns::B2BDoc(base, ""));
  EXPECT_EQ(serverUrl(d.openapi), base);
  EXPECT_EQ(d.openapi.find("<b>"), std::string_view::npos);
  EXPECT_NE(d.openapi.find("\\u003cb\\u003e\\u0026"), std::string_view::npos);
}

TEST(B2BDoc, BaseWithControlAndInvalidBytesStaysValidJson) {
  const std::string base = std::string("http://a\n\t\x01") + "\xff" + "\xe2\x80\xa8";
  Doc d = parse(ns::B2BDoc(base, ""));
  EXPECT_EQ(serverUrl(d.openapi), "http://a\n\t\x01\xEF\xBF\xBD\xE2\x80\xA8");
}

TEST(B2BDoc, HostileOpenapiAddressCannotLeaveTheScriptString) {
  struct Case {
    std::string openapi, inPage;
  } cases[] = {
      {"", "url: \"\","},
      {"x\";alert(1);//", "url: \"x\\\";alert(1);//\","},
      {"</script><script>alert(1)</script>", "url: \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\","},
      {"a'b\\c\nd\xe2\x80\xa8", "url: \"a\\'b\\\\c\\u000ad\\u2028\","},
      {"http://h/openapi.json?a=1&b=2", "url: \"http://h/openapi.json?a=1&b=2\","},
  };
  const std::string plain = parse(ns::B2BDoc(kBase, kOpenapiMarker)).html;
  for (const auto& c : cases) {
    Doc d = parse(ns::B2BDoc(kBase, c.openapi));
    EXPECT_NE(d.html.find(c.inPage), std::string::npos) << c.openapi << "\n" << d.html;
    EXPECT_EQ(d.html, replaceAll(plain, "url: \"__ZENK_B2B_SPEC__\",", c.inPage)) << c.openapi;
  }
}
