// The upload reader of the import routes: limits, the one "file" part, and
// which shapes go to the old cash server.
#include <gtest/gtest.h>

#include <stdexcept>

#include "catalog/import/importfile.h"

namespace {

using catalog::importFile;
using catalog::UploadedFile;

// One multipart part as the body helper writes it.
struct Piece {
  std::string head;  // the Content-Disposition value, or a whole extra header line after "\r\n"
  std::string content;
};

// Each part becomes a boundary line, a Content-Disposition header, a blank line, the content and
// CRLF, followed by the closing boundary. Because head is pasted after the header name, a "\r\n"
// inside it adds further header lines.
std::string body(const std::vector<Piece>& parts, const std::string& b = "BnD") {
  std::string out;
  for (const auto& p : parts) out += "--" + b + "\r\nContent-Disposition: " + p.head + "\r\n\r\n" + p.content + "\r\n";
  return out + "--" + b + "--\r\n";
}

// Builds the request in memory, with no server. An empty contentType or encoding leaves that
// header unset, which is how the "no content type" case is made.
UploadedFile read(std::string bodyText, std::string contentType = "multipart/form-data; boundary=BnD",
                  std::string encoding = "") {
  net::Request r = net::makeRequest("POST", "/api/products/import", std::move(bodyText));
  if (!contentType.empty()) r.headers.set("Content-Type", contentType);
  if (!encoding.empty()) r.headers.set("Content-Encoding", encoding);
  return importFile(r);
}

// The disposition of an accepted file part: field name "file" with a non-empty filename.
const std::string kFile = "form-data; name=\"file\"; filename=\"a.xlsx\"";

// File means the content is handed over, Legacy means unsupported is set, and Refused means an
// error message is set.
enum Outcome { File, Legacy, Refused };

}  // namespace

