#include "net/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using PatternSet = std::vector<std::string>;

const PatternSet kGateway = {
    "/",
    "GET /api/products",
    "GET /api/products/{$}",
    "GET /api/products/{id}",
    "GET /api/products/barcode/{code}",
    "POST /api/products",
    "PUT /api/products/{id}",
    "GET /api/products/{id}/{sub}",
    "POST /api/products/{id}/restore",
    "/api/categories",
    "/api/categories/",
    "GET /api/crew/",
    "POST /api/crew/",
    "/files/{rest...}",
    "GET /static/",
};

const PatternSet kStrict = {
    "GET /items/{id}",
    "POST /items",
    "DELETE /items/{id}",
    "/open/{$}",
};

const PatternSet kLayers = {
    "/a/{x}", "GET /a/{x}", "/b/{x...}", "/b/c/", "/{$}", "/", "HEAD /h/x", "GET /h/{x}",
};

struct Case {
  const PatternSet* set;
  std::string method;
  std::string target;
  std::string pattern;  // expected r.pattern / match() result ("" none)
  int status;
  std::string location;
  std::string allow;
  std::map<std::string, std::string> values;
};

net::ServeMux* muxFor(const PatternSet* set) {
  static std::map<const PatternSet*, std::unique_ptr<net::ServeMux>> muxes;
  auto& m = muxes[set];
  if (!m) {
    m = std::make_unique<net::ServeMux>();
    for (auto& p : *set) {
      m->handle(p, [](net::ResponseWriter& w, net::Request&) { w.write("ok"); });
    }
  }
  return m.get();
}

