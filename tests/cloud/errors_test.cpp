// Error collection: the fingerprint that folds repeats, the stored row, the
// bridge report and the client route with its rate limit.
#include "cloud/shop.h"
#include "net/http.h"

namespace {

using cloudtest::Shop;
using namespace std::chrono_literals;

// Only the message varies between calls here; the source, route and code are held fixed.
std::string fp(const std::string& m) { return cloud::errFingerprint("server", "/api/x", m, "c"); }

// Numbers, long letter-and-digit ids, 0x hex values and Windows paths are folded, so repeats share
// one fingerprint. Different words or a different source keep fingerprints apart. A fingerprint is
// 40 characters long.
TEST(ErrFingerprint, FoldsWhatVaries) {
  EXPECT_EQ(fp("товар 123 не найден"), fp("товар 9 не найден"));
  EXPECT_EQ(fp("sale cl9x2k3j4h5g6f7d8s9a0qwer1 lost"), fp("sale cm0a1b2c3d4e5f6g7h8i9j0kl2 lost"));
  // Eight letters a–f alone stay; with "0x" they are a hex value.
  EXPECT_NE(fp("code deadbeef"), fp("code cafebabe"));
  EXPECT_EQ(fp("code 0xdeadbeef"), fp("code 0xcafebabe"));
  EXPECT_EQ(fp("open C:\\Users\\a\\x.txt failed"), fp("open D:\\tmp\\y failed"));
  EXPECT_NE(fp("open a"), fp("close a"));
  EXPECT_NE(cloud::errFingerprint("client", "/api/x", "m", "c"), cloud::errFingerprint("server", "/api/x", "m", "c"));
  EXPECT_EQ(fp("x").size(), 40u);
}

// Both messages share one fingerprint, so they fold into one row. The count reaches 2 and the
// message is the newest. The empty new stack keeps the first one, and sent_at goes back to null so
// the row is uploaded again.
TEST(RecordError, RepeatsFoldIntoOneRow) {
  Shop s;
  cloud::ErrRecord a;
  a.message = "товар 123 не найден";
  a.route = "/api/x";
  a.stack = "at first";
  a.status = 0.0;
  a.code = "c";
  s.agent->recordError(s.ctx, a);
  // Marks the row as sent, so the next step can show that a repeat clears the mark.
  s.st.db.exec(s.ctx, "UPDATE error_logs SET sent_at = UTC_TIMESTAMP(3)");
  cloud::ErrRecord b = a;
  b.message = "товар 9 не найден";
  b.stack = "";
  b.status = "500";
  s.agent->recordError(s.ctx, b);
  auto rows = s.st.db.query(s.ctx, "SELECT count, message, stack, status, sent_at, source, app_version FROM error_logs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].asInt(), 2);
  EXPECT_EQ(rows[0][1].asText(), "товар 9 не найден");
  EXPECT_EQ(rows[0][2].asText(), "at first");
  EXPECT_TRUE(rows[0][3].isNull());  // the first occurrence's status 0
  EXPECT_TRUE(rows[0][4].isNull());  // to be sent again
  EXPECT_EQ(rows[0][5].asText(), "server");
  EXPECT_TRUE(rows[0][6].isNull());  // version 0.0.0

  // A status given as the string "500" is stored as the number 500. Here the count query returns
  // the status itself.
  cloud::ErrRecord c;
  c.message = "другая";
  c.status = "500";
  s.agent->recordError(s.ctx, c);
  EXPECT_EQ(s.st.count("SELECT status FROM error_logs WHERE message = 'другая'"), 500);
  // A record with no message stores nothing, so there are still two rows.
  cloud::ErrRecord none;
  s.agent->recordError(s.ctx, none);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM error_logs"), 2);
}

// The bridge answers recorded:true at once, and the row is written afterwards, hence the
// eventually wait. Even an empty report gets the same answer.
TEST(RecordError, BridgeReport) {
  Shop s;
  std::string ans = s.lg->BridgePost(
      s.ctx, "error-report",
      json::Map{{"message", "boom 7"}, {"route", "/api/sales"}, {"status", 502}, {"method", "POST"},
                {"context", json::Map{{"a", 1}}}, {"branchId", s.st.branch}});
  EXPECT_EQ(json::parse(ans), json::parse(R"({"recorded":true})"));
  ASSERT_TRUE(cloudtest::eventually([&] { return s.st.count("SELECT COUNT(*) FROM error_logs") == 1; }));
  auto row = *s.st.db.queryRow(s.ctx, "SELECT method, status, branch_id, context FROM error_logs");
  EXPECT_EQ(row[0].asText(), "POST");
  EXPECT_EQ(row[1].asInt(), 502);
  EXPECT_EQ(row[2].asText(), s.st.branch);
  EXPECT_EQ(json::parse(row[3].asText())["a"], json::Value(1.0));
  EXPECT_EQ(json::parse(s.lg->BridgePost(s.ctx, "error-report", json::Map{})), json::parse(R"({"recorded":true})"));
}

// Calls ClientError directly with a chosen remote address. The rate limit is counted per address.
net::ResponseRecorder post(Shop& s, const std::string& body, const std::string& addr = "192.168.1.20:5000") {
  net::Request r = net::makeRequest("POST", "/api/client-error", body);
  r.remoteAddr = addr;
  r.headers.set("Content-Type", "application/json");
  net::ResponseRecorder w;
  s.agent->ClientError(w, r);
  return w;
}

// The context is stored as a JSON string holding the object's text. From one address, 30 posts
// inside the window succeed: the first, the stackless one and 28 empty ones. The 31st gets 429.
// Another address is not limited, and after 61 seconds the first address is let through again.
TEST(ClientError, StoresAndLimits) {
  Shop s;
  auto w = post(s, R"({"message":"TypeError: x of undefined","route":"/pos","context":{"z":1,"a":[2]}})");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(json::parse(w.body), json::parse(R"({"success":true})"));
  ASSERT_TRUE(cloudtest::eventually([&] { return s.st.count("SELECT COUNT(*) FROM error_logs") == 1; }));
  auto row = *s.st.db.queryRow(s.ctx, "SELECT source, context, route FROM error_logs");
  EXPECT_EQ(row[0].asText(), "client");
  // A JSON string holding the object's text, members in their order.
  EXPECT_EQ(json::parse(row[1].asText()), json::Value(R"({"z":1,"a":[2]})"));
  EXPECT_EQ(row[2].asText(), "/pos");

  w = post(s, R"({"stack":"no message"})");
  EXPECT_EQ(w.code, 200);
  for (int i = 0; i < 28; ++i) EXPECT_EQ(post(s, "{}").code, 200);
  w = post(s, "{}");
  EXPECT_EQ(w.code, 429);
  EXPECT_EQ(json::parse(w.body)["message"], json::Value("Слишком часто"));
  EXPECT_EQ(post(s, "{}", "192.168.1.21:5000").code, 200);
  s.clock.set(cloudtest::t0() + 61s);
  EXPECT_EQ(post(s, "{}").code, 200);
}

}  // namespace
