// The bridge operation "cloud-call": its refusals, the ops whose features
// are not built yet, the background actions, the phone pass and the push
// token against the fake cloud.
#include "catalog/core/errors.h"
#include "cloud/shop.h"

// gcc 12 takes the move of a json::Value out of the brace lists of json::Map
// below, once inlined into a test body, for a read of an unset member; the
// value is always set (a false positive, which moves from line to line as
// the lists change).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

using cloudtest::Shop;

// Replies carry the op's result under "r" or an error under "thrown" with status and message; only
// refusals made before an op runs surface as a thrown BridgeError.
json::Value cloudCall(Shop& s, json::Map body) {
  return json::parse(s.lg->BridgePostLong(s.ctx, "cloud-call", std::move(body)));
}

// Returns status and message of a BridgeError, or an empty string when the call was not refused,
// so an unexpected success shows up as a mismatch.
std::string refusal(Shop& s, json::Map body) {
  try {
    s.lg->BridgePostLong(s.ctx, "cloud-call", std::move(body));
  } catch (const legacy::BridgeError& e) {
    return std::to_string(e.Status) + " " + e.Message;
  }
  return "";
}

TEST(CloudCallOp, Refusals) {
  Shop s;
  // The branch is checked before the op: an unknown op without a branch, and a numeric branchId,
  // are both refused for the branch.
  EXPECT_EQ(refusal(s, {{"op", "nope"}}), "400 Нет филиала");
  EXPECT_EQ(refusal(s, {{"op", "status"}, {"branchId", 5}}), "400 Нет филиала");
  EXPECT_EQ(refusal(s, {{"op", "nope"}, {"branchId", s.st.branch}}), "400 Нет операции");
  // An op that is not a string is refused like an unknown one.
  EXPECT_EQ(refusal(s, {{"op", 1}, {"branchId", s.st.branch}}), "400 Нет операции");
}

TEST(CloudCallOp, UnbuiltOpsAnswer501) {
  Shop s;
  // The agent fills these slots itself; emptied, each op answers 501.
  auto& sl = s.agent->slots();
  // With these slots empty the ops fall back to a 501 answer whose message names the op.
  sl.opAutoUpdateStatus = sl.opAutoUpdateSet = sl.opUpdateNow = nullptr;
  sl.runSnapshot = nullptr;
  sl.restoreRetry = nullptr;
  for (const char* op : {"auto-update-status", "auto-update-set", "update-now", "snapshot-now"}) {
    json::Value a = cloudCall(s, {{"op", op}, {"branchId", s.st.branch}});
    // JSON numbers come back as doubles, hence 501.0.
    EXPECT_EQ(a["thrown"]["status"], json::Value(501.0)) << op;
    EXPECT_EQ(a["thrown"]["message"], json::Value(std::string("Без старой кассы пока недоступно: ") + op));
  }
  // restore-retry is reached through AuthCall with raw JSON text rather than through the bridge.
  json::Value a = json::parse(cloud::AuthCall(*s.agent, s.ctx, R"({"op":"restore-retry"})"));
  EXPECT_EQ(a["thrown"]["message"], json::Value("Без старой кассы пока недоступно: restore-retry"));
}

TEST(CloudCallOp, SlotsAndBackgroundActions) {
  Shop s;
  auto& sl = s.agent->slots();
  json::Value seen;
  sl.opAutoUpdateSet = [&](const platform::Context&, const std::string& br, const json::Value& body) {
    seen = body;
    return json::Value(json::Map{{"on", body["on"] == json::Value(true)}, {"branch", br}});
  };
  json::Value a = cloudCall(s, {{"op", "auto-update-set"}, {"branchId", s.st.branch}, {"on", "true"}});
  // "on" was sent as the string "true", not boolean true, so the body reaches the slot unconverted
  // and the slot answers false; its value comes back under "r" as it is.
  EXPECT_EQ(a["r"]["on"], json::Value(false));
  EXPECT_EQ(a["r"]["branch"], json::Value(s.st.branch));
  sl.opStatus = [](const platform::Context&, const std::string&, const json::Value&) -> json::Value {
    // An HttpError thrown by a slot is caught and turned into a thrown reply with its status and
    // message.
    throw catalog::HttpError(409, "занято");
  };
  a = cloudCall(s, {{"op", "status"}, {"branchId", s.st.branch}});
  EXPECT_EQ(a["thrown"]["status"], json::Value(409.0));
  EXPECT_EQ(a["thrown"]["message"], json::Value("занято"));

  // Atomic because the background actions bump the counters off the test thread.
  std::atomic<int> snaps{0}, boots{0};
  sl.runSnapshot = [&](const platform::Context&, const std::string&) {
    snaps++;
    return json::Value(json::Map{{"ok", true}});
  };
  sl.opRegister = [](const platform::Context&, const std::string&, const json::Value& b) {
    return json::Value(json::Map{{"tenant", "T"}, {"url", b["url"]}});
  };
  sl.bootstrap = [&](const platform::Context&, const std::string&) {
    boots++;
    return json::Value();
  };
  // snapshot-now and restart answer r null at once; their work runs later, which is why the
  // counters are polled with eventually.
  EXPECT_EQ(cloudCall(s, {{"op", "snapshot-now"}, {"branchId", s.st.branch}}), json::parse(R"({"r":null})"));
  EXPECT_EQ(cloudCall(s, {{"op", "register"}, {"branchId", s.st.branch}, {"url", "https://c"}})["r"]["url"],
            json::Value("https://c"));
  EXPECT_EQ(cloudCall(s, {{"op", "restart"}, {"branchId", s.st.branch}}), json::parse(R"({"r":null})"));
  // The snapshot, bootstrap and restart counters must each reach exactly one.
  EXPECT_TRUE(cloudtest::eventually([&] { return snaps == 1 && boots == 1 && s.restarts == 1; }));
}

