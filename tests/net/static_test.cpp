/*
 * Tests the static-file helpers from net/static.h: serveFile, contentTypeByExtension, safeJoin and
 * serveContent. The fixture builds a fresh directory of sample files for each test and pins the
 * modification time of digits.txt. Each test then calls serve(), which builds a request, adds
 * headers and records serveFile's answer in a ResponseRecorder. The checks cover content types,
 * conditional requests, byte ranges, HEAD, index redirects and bad paths, and one part goes
 * through a real server over a raw socket; safeJoin and serveContent are tested without the
 * fixture.
 */
#include "net/static.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "net/testutil.h"

namespace {

namespace fs = std::filesystem;

class NetStaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus the test name keeps concurrent runs and separate tests from sharing
    // files; TearDown deletes the whole tree.
    root_ = fs::temp_directory_path() / ("net-static-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "sub");
    write("index.html", "<!doctype html><title>x</title>");
    write("app.js", "console.log(1)");
    write("style.css", "body{}");
    write("data.json", "{}");
    // Contents with embedded zero bytes need the explicit length, since building from a bare char
    // pointer would stop at the first zero byte.
    write("logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    write("font.woff2", "wOF2....");
    // The upper-case extension is expected to still map to its type, so extension matching ignores
    // case.
    write("sheet.XLSX", "PK\x03\x04");
    // noext, blob and page have no extension, so their expected types must come from their
    // contents: text, binary and HTML.
    write("noext", "plain words here");
    write("blob", std::string("\x01\x02\x03\x00binary", 10));
    write("page", "<html><body>hi</body></html>");
    write("digits.txt", "0123456789");
    write("sub/x.txt", "x");
    // A fixed modification time for the conditional requests.
    struct utimbuf t {
      // Both the access and modification times are set to kModTime, and only on digits.txt, the
      // one file whose Last-Modified the tests compare.
      kModTime, kModTime
    };
    ::utime((root_ / "digits.txt").c_str(), &t);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& name, const std::string& data) {
    std::ofstream f(root_ / name, std::ios::binary);
    f << data;
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

  // The file served always comes from `file`; `target` only affects target-based checks such as
  // index redirects and "..".
  net::ResponseRecorder serve(const std::string& file, const std::string& target = "/f",
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              const std::string& method = "GET") {
    auto r = net::makeRequest(method, target);
    for (auto& [k, v] : headers) r.headers.set(k, v);
    net::ResponseRecorder w;
    net::serveFile(w, r, path(file));
    return w;
  }

  static constexpr std::time_t kModTime = 1765800000;  // Mon, 15 Dec 2025 12:00:00 GMT
  fs::path root_;
};

TEST_F(NetStaticFiles, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.png", "image/png"},
      {"font.woff2", "font/woff2"},
      {"sheet.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"noext", "text/plain; charset=utf-8"},
      {"blob", "application/octet-stream"},
      {"page", "text/html; charset=utf-8"},
  };
  for (auto& [file, type] : cases) {
    auto w = serve(file);
    EXPECT_EQ(w.code, 200) << file;
    EXPECT_EQ(w.headers.get("Content-Type"), type) << file;
    EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(fs::file_size(root_ / file)));
  }
  // These cases check only that some type is returned, not which one.
  for (const char* n : {"a.svg", "a.mjs", "a.webp", "a.ico", "a.woff", "a.ttf", "a.txt", "a.xml", "a.pdf",
                        "a.wasm", "a.map", "a.mp4", "a.webm", "a.zip", "a.jpg", "a.jpeg", "a.gif"})
    EXPECT_FALSE(net::contentTypeByExtension(n).empty()) << n;
}

TEST_F(NetStaticFiles, ConditionalRequests) {
  auto w = serve("digits.txt");
  EXPECT_EQ(w.headers.get("Last-Modified"), "Mon, 15 Dec 2025 12:00:00 GMT");
  // A date equal to or later than the file time gives 304 with no body and no Content-Type, while
  // an earlier or unparsable date gives the full 200.
  auto same = serve("digits.txt", "/f", {{"If-Modified-Since", "Mon, 15 Dec 2025 12:00:00 GMT"}});
  EXPECT_EQ(same.code, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_FALSE(same.headers.has("Content-Type"));
  auto later = serve("digits.txt", "/f", {{"If-Modified-Since", "Tue, 16 Dec 2025 00:00:00 GMT"}});
  EXPECT_EQ(later.code, 304);
  auto older = serve("digits.txt", "/f", {{"If-Modified-Since", "Sun, 14 Dec 2025 12:00:00 GMT"}});
  EXPECT_EQ(older.code, 200);
  EXPECT_EQ(older.body, "0123456789");
  auto garbage = serve("digits.txt", "/f", {{"If-Modified-Since", "yesterday"}});
  EXPECT_EQ(garbage.code, 200);
  // The file changed after this date, so the precondition fails with 412.
  auto unmod = serve("digits.txt", "/f", {{"If-Unmodified-Since", "Sun, 14 Dec 2025 12:00:00 GMT"}});
  EXPECT_EQ(unmod.code, 412);
  // "*" matches any existing file, which yields 304 just as a matching date does.
  auto star = serve("digits.txt", "/f", {{"If-None-Match", "*"}});
  EXPECT_EQ(star.code, 304);
}

TEST_F(NetStaticFiles, Ranges) {
  struct Case {
    std::string range, ifRange;
    int status;
    std::string body, contentRange;
    // The default lets most cases omit the file; the last three use "empty", written just before
    // the loop.
    std::string file = "digits.txt";
  };
  // Worked example: "bytes=-3" on 10 bytes is a suffix, so start = 10-3 = 7 and end = 9, giving
  // "bytes 7-9/10". "bytes=8-100" clamps the end to 9. An If-Range equal to the file time keeps
  // the range, but an older date or an entity tag falls back to the whole file.
  const std::vector<Case> cases = {
      {"bytes=0-4", "", 206, "01234", "bytes 0-4/10"},
      {"bytes=5-", "", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", "", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", "", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=abc", "", 416, "invalid range\n", ""},
      {"items=0-1", "", 416, "invalid range\n", ""},
      {"bytes=0-1,3-4", "", 200, "0123456789", ""},  // several ranges: the whole file
      {"bytes=0-4", "Mon, 15 Dec 2025 12:00:00 GMT", 206, "01234", "bytes 0-4/10"},
      {"bytes=0-4", "Sun, 14 Dec 2025 12:00:00 GMT", 200, "0123456789", ""},
      {"bytes=0-4", "\"etag\"", 200, "0123456789", ""},
      // no bytes to send: never a range that ends before it starts
      {"bytes=-0", "", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0,2-3", "", 206, "23", "bytes 2-3/10"},
      {"bytes=-1", "", 416, "invalid range: failed to overlap\n", "bytes */0", "empty"},
      {"bytes=-0", "", 416, "invalid range: failed to overlap\n", "bytes */0", "empty"},
      {"bytes=0-", "", 416, "invalid range: failed to overlap\n", "bytes */0", "empty"},
  };
  write("empty", "");
  for (auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.range + " / " + c.ifRange);
    std::vector<std::pair<std::string, std::string>> h = {{"Range", c.range}};
    if (!c.ifRange.empty()) h.emplace_back("If-Range", c.ifRange);
    auto w = serve(c.file, "/f", h);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.get("Content-Range"), c.contentRange);
    // Content-Length is compared only for 200 and 206, where it must equal the bytes actually
    // sent.
    if (c.status != 416) {
      EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(NetStaticFiles, HeadRedirectsAndMissingFiles) {
  // HEAD reports the full length of 10 but carries no body.
  auto head = serve("digits.txt", "/f", {}, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Length"), "10");

  // The redirect target is relative ("./") and keeps the query string, so it works under any path
  // prefix.
  auto idx = serve("index.html", "/app/index.html");
  EXPECT_EQ(idx.code, 301);
  EXPECT_EQ(idx.headers.get("Location"), "./");
  auto idxq = serve("index.html", "/index.html?v=1");
  EXPECT_EQ(idxq.headers.get("Location"), "./?v=1");

  auto missing = serve("nope.txt");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  auto dir = serve("sub");
  EXPECT_EQ(dir.code, 404);
  // The ".." in the target gives 400 even though the file exists.
  auto dots = serve("digits.txt", "/a/../digits.txt");
  EXPECT_EQ(dots.code, 400);

  // Through the real server: HEAD keeps the length, sends no body.
  nettest::RunningServer s([&](net::ResponseWriter& w, net::Request& r) { net::serveFile(w, r, path("digits.txt")); });
  nettest::RawConn c(s.port());
  c.send("HEAD /digits.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  // headOnly stops after the headers; without it the reader would wait for 10 body bytes that HEAD
  // never sends.
  auto rh = c.readResponse(true);
  EXPECT_EQ(rh.get("content-length"), "10");
  // This second request reuses the connection, so the HEAD reply must have left no stray body
  // bytes.
  c.send("GET /digits.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=2-3\r\n\r\n");
  auto rg = c.readResponse();
  EXPECT_EQ(rg.status, 206);
  EXPECT_EQ(rg.body, "23");
}

TEST(NetSafeJoin, NeverEscapesTheRoot) {
  struct Case {
    std::string root, path, want;
  };
  // Paths are cleaned as if rooted at "/", so ".." can never climb above the root. Backslashes or
  // a zero byte yield an empty result, percent escapes stay literal, and an empty root gives a
  // relative "./" path.
  const std::vector<Case> cases = {
      {"/srv/www", "/app.js", "/srv/www/app.js"},
      {"/srv/www", "/../../etc/passwd", "/srv/www/etc/passwd"},
      {"/srv/www", "a/../../b", "/srv/www/b"},
      {"/srv/www/", "/", "/srv/www"},
      {"/srv/www", "", "/srv/www"},
      {"/srv", "/x/./y/", "/srv/x/y"},
      {"/srv", "//x//y", "/srv/x/y"},
      {"/srv", "/%2e%2e/x", "/srv/%2e%2e/x"},  // not decoded here: a literal name
      {"/srv", "..\\..\\x", ""},
      {"/srv", std::string("/a\0b", 4), ""},
      {"", "/a", "./a"},
  };
  for (auto& c : cases) EXPECT_EQ(net::safeJoin(c.root, c.path), c.want) << c.root << " + " << c.path;
}

TEST(NetServeContent, ServesMemory) {
  auto r = net::makeRequest("GET", "/x");
  r.headers.set("Range", "bytes=1-2");
  net::ResponseRecorder w;
  // A modification time of 0 suppresses Last-Modified, and the type comes from the given name
  // rather than any file.
  net::serveContent(w, r, "report.csv", 0, "abcdef");
  EXPECT_EQ(w.code, 206);
  EXPECT_EQ(w.body, "bc");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_FALSE(w.headers.has("Last-Modified"));
}

}  // namespace