// The size checks come before the content-type routing. A body of exactly kUploadBodyLimit bytes
// is refused even as JSON, which otherwise goes Legacy. File content may be kUploadFileMax bytes
// but not one more. Text fields up to 1000 bytes and names up to 100 pass, while one more byte
// goes Legacy. An empty filename goes Legacy, but a filename* that does not decode counts as no
// file and is refused.
TEST(UploadReader, ShapesAndLimits) {
  const std::string fileMax(catalog::kUploadFileMax, 'x');
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    std::string encoding;
    Outcome out;
    std::string message;  // Refused: the message; File: the content
  } cases[] = {
      {"one file and a field", body({{"form-data; name=\"mode\"", "preview"}, {kFile, "PK data"}}),
       "multipart/form-data; boundary=BnD", "", File, "PK data"},
      {"the extended file name", body({{"form-data; name=\"file\"; filename*=UTF-8''%D0%B0.xlsx", "z"}}),
       "multipart/form-data; boundary=\"BnD\"", "", File, "z"},
      {"a file of exactly 5 MiB", body({{kFile, fileMax}}), "multipart/form-data; boundary=BnD", "", File, fileMax},
      {"a file one byte over", body({{kFile, fileMax + "y"}}), "multipart/form-data; boundary=BnD", "", Refused,
       catalog::kUploadTooBig},
      {"a body of exactly 6 MiB of any type", std::string(catalog::kUploadBodyLimit, 'j'), "application/json", "",
       Refused, catalog::kUploadTooBig},
      {"a body of 6 MiB plus", std::string(catalog::kUploadBodyLimit + 5, 'j'), "", "", Refused,
       catalog::kUploadTooBig},
      {"only a text field", body({{"form-data; name=\"mode\"", "x"}}), "multipart/form-data; boundary=BnD", "",
       Refused, catalog::kUploadNoFile},
      {"only the closing boundary", "--BnD--\r\n", "multipart/form-data; boundary=BnD", "", Refused,
       catalog::kUploadNoFile},
      {"two files", body({{kFile, "a"}, {kFile, "b"}}), "multipart/form-data; boundary=BnD", "", Refused,
       catalog::kUploadManyFiles},
      {"an empty file", body({{kFile, ""}}), "multipart/form-data; boundary=BnD", "", Refused, catalog::kUploadEmpty},
      {"a field of 1000 bytes", body({{"form-data; name=\"n\"", std::string(1000, 'f')}, {kFile, "k"}}),
       "multipart/form-data; boundary=BnD", "", File, "k"},
      {"a field name of 100 bytes", body({{"form-data; name=\"" + std::string(100, 'n') + "\"", "v"}, {kFile, "k"}}),
       "multipart/form-data; boundary=BnD", "", File, "k"},
      {"a field of 1001 bytes", body({{"form-data; name=\"n\"", std::string(1001, 'f')}, {kFile, "k"}}),
       "multipart/form-data; boundary=BnD", "", Legacy, ""},
      {"a field name of 101 bytes", body({{"form-data; name=\"" + std::string(101, 'n') + "\"", "v"}, {kFile, "k"}}),
       "multipart/form-data; boundary=BnD", "", Legacy, ""},
      {"no boundary", body({{kFile, "k"}}), "multipart/form-data", "", Legacy, ""},
      {"an empty boundary", body({{kFile, "k"}}), "multipart/form-data; boundary=\"\"", "", Legacy, ""},
      {"another multipart type", body({{kFile, "k"}}), "multipart/mixed; boundary=BnD", "", Legacy, ""},
      {"JSON", "{}", "application/json", "", Legacy, ""},
      {"no content type", "x", "", "", Legacy, ""},
      {"gzip", body({{kFile, "k"}}), "multipart/form-data; boundary=BnD", "gzip", Legacy, ""},
      {"an empty body", "", "multipart/form-data; boundary=BnD", "", Legacy, ""},
      {"no boundary line", "just text", "multipart/form-data; boundary=BnD", "", Legacy, ""},
      {"no closing boundary", "--BnD\r\nContent-Disposition: " + kFile + "\r\n\r\nabc",
       "multipart/form-data; boundary=BnD", "", Legacy, ""},
      {"a file part named upload", body({{"form-data; name=\"upload\"; filename=\"a.xlsx\"", "k"}}),
       "multipart/form-data; boundary=BnD", "", Legacy, ""},
      {"an empty file name", body({{"form-data; name=\"file\"; filename=\"\"", "k"}}),
       "multipart/form-data; boundary=BnD", "", Legacy, ""},
      {"a transfer encoding", body({{kFile + "\r\nContent-Transfer-Encoding: base64", "aw=="}}),
       "multipart/form-data; boundary=BnD", "", Legacy, ""},
      {"an attachment disposition", body({{"attachment; name=\"file\"; filename=\"a\"", "k"}}),
       "multipart/form-data; boundary=BnD", "", Legacy, ""},
      {"a disposition that does not parse", body({{"form-data; name=\"file\"; filename=\"a", "k"}}),
       "multipart/form-data; boundary=BnD", "", Legacy, ""},
      {"an extended name that does not decode counts as none", body({{"form-data; name=\"file\"; filename*=x''a", "k"}}),
       "multipart/form-data; boundary=BnD", "", Refused, catalog::kUploadNoFile},
  };
  for (const auto& c : cases) {
    UploadedFile u = read(c.body, c.type, c.encoding);
    switch (c.out) {
      case File:
        EXPECT_FALSE(u.unsupported) << c.what;
        EXPECT_EQ(u.error, "") << c.what;
        // EXPECT_TRUE with == is used so that a failure prints only the size, not megabytes of
        // content.
        EXPECT_TRUE(u.content == c.message) << c.what << ": " << u.content.size() << " bytes";
        // A File result also keeps the whole raw body.
        EXPECT_TRUE(u.raw == c.body) << c.what;
        break;
      case Legacy:
        EXPECT_TRUE(u.unsupported) << c.what;
        // The fallback gets the body unchanged.
        EXPECT_TRUE(u.raw == c.body) << c.what;
        break;
      case Refused:
        EXPECT_FALSE(u.unsupported) << c.what;
        EXPECT_EQ(u.error, c.message) << c.what;
        break;
    }
  }
}

namespace {
// Gives some bytes, then fails as a dropped connection does.
class Broken : public net::BodyReader {
 public:
  // The first call copies "--BnD\r\n", cut to n bytes, and returns that length. Every later call
  // throws.
  size_t read(char* buf, size_t n) override {
    if (done_) throw std::runtime_error("connection reset");
    done_ = true;
    std::string s = "--BnD\r\n";
    size_t k = std::min(n, s.size());
    s.copy(buf, k);
    return k;
  }

 private:
  bool done_ = false;
};
}  // namespace

// A throw from the body reader does not leave importFile. The upload is marked unsupported, with
// raw holding the bytes read before the error.
TEST(UploadReader, AReadErrorHandsOverWhatWasRead) {
  net::Request r = net::makeRequest("POST", "/api/products/import");
  r.headers.set("Content-Type", "multipart/form-data; boundary=BnD");
  // Replacing the body makes every byte come from Broken.
  r.body = std::make_shared<Broken>();
  UploadedFile u = importFile(r);
  EXPECT_TRUE(u.unsupported);
  EXPECT_EQ(u.raw, "--BnD\r\n");
}
