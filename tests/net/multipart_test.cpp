// The multipart/form-data reader over bodies that arrive in small pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "net/multipart.h"

namespace {

// Hands out at most `step` bytes per read, as a slow connection does.
class Trickle : public net::BodyReader {
 public:
  Trickle(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  size_t read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, s_.size() - off_});
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t step_, off_ = 0;
};

std::string form(const std::string& fileContent) {
  return "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"pin\"\r\n\r\n1234\r\n"
         "--XyZ  \r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.zenklite\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         fileContent + "\r\n--XyZ--\r\nepilogue";
}

}  // namespace

TEST(Multipart, Boundary) {
  EXPECT_EQ(net::multipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(net::multipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(net::multipartBoundary("application/json"), "");
  EXPECT_EQ(net::multipartBoundary("multipart/form-data"), "");
}

TEST(Multipart, PartsInAnyPieceSize) {
  // The content holds a CR LF and a near-delimiter.
  std::string content = std::string(70000, 'q') + "\r\n--XyQ\r\n--Xy" + std::string(10, '\0');
  for (size_t step : {1, 3, 7, 4096, 1 << 20}) {
    Trickle body(form(content), step);
    net::MultipartReader mr(body, "XyZ");
    net::MultipartReader::Part p;
    ASSERT_TRUE(mr.next(p)) << step;
    EXPECT_EQ(p.name, "pin");
    EXPECT_EQ(p.filename, "");
    EXPECT_EQ(mr.readAll(100), "1234");
    ASSERT_TRUE(mr.next(p)) << step;
    EXPECT_EQ(p.name, "file");
    EXPECT_EQ(p.filename, "a b.zenklite");
    EXPECT_EQ(p.headers.get("content-type"), "application/octet-stream");
    EXPECT_EQ(mr.readAll(1 << 20), content) << step;
    EXPECT_FALSE(mr.next(p));
    EXPECT_FALSE(mr.next(p));
  }
}

TEST(Multipart, SkipsUnreadPartsAndRefusesBrokenBodies) {
  {
    Trickle body(form("data"), 5);
    net::MultipartReader mr(body, "XyZ");
    net::MultipartReader::Part p;
    ASSERT_TRUE(mr.next(p));
    ASSERT_TRUE(mr.next(p));  // the "pin" part is skipped unread
    EXPECT_EQ(mr.readAll(10), "data");
  }
  struct {
    const char* what;
    std::string body;
    size_t limit, partMax;
  } broken[] = {
      {"cut inside a part", form("data").substr(0, 150), SIZE_MAX, 100},
      {"no delimiter at all", "just text", SIZE_MAX, 100},
      {"over the body limit", form(std::string(5000, 'x')), 1000, 100000},
      {"over the part limit", form(std::string(5000, 'x')), SIZE_MAX, 100},
  };
  for (const auto& c : broken) {
    Trickle body(c.body, 64);
    net::MultipartReader mr(body, "XyZ", c.limit);
    net::MultipartReader::Part p;
    EXPECT_THROW(
        {
          while (mr.next(p)) mr.readAll(c.partMax);
        },
        net::MultipartError)
        << c.what;
  }
}

TEST(Multipart, MediaTypesAndTheirParameters) {
  struct Case {
    const char* value;
    bool parses;
    const char* type;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"form-data; name=\"file\"; filename=\"a.xlsx\"", true, "form-data", {{"name", "file"}, {"filename", "a.xlsx"}}},
      {"Multipart/Form-Data; Boundary=abc;", true, "multipart/form-data", {{"boundary", "abc"}}},
      {"form-data; name=\"a\\\"b\"", true, "form-data", {{"name", "a\"b"}}},
      {"form-data; name=\"\"", true, "form-data", {{"name", ""}}},
      // The extended form wins over the plain one; its charset and escapes.
      {"form-data; filename=\"x.xlsx\"; filename*=UTF-8''%D0%B0.xlsx", true, "form-data",
       {{"filename", "\xD0\xB0.xlsx"}}},
      {"form-data; filename*=us-ascii'en'a%20b", true, "form-data", {{"filename", "a b"}}},
      // An extended value that does not decode is dropped: the plain one stays.
      {"form-data; filename=\"x\"; filename*=koi8-r''%C1", true, "form-data", {{"filename", "x"}}},
      {"form-data; filename*=UTF-8''%D", true, "form-data", {}},
      {"form-data; filename*=noquotes", true, "form-data", {}},
      // Continuations, plain and encoded.
      {"form-data; filename*0=\"ab\"; filename*1=\"cd\"", true, "form-data", {{"filename", "abcd"}}},
      {"form-data; filename*0*=UTF-8''%D0%B1; filename*1*=%20z; filename*2=\".xlsx\"", true, "form-data",
       {{"filename", "\xD0\xB1 z.xlsx"}}},
      {"form-data; filename*1=\"cd\"", true, "form-data", {}},
      {"", false, "", {}},
      {"; name=a", false, "", {}},
      {"form data", false, "", {}},
      {"text/", false, "", {}},
      {"form-data; name", false, "", {}},
      {"form-data; name=\"open", false, "", {}},
      {"form-data; name=a; name=b", false, "", {}},
      {"form-data; name=a b", false, "", {}},
  };
  for (const auto& c : cases) {
    auto mt = net::parseMediaType(c.value);
    ASSERT_EQ(mt.has_value(), c.parses) << c.value;
    if (!mt) continue;
    EXPECT_EQ(mt->type, c.type) << c.value;
    EXPECT_EQ(mt->params, c.params) << c.value;
  }
}

TEST(Multipart, PartFileNameInTheExtendedForm) {
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''%D0%BF%D1%80.xlsx\r\n\r\nxx\r\n--B--\r\n";
  net::StringBody in(body);
  net::MultipartReader mr(in, "B");
  net::MultipartReader::Part p;
  ASSERT_TRUE(mr.next(p));
  EXPECT_EQ(p.name, "file");
  EXPECT_EQ(p.filename, "\xD0\xBF\xD1\x80.xlsx");
  ASSERT_TRUE(p.disposition.has_value());
  EXPECT_EQ(p.disposition->type, "form-data");
}
