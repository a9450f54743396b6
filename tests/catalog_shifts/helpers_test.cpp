// Phone helpers over real HTTP: the four routes' validation, the helper
// code and the current receipt on the till list, the helper note, line
// check-offs on the receipt view, and the events of the branch's room. The
// ages run on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "catalog/shifts/phonehelp.h"
#include "catalog_shifts/till.h"

namespace {

using shifttest::Answer;
using shifttest::Till;
using saletest::bg;
using Clock = std::chrono::steady_clock;

// The helpers' clock: the real one moved on by `ahead`.
struct HelperClock {
  // The offset is atomic because the installed lambda can be read by whatever thread calls the
  // clock while the test moves it.
  std::atomic<int64_t> aheadMs{0};
  HelperClock() {
    // The clock is installed for the object's lifetime; the destructor clears it so later tests do
    // not run on a moved clock.
    catalog::setHelperClock([this] { return Clock::now() + std::chrono::milliseconds(aheadMs.load()); });
  }
  ~HelperClock() { catalog::setHelperClock({}); }
  // Negative durations move it back, which the tests use to show an expired entry stays gone.
  void move(std::chrono::milliseconds d) { aheadMs += d.count(); }
};

// A till of the open shift bound to the device; its session id.
std::string tillOn(Till& t, const std::string& device) {
  // Opens a till session as the owner, bound to the device id; the callers open the shift first.
  Answer a = t.call("POST", "/api/pos/sessions", t.shop().owner, json::marshal(json::Map{{"deviceId", device}}));
  EXPECT_EQ(a.status, 201) << a.body;
  return a.v["data"]["id"].asString();
}

// The session's entry in the till list.
json::Value listed(Till& t, const std::string& session) {
  Answer a = t.call("GET", "/api/pos/sessions", t.shop().owner);
  EXPECT_EQ(a.status, 200) << a.body;
  for (const auto& s : a.v["data"].asArray())
    if (s["id"].asString() == session) return s;
  ADD_FAILURE() << "no session " << session;
  return json::Value();
}

std::string member(const json::Value& v, const char* key) {
  const json::Value* m = v.get(key);
  // "absent" tells a missing key from one present as null, which would marshal as "null".
  return m ? json::marshal(*m) : "absent";
}

// Waits for a queued event (the queue sends on its own thread).
std::vector<fiscaltest::Event> eventually(Till& t, const std::string& event, size_t n = 1) {
  // Polls every 10 ms up to 1000 times, about ten seconds, then returns what it has so the
  // caller's assertion shows the shortfall.
  for (int i = 0; i < 1000; ++i) {
    auto got = t.events->of(event);
    if (got.size() >= n) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return t.events->of(event);
}

TEST(PhoneHelpers, BodiesAreCheckedBeforeAnything) {
  Till t;
  const std::string owner = t.shop().owner;
  // 65 is one over the 64 characters accepted for code, saleId and itemId, and 129 is one over the
  // 128 accepted for deviceId; the one accepted remote-scan case uses exactly 64 and 128.
  const std::string long65(65, 'a'), dev129(129, 'd');
  struct Case {
    const char* route;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"remote-scan", "", 400, "Нужны штрихкод и касса"},
      {"remote-scan", "not json", 400, "Нужны штрихкод и касса"},
      {"remote-scan", "[]", 400, "Нужны штрихкод и касса"},
      {"remote-scan", R"({"code": "A B", "deviceId": "d1"})", 400, "Нужны штрихкод и касса"},
      {"remote-scan", R"({"code": ")" + long65 + R"(", "deviceId": "d1"})", 400, "Нужны штрихкод и касса"},
      {"remote-scan", R"({"code": "Жёлтый", "deviceId": "d1"})", 400, "Нужны штрихкод и касса"},
      {"remote-scan", R"({"code": "460", "deviceId": ")" + dev129 + R"("})", 400, "Нужны штрихкод и касса"},
      {"remote-scan", R"({"code": 460, "deviceId": "d1"})", 400, "Нужны штрихкод и касса"},
      {"remote-scan", R"({"code": "460", "deviceId": ""})", 400, "Нужны штрихкод и касса"},
      {"remote-scan", R"({"code": "460", "deviceId": "d1", "x": )" + std::string(4100, '1') + "}", 400,
       "Нужны штрихкод и касса"},
      {"remote-scan", R"({"CODE": ")" + std::string(64, '~') + R"(", "DeviceID": ")" + std::string(128, 'd') +
                          R"(", "other": [1]})",
       200, ""},
      {"helper-unknown", R"({"code": "460", "deviceId": "d1", "close": "yes"})", 400, "Нужны штрихкод и касса"},
      {"helper-unknown", R"({"code": "460", "deviceId": "d1", "close": null})", 200, "OK"},
      {"current-sale", "{}", 400, "Нужна касса"},
      {"current-sale", R"({"deviceId": "d1", "saleId": ")" + long65 + R"("})", 400, "Нужна касса"},
      {"current-sale", R"({"deviceId": "d1", "select": 1})", 400, "Нужна касса"},
      {"current-sale", R"({"deviceId": "d1", "select": true})", 400, "Нужен чек"},
      {"current-sale", R"({"deviceId": "d1", "saleId": "nosuchreceipt", "select": true})", 404,
       "Чек уже закрыт или не найден"},
      {"current-sale", R"({"deviceId": "d1", "saleId": "nosuchreceipt"})", 200, "OK"},
      {"item-check", R"({"saleId": "s1"})", 400, "Нужны чек и позиция"},
      {"item-check", R"({"saleId": "s1", "itemId": ")" + long65 + R"("})", 400, "Нужны чек и позиция"},
      {"item-check", R"({"saleId": "s1", "itemId": "i1", "checked": "true"})", 400, "Нужны чек и позиция"},
      {"item-check", R"({"saleId": "s1", "itemId": "i1", "checked": true})", 404, "Позиция не найдена в открытом чеке"},
  };
  // In the cases, code and deviceId must be non-empty strings with no spaces or non-ASCII letters;
  // keys match regardless of case and extra fields are allowed; close must be a bool or null;
  // select and checked must be bools; select needs a saleId and an open receipt. Each refusal
  // comes without the X-Core-Fallback header.
  for (const auto& c : cases) {
    Answer a = t.call("POST", std::string("/api/pos/") + c.route, owner, c.body);
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.body.substr(0, 80) << " " << a.body;
    EXPECT_EQ(a.message(), c.message) << c.route << " " << c.body.substr(0, 80);
    EXPECT_EQ(a.headers.get("X-Core-Fallback"), "") << c.route;
  }
  // Without "pos.sell" the guard answers first.
  t.allow("cashier", "pos.sell", false);
  // A valid body from a cashier without "pos.sell" gets the permission refusal, not a body check.
  Answer a = t.call("POST", "/api/pos/remote-scan", t.shop().cashier, R"({"code": "460", "deviceId": "d1"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.message(), "Недостаточно прав для этой операции");
}