TEST(NetRouter, PrecedenceRedirectsAndErrors) {
  const std::vector<Case> cases = {
      // most specific wins; GET serves HEAD
      {&kGateway, "GET", "/api/products", "GET /api/products", 200, "", "", {}},
      {&kGateway, "HEAD", "/api/products", "GET /api/products", 200, "", "", {}},
      {&kGateway, "GET", "/api/products/", "GET /api/products/{$}", 200, "", "", {}},
      {&kGateway, "GET", "/api/products/42", "GET /api/products/{id}", 200, "", "", {{"id", "42"}}},
      {&kGateway, "GET", "/api/products/barcode/4870001", "GET /api/products/barcode/{code}", 200, "", "",
       {{"code", "4870001"}}},
      {&kGateway, "GET", "/api/products/barcode", "GET /api/products/{id}", 200, "", "", {{"id", "barcode"}}},
      {&kGateway, "GET", "/api/products/42/history", "GET /api/products/{id}/{sub}", 200, "", "",
       {{"id", "42"}, {"sub", "history"}}},
      {&kGateway, "POST", "/api/products/42/restore", "POST /api/products/{id}/restore", 200, "", "", {{"id", "42"}}},
      {&kGateway, "GET", "/api/products/42/restore", "GET /api/products/{id}/{sub}", 200, "", "",
       {{"id", "42"}, {"sub", "restore"}}},
      {&kGateway, "PUT", "/api/products/a%20b", "PUT /api/products/{id}", 200, "", "", {{"id", "a b"}}},
      {&kGateway, "DELETE", "/api/products/42", "/", 200, "", "", {}},
      {&kGateway, "GET", "/api/categories", "/api/categories", 200, "", "", {}},
      {&kGateway, "GET", "/api/categories/5", "/api/categories/", 200, "", "", {}},
      {&kGateway, "GET", "/files/a/b%2Fc", "/files/{rest...}", 200, "", "", {{"rest", "a/b/c"}}},
      {&kGateway, "GET", "/files/", "/files/{rest...}", 200, "", "", {{"rest", ""}}},
      {&kGateway, "POST", "/static/app.js", "/", 200, "", "", {}},
      {&kGateway, "GET", "/static/app.js", "GET /static/", 200, "", "", {}},
      // subtree without its slash: redirected although the catch-all matches
      {&kGateway, "GET", "/api/crew", "", 301, "/api/crew/", "", {}},
      {&kGateway, "GET", "/static?v=2", "", 301, "/static/?v=2", "", {}},
      {&kGateway, "POST", "/api/crew", "", 301, "/api/crew/", "", {}},
      // a subtree of another method does not redirect
      {&kGateway, "DELETE", "/api/crew", "/", 200, "", "", {}},
      // unclean paths
      {&kGateway, "GET", "/api//products", "", 301, "/api/products", "", {}},
      {&kGateway, "GET", "/api/products/../categories?x=1", "", 301, "/api/categories?x=1", "", {}},
      {&kGateway, "GET", "/api/./products/", "", 301, "/api/products/", "", {}},
      // 404 and 405
      {&kStrict, "PUT", "/items/3", "", 405, "", "DELETE, GET, HEAD", {}},
      {&kStrict, "GET", "/items", "", 405, "", "POST", {}},
      {&kStrict, "GET", "/nothing", "", 404, "", "", {}},
      {&kStrict, "GET", "/open/", "/open/{$}", 200, "", "", {}},
      {&kStrict, "GET", "/open", "", 301, "/open/", "", {}},
      {&kStrict, "GET", "/open/x", "", 404, "", "", {}},
      {&kStrict, "GET", "/items/", "", 404, "", "", {}},
      // layered patterns
      {&kLayers, "GET", "/a/1", "GET /a/{x}", 200, "", "", {{"x", "1"}}},
      {&kLayers, "POST", "/a/1", "/a/{x}", 200, "", "", {{"x", "1"}}},
      {&kLayers, "GET", "/b/c/d", "/b/c/", 200, "", "", {}},
      {&kLayers, "GET", "/b/d/e", "/b/{x...}", 200, "", "", {{"x", "d/e"}}},
      {&kLayers, "GET", "/", "/{$}", 200, "", "", {}},
      {&kLayers, "GET", "/zzz", "/", 200, "", "", {}},
      {&kLayers, "HEAD", "/h/x", "HEAD /h/x", 200, "", "", {}},
      {&kLayers, "HEAD", "/h/y", "GET /h/{x}", 200, "", "", {{"x", "y"}}},
      {&kLayers, "GET", "/h/x", "GET /h/{x}", 200, "", "", {{"x", "x"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto* mux = muxFor(c.set);
    net::Request r = net::makeRequest(c.method, c.target);
    EXPECT_EQ(mux->match(r), c.pattern);
    net::ResponseRecorder w;
    mux->serve(w, r);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(r.pattern, c.pattern);
    EXPECT_EQ(w.headers.get("Location"), c.location);
    EXPECT_EQ(w.headers.get("Allow"), c.allow);
    if (c.status == 200) {
      EXPECT_EQ(r.pathValues, c.values);
    }
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
    if (c.status == 405) {
      EXPECT_EQ(w.body, "Method Not Allowed\n");
    }
    if (c.status == 301 && c.method == "GET") {
      EXPECT_EQ(w.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
    }
  }
}

TEST(NetRouter, ConflictingRegistrationsAreRefused) {
  struct Conflict {
    std::string first, second;
  };
  const std::vector<Conflict> conflicts = {
      {"GET /a/{x}", "/a/b"},         // method more specific, path less
      {"/a/{x}", "/{y}/b"},           // both match /a/b
      {"/a/{x}", "/a/{y}"},           // the same requests
      {"GET /p", "GET /p"},           // duplicate
      {"GET /x/{a}/y", "GET /x/z/{b}"},
      {"GET /h/b", "HEAD /h/{x}"},
      {"/c/{x...}", "/c/"},
  };
  for (auto& c : conflicts) {
    SCOPED_TRACE(c.first + " / " + c.second);
    net::ServeMux mux;
    auto h = [](net::ResponseWriter&, net::Request&) {};
    mux.handle(c.first, h);
    try {
      mux.handle(c.second, h);
      ADD_FAILURE() << "registered";
    } catch (const std::invalid_argument& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find("\"" + c.first + "\""), std::string::npos) << msg;
      EXPECT_NE(msg.find("\"" + c.second + "\""), std::string::npos) << msg;
    }
  }
  // Neighbours that do not conflict.
  net::ServeMux ok;
  auto h = [](net::ResponseWriter&, net::Request&) {};
  for (const char* p : {"GET /a/{x}", "POST /a/b", "/a/b/c", "GET /x/{a...}", "GET /x/{b}/", "/", "/{$}"})
    EXPECT_NO_THROW(ok.handle(p, h)) << p;
}

TEST(NetRouter, MalformedPatternsAreRefused) {
  for (const char* p : {"", "/a/{x", "/a/b{x}", "/{x...}/b", "GET", "/{x}/{x}", "/{$}/x", "/{}", "/{1x}",
                        "example.com/x", "GET /a/../b"}) {
    net::ServeMux mux;
    EXPECT_THROW(mux.handle(p, [](net::ResponseWriter&, net::Request&) {}), std::invalid_argument) << p;
  }
}

TEST(NetRouter, ServesManyPatternsThroughTheTrie) {
  net::ServeMux mux;
  for (int i = 0; i < 700; ++i) {
    std::string base = "/api/m" + std::to_string(i);
    mux.handle("GET " + base + "/{id}", [](net::ResponseWriter&, net::Request&) {});
  }
  mux.handle("/", [](net::ResponseWriter&, net::Request&) {});
  auto r = net::makeRequest("GET", "/api/m699/5");
  EXPECT_EQ(mux.match(r), "GET /api/m699/{id}");
  auto r2 = net::makeRequest("GET", "/api/m700/5");
  EXPECT_EQ(mux.match(r2), "/");
  EXPECT_EQ(mux.patterns().size(), 701u);
}

}  // namespace