TEST(PhonePass, Answers) {
  Shop s;
  auto pass = [&]() { return cloudCall(s, {{"op", "phone-pass"}, {"branchId", s.st.branch}}); };
  const json::Value unconnected("Касса не подключена к облаку ZENK — телефон работает только по Wi-Fi магазина");
  EXPECT_EQ(pass()["thrown"]["message"], unconnected);
  s.set("CLOUD_API_URL", s.cloud.url());
  s.set("CLOUD_API_KEY", "install");
  // An address and the installation's key alone do not count as connected, and no request reaches
  // the cloud.
  EXPECT_EQ(pass()["thrown"]["message"], unconnected);  // only the installation's key
  EXPECT_TRUE(s.cloud.requests().empty());

  s.connect(s.cloud.url());
  const std::string path = "POST /api/store/phone-pass";
  s.cloud.ok(path, R"({"url":"https://t.example/s1","pass":"p-1"})");
  EXPECT_EQ(pass(), json::parse(R"({"r":{"url":"https://t.example/s1","pass":"p-1"}})"));
  auto sent = s.cloud.requests(path)[0];
  // The pass request carries the store key in x-store-key and an empty JSON object as body.
  EXPECT_EQ(sent.headers.get("x-store-key"), cloudtest::kStoreKey);
  EXPECT_EQ(sent.body, "{}");
  s.cloud.ok(path, R"({"pass":false})");
  // A missing url is given as null and a false pass is passed through.
  EXPECT_EQ(pass(), json::parse(R"({"r":{"url":null,"pass":false}})"));
  struct Case {
    fakes::Reply reply;
    int status;
    std::string message;
  } cases[] = {
      {fakes::FakeCloud::envelope(200, R"({"pass":null})"), 400, "Облако не выдало пропуск — попробуйте позже"},
      {fakes::FakeCloud::failure(403, "Тариф без туннеля"), 403, "Тариф без туннеля"},
      {fakes::FakeCloud::failure(500, "boom"), 400,
       "Облако ZENK недоступно — телефон пока работает только по Wi-Fi магазина"},
      {fakes::FakeCloud::failure(404, ""), 400,
       "Облако ZENK недоступно — телефон пока работает только по Wi-Fi магазина"},
  };
  // A null pass is refused with 400; a 403 keeps its own status and message; a 500 and a 404 with
  // no message both become the 400 unavailable answer.
  for (const auto& c : cases) {
    s.cloud.server().on(path, c.reply);
    json::Value a = pass();
    EXPECT_EQ(a["thrown"]["status"], json::Value(double(c.status))) << c.message;
    EXPECT_EQ(a["thrown"]["message"], json::Value(c.message));
  }
}

TEST(PushToken, SendsAndRefuses) {
  Shop s;
  json::Map body{{"op", "push-token"}, {"branchId", s.st.branch}, {"token", "t"}, {"remove", "true"}};
  // Unconnected, the op answers a normal result with registered false and a reason instead of
  // throwing.
  EXPECT_EQ(cloudCall(s, body)["r"], json::parse(R"({"registered":false,"reason":"касса не подключена к облаку"})"));
  s.connect(s.cloud.url());
  s.cloud.ok("POST /api/store/push-token", R"({"registered":true})");
  EXPECT_EQ(cloudCall(s, body)["r"], json::parse(R"({"registered":true})"));
  auto sent = json::parse(s.cloud.requests("POST /api/store/push-token")[0].body);
  // remove was the string "true" and is sent as false, so only boolean true counts; platform is
  // null because the body has none.
  EXPECT_EQ(sent["remove"], json::Value(false));
  EXPECT_TRUE(sent["platform"].isNull());
  s.cloud.fail("POST /api/store/push-token", 502, "gw");
  // A 502 from the cloud becomes a thrown reply with the notifications message.
  EXPECT_EQ(cloudCall(s, body)["thrown"]["message"],
            json::Value("Облако ZENK недоступно — уведомления включатся при следующем входе"));
}

}  // namespace