// Helper codes: one code per till, shown on the till list, replaced by a newer report, cleared by
// a matching close or scan on the same till, and dropped after ten minutes.
TEST(PhoneHelpers, HelperCodeOnTheTillListAndItsEvents) {
  Till t;
  HelperClock clock;
  const std::string owner = t.shop().owner;
  t.openShift();
  const std::string a = tillOn(t, "till-a"), b = tillOn(t, "till-b");
  auto post = [&](const char* route, const json::Value& body) {
    return t.call("POST", std::string("/api/pos/") + route, owner, json::marshal(body));
  };
  // The report of 4601 on till-a answers {"sent":true}, and only till-a's list entry gets
  // helperCode.
  Answer r = post("helper-unknown", json::Map{{"code", "4601"}, {"deviceId", "till-a"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::marshal(r.v["data"]), R"({"sent":true})");
  EXPECT_EQ(member(listed(t, a), "helperCode"), R"("4601")");
  EXPECT_EQ(member(listed(t, b), "helperCode"), "absent");

  // A close of another code and a scan of the code on another till leave it.
  post("helper-unknown", json::Map{{"code", "9999"}, {"deviceId", "till-a"}, {"close", true}});
  // A scan of the same code on another till answers with null data and an empty message and leaves
  // till-a's code in place, as does the close of a different code.
  r = post("remote-scan", json::Map{{"code", "4601"}, {"deviceId", "till-b"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::marshal(r.v), R"({"data":null,"message":"","success":true})");
  EXPECT_EQ(member(listed(t, a), "helperCode"), R"("4601")");

  // Nine minutes on it still shows; ten minutes and a second on it is gone
  // for good.
  clock.move(std::chrono::minutes(9));
  EXPECT_EQ(member(listed(t, a), "helperCode"), R"("4601")");
  clock.move(std::chrono::minutes(1) + std::chrono::seconds(1));
  // At ten minutes and one second the code is gone.
  EXPECT_EQ(member(listed(t, a), "helperCode"), "absent");
  clock.move(-std::chrono::minutes(10) - std::chrono::seconds(1));
  // Moving the clock back does not bring it back, so the expired code was dropped, not just hidden
  // by age.
  EXPECT_EQ(member(listed(t, a), "helperCode"), "absent");

  // A newer report replaces; a close of the same code and a scan of the same
  // code on the same till clear it.
  post("helper-unknown", json::Map{{"code", "1111"}, {"deviceId", "till-a"}});
  post("helper-unknown", json::Map{{"code", "2222"}, {"deviceId", "till-a"}});
  // The second report replaces the first.
  EXPECT_EQ(member(listed(t, a), "helperCode"), R"("2222")");
  post("helper-unknown", json::Map{{"code", "2222"}, {"deviceId", "till-a"}, {"close", true}});
  // A close of the code that is shown clears it.
  EXPECT_EQ(member(listed(t, a), "helperCode"), "absent");
  post("helper-unknown", json::Map{{"code", "3333"}, {"deviceId", "till-a"}});
  post("remote-scan", json::Map{{"code", "3333"}, {"deviceId", "till-a"}});
  // A scan of the same code on the same till also clears it.
  EXPECT_EQ(member(listed(t, a), "helperCode"), "absent");

  // The direct events went to the branch's room before each answer.
  const std::string room = "branch:" + t.branch();
  const std::string ownerName =
      t.value("SELECT name FROM users WHERE id = ?", t.shop().st.owner.id).asText();
  // These events are read directly, without waiting, because they were sent before each answer.
  auto unknown = t.events->of("pos:helper_unknown");
  // Four reports (4601, 1111, 2222, 3333), two closes (9999 and 2222) and two scans (4601 on
  // till-b, 3333); each payload carries the sender's name as by.
  ASSERT_EQ(unknown.size(), 4u);
  EXPECT_EQ(unknown[0].room, room);
  EXPECT_EQ(json::marshal(unknown[0].payload),
            json::marshal(json::Map{{"by", ownerName}, {"code", "4601"}, {"deviceId", "till-a"}}));
  EXPECT_EQ(t.events->of("pos:helper_close").size(), 2u);
  auto scans = t.events->of("pos:remote_scan");
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(json::marshal(scans[0].payload),
            json::marshal(json::Map{{"by", ownerName}, {"code", "4601"}, {"deviceId", "till-b"}}));
}

// A remote scan leaves a helper note with the sender's name on the till; the next line added to a
// receipt on that till writes the note into the receipt's comment.
TEST(PhoneHelpers, HelperNoteMarksTheReceipt) {
  Till t;
  HelperClock clock;
  auto& shop = t.shop();
  t.openShift();
  const std::string a = tillOn(t, "till-n");
  const std::string ownerName = t.value("SELECT name FROM users WHERE id = ?", shop.st.owner.id).asText();
  ASSERT_FALSE(ownerName.empty());
  ASSERT_EQ(t.call("POST", "/api/pos/remote-scan", shop.owner, R"({"code": "460", "deviceId": "till-n"})").status, 200);
  // A user without a name sends an empty `by` and notes nothing.
  t.db().exec(bg(), "UPDATE users SET name = '' WHERE id = ?", shop.st.cashier.id);
  const std::string nameless = shop.s->access(shop.st.cashier);
  ASSERT_EQ(t.call("POST", "/api/pos/remote-scan", nameless, R"({"code": "461", "deviceId": "till-n"})").status, 200);
  // The nameless cashier's scan sends an empty by and leaves the owner's note in place, as the
  // reads below show.
  EXPECT_EQ(t.events->of("pos:remote_scan").back().payload["by"].asString(), "");
  clock.move(std::chrono::seconds(119));
  // At 119 seconds the note is still there, and three reads in a row return it, so reading does
  // not use it up.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(catalog::helperNoteGet(t.branch(), "till-n"), ownerName);
  const std::string sale = shop.open(a);
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", saletest::kWater}, {"qty", 1}}).status, 200);
  // Adding a line to a receipt opened on that till writes the note's name into the sale's comment.
  EXPECT_EQ(t.value("SELECT comment FROM sales WHERE id = ?", sale).asText(), "с телефона: " + ownerName);
  clock.move(std::chrono::seconds(2));
  // At 121 seconds the note is gone, and moving the clock back does not restore it.
  EXPECT_EQ(catalog::helperNoteGet(t.branch(), "till-n"), "");
  clock.move(-std::chrono::seconds(121));
  EXPECT_EQ(catalog::helperNoteGet(t.branch(), "till-n"), "");
}

TEST(PhoneHelpers, CurrentReceiptOnTheTillList) {
  Till t;
  HelperClock clock;
  auto& shop = t.shop();
  t.openShift();
  const std::string a = tillOn(t, "till-c");
  const std::string sale = shop.open(a);
  auto post = [&](const json::Value& body) {
    return t.call("POST", "/api/pos/current-sale", shop.owner, json::marshal(body));
  };
  // Declared without select: stored unverified, listed only as an open
  // receipt of that till.
  Answer r = post(json::Map{{"deviceId", "till-c"}, {"saleId", "nosuchreceipt"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::marshal(r.v["data"]), R"({"saleId":"nosuchreceipt"})");
  EXPECT_EQ(catalog::currentSaleGet(t.branch(), "till-c"), "nosuchreceipt");
  EXPECT_EQ(member(listed(t, a), "currentSaleId"), "absent");
  // A real open receipt of the till is listed as currentSaleId.
  ASSERT_EQ(post(json::Map{{"deviceId", "till-c"}, {"saleId", sale}}).status, 200);
  EXPECT_EQ(member(listed(t, a), "currentSaleId"), json::marshal(json::Value(sale)));

  // A client's select of the open receipt sends "pos:select_sale"; of a
  // closed one, 404.
  r = post(json::Map{{"deviceId", "till-c"}, {"saleId", sale}, {"select", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto sel = t.events->of("pos:select_sale");
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].room, "branch:" + t.branch());
  EXPECT_EQ(sel[0].payload["saleId"].asString(), sale);
  EXPECT_EQ(sel[0].payload["deviceId"].asString(), "till-c");
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", saletest::kWater}, {"qty", 1}}).status, 200);
  ASSERT_EQ(shop.pay(sale, 500, "cash").status, 201);
  ASSERT_EQ(shop.complete(sale).status, 200);
  // After the receipt is paid and completed, select answers 404 and sends no second event.
  r = post(json::Map{{"deviceId", "till-c"}, {"saleId", sale}, {"select", true}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.message(), "Чек уже закрыт или не найден");
  EXPECT_EQ(t.events->of("pos:select_sale").size(), 1u);
  // Still held, hidden once the receipt is no longer open.
  EXPECT_EQ(catalog::currentSaleGet(t.branch(), "till-c"), sale);
  EXPECT_EQ(member(listed(t, a), "currentSaleId"), "absent");
  // An empty id clears it.
  ASSERT_EQ(post(json::Map{{"deviceId", "till-c"}, {"saleId", ""}}).status, 200);
  EXPECT_EQ(catalog::currentSaleGet(t.branch(), "till-c"), "");

  // 2000 tills at once: a new till finding the map full and nothing older
  // than 12 hours forgets every other till's receipt.
  ASSERT_EQ(post(json::Map{{"deviceId", "till-c"}, {"saleId", "kept?"}}).status, 200);
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(post(json::Map{{"deviceId", "many-" + std::to_string(i)}, {"saleId", "s" + std::to_string(i)}}).status,
              200);
  EXPECT_EQ(catalog::currentSaleGet(t.branch(), "till-c"), "");
  EXPECT_EQ(catalog::currentSaleGet(t.branch(), "many-1999"), "s1999");
}

TEST(PhoneHelpers, LineCheckOffsOnTheReceiptView) {
  Till t;
  HelperClock clock;
  auto& shop = t.shop();
  t.openShift();
  const std::string sale = shop.open(tillOn(t, "till-k"));
  Answer r = shop.add(sale, json::Map{{"productId", saletest::kWater}, {"qty", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = shop.add(sale, json::Map{{"productId", saletest::kCompA}, {"qty", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The line ids come from the second add's answer, which holds both lines.
  const std::string water = saletest::line(r, saletest::kWater)["id"].asString();
  const std::string part = saletest::line(r, saletest::kCompA)["id"].asString();
  auto tick = [&](const std::string& s, const std::string& item, bool on, net::Headers h = {}) {
    return t.call("POST", "/api/pos/item-check", shop.owner,
                  json::marshal(json::Map{{"saleId", s}, {"itemId", item}, {"checked", on}}), std::move(h));
  };
  // Returns the marshalled checked member of the line in the receipt view, "absent" when the line
  // has none, or "no line" when the line is not there.
  auto view = [&](const std::string& item) {
    Answer v = t.call("GET", "/api/sales/" + sale, shop.owner);
    EXPECT_EQ(v.status, 200) << v.body;
    for (const auto& it : v.v["data"]["items"].asArray())
      if (it["id"].asString() == item) return member(it, "checked");
    return std::string("no line");
  };
  net::Headers phone;
  // The X-Mobile-Device header marks the tick as coming from a phone: the events below carry
  // mobile true for this tick and false for the next, sent without it.
  phone.set("X-Mobile-Device", "phone-7");
  r = tick(sale, water, true, phone);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::marshal(r.v["data"]), json::marshal(json::Map{{"checked", true}, {"itemId", water}, {"saleId", sale}}));
  // Unticking a line that was never ticked still answers 200, and the line then shows no checked
  // member at all rather than false.
  EXPECT_EQ(tick(sale, part, false).status, 200);  // never ticked: still 200
  EXPECT_EQ(view(water), "true");
  EXPECT_EQ(view(part), "absent");
  EXPECT_TRUE(catalog::itemChecked(sale, water));
  // The line of another receipt or branch is refused.
  r = tick("othersale", water, true);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.message(), "Позиция не найдена в открытом чеке");

  std::vector<fiscaltest::Event> changed;
  // eventually returns as soon as one event is there, so the loop keeps reading until both check
  // events from the two ticks have come, up to 1000 tries.
  for (int i = 0; i < 1000 && changed.size() < 2; ++i) {
    changed.clear();
    for (auto& e : eventually(t, "sale:changed"))
      if (e.payload["kind"].asString() == "check") changed.push_back(e);
    if (changed.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].room, "branch:" + t.branch());
  EXPECT_EQ(json::marshal(changed[0].payload), json::marshal(json::Map{{"id", sale}, {"kind", "check"}, {"mobile", true}}));
  EXPECT_EQ(json::marshal(changed[1].payload), json::marshal(json::Map{{"id", sale}, {"kind", "check"}, {"mobile", false}}));

  // Ticks survive the completion; a completed receipt takes no more ticks.
  ASSERT_EQ(shop.pay(sale, 800, "cash").status, 201);
  ASSERT_EQ(shop.complete(sale).status, 200);
  EXPECT_EQ(view(water), "true");
  EXPECT_EQ(tick(sale, water, false).status, 404);
  EXPECT_TRUE(catalog::itemChecked(sale, water));

  // Twelve hours after the last change the next check-off of any receipt
  // prunes the set.
  const std::string other = shop.open(tillOn(t, "till-k2"));
  r = shop.add(other, json::Map{{"productId", saletest::kWater}, {"qty", 1}});
  const std::string otherLine = saletest::line(r, saletest::kWater)["id"].asString();
  // Just under twelve hours after the first receipt's last change, a tick on another receipt keeps
  // the old tick.
  clock.move(std::chrono::hours(12) - std::chrono::seconds(1));
  EXPECT_EQ(tick(other, otherLine, true).status, 200);
  EXPECT_TRUE(catalog::itemChecked(sale, water));
  // Two seconds later the next tick prunes the old receipt's tick, keeps the new one, and the view
  // no longer shows checked.
  clock.move(std::chrono::seconds(2));
  EXPECT_EQ(tick(other, otherLine, true).status, 200);
  EXPECT_FALSE(catalog::itemChecked(sale, water));
  EXPECT_TRUE(catalog::itemChecked(other, otherLine));
  EXPECT_EQ(view(water), "absent");
}

}  // namespace
