// The stock and money ledger over a real store file: product histories,
// every check of the watchdog on a small fixture, the routes and the
// schedule with an injected clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <iterator>

#include "fakes/binary.h"
#include "ledger/ledger.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "sqlitedb/helpers.h"

using zktest::bg;
using zktest::insert;

namespace {

constexpr const char* kB1 = "cbranch1";
constexpr const char* kB2 = "cbranch2";

// Now for the money checks: 2026-12-15 12:00 UTC.
const ledger::Time kNow = std::chrono::system_clock::from_time_t(1797336000);

std::string at(std::chrono::minutes ago) { return mysqldb::DBTime(kNow - ago); }

struct Shop {
  std::string dir = fakes::tempDir("ledger");
  sqlitedb::DB db = sqlitedb::Open(dir + "/store.db");
  legacy::Client legacy{"off", dir};

  Shop() {
    // "Bearer <role>@<branch>[:phone]" signs in; "owner" has every right,
    // "cashier" only "products.view".
    legacy.UseAuth([](const platform::Context&, const net::Request& r) {
      std::string a = r.headers.get("Authorization");
      if (a.rfind("Bearer ", 0) != 0) throw legacy::AuthError("Требуется авторизация");
      std::string who = a.substr(7);
      legacy::User u;
      bool phone = who.size() > 6 && who.substr(who.size() - 6) == ":phone";
      if (phone) who.resize(who.size() - 6);
      size_t sep = who.find('@');
      u.ID = "u-" + who.substr(0, sep);
      u.Role = who.substr(0, sep);
      u.BranchID = who.substr(sep + 1);
      if (u.Role == "cashier") u.Permissions = {"products.view"};
      if (phone) u.mobile = std::make_shared<legacy::Mobile>();
      return u;
    });
    for (const char* b : {kB1, kB2}) insert(db, "branches", {{"id", b}, {"name", b}, {"updated_at", at({})}});
    insert(db, "users", {{"id", "cu1"}, {"branch_id", kB1}, {"name", "Айгерим"}, {"login", "a"},
                         {"password_hash", "x"}, {"updated_at", at({})}});
    insert(db, "users", {{"id", "cu2"}, {"branch_id", kB1}, {"name", "Ерлан"}, {"login", "e"},
                         {"password_hash", "x"}, {"updated_at", at({})}});
    insert(db, "shifts", {{"id", "csh1"}, {"branch_id", kB1}, {"user_id", "cu1"}});
    insert(db, "pos_sessions", {{"id", "cps1"}, {"shift_id", "csh1"}, {"user_id", "cu1"}, {"device_name", "Касса-2"}});
  }

  void product(const char* id, const char* branch, const char* name, int64_t qty,
               std::initializer_list<zktest::Col> more = {}) {
    std::vector<zktest::Col> cols{{"id", id}, {"branch_id", branch}, {"name", name}, {"qty", qty},
                                  {"price_out", 100}, {"updated_at", at({})}};
    for (const auto& m : more) {
      bool replaced = false;
      for (auto& c : cols)
        if (std::string(c.first) == m.first) c.second = m.second, replaced = true;
      if (!replaced) cols.push_back(m);
    }
    std::string names, marks;
    sqlitedb::Args args;
    for (const auto& [n, v] : cols) {
      names += names.empty() ? n : std::string(", ") + n;
      marks += marks.empty() ? "?" : ", ?";
      args.push_back(v);
    }
    db.execv(bg(), "INSERT INTO products (" + names + ") VALUES (" + marks + ")", args);
  }
  void move(const char* product, const char* branch, int64_t delta, const char* reason,
            std::initializer_list<zktest::Col> more = {}) {
    static int n = 0;
    std::string names = "uuid, branch_id, product_id, delta, reason", marks = "?, ?, ?, ?, ?";
    sqlitedb::Args args{"mv" + std::to_string(++n), branch, product, delta, reason};
    for (const auto& [c, v] : more) {
      names += std::string(", ") + c;
      marks += ", ?";
      args.push_back(v);
    }
    db.execv(bg(), "INSERT INTO stock_moves (" + names + ") VALUES (" + marks + ")", args);
  }
  void sale(const char* id, const char* branch, const char* receipt, double total, const char* status,
            std::initializer_list<zktest::Col> more = {}) {
    std::string names = "id, branch_id, shift_id, user_id, receipt_no, total_net, status",
                marks = "?, ?, 'csh1', 'cu1', ?, ?, ?";
    sqlitedb::Args args{id, branch, receipt, total, status};
    for (const auto& [c, v] : more) {
      names += std::string(", ") + c;
      marks += ", ?";
      args.push_back(v);
    }
    db.execv(bg(), "INSERT INTO sales (" + names + ") VALUES (" + marks + ")", args);
  }
  void pay(const char* sale, const char* type, double amount, std::chrono::minutes ago,
           const char* terminal = nullptr) {
    static int n = 0;
    db.exec(bg(),
            "INSERT INTO sale_payments (id, sale_id, payment_type, amount, terminal_response, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            "cpay" + std::to_string(++n), sale, type, amount,
            terminal ? sqlitedb::Arg(sqlitedb::RawJson{terminal}) : sqlitedb::Arg(), at(ago));
  }

  std::unique_ptr<ledger::Ledger> open() {
    auto l = std::make_unique<ledger::Ledger>(db, dir, &legacy);
    l->schedule.now = [] { return kNow; };
    return l;
  }
};

net::ResponseRecorder call(net::Handler& h, const std::string& method, const std::string& target,
                           const std::string& who) {
  net::Request r = net::makeRequest(method, target);
  if (!who.empty()) r.headers.set("Authorization", "Bearer " + who);
  net::ResponseRecorder w;
  h(w, r);
  return w;
}

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(Ledger, StockAgainstMovesAndBatches) {
  Shop s;
  s.product("cp5", kB1, "Пять без движений", 5);
  s.product("cp0", kB1, "Ноль без движений", 0);
  s.product("cpok", kB1, "Сходится", 3);
  s.move("cpok", kB1, 5, "arrival");
  s.move("cpok", kB1, -2, "sale");
  s.product("cpneg", kB2, "Минус", -4);  // sum 0, diff -4
  s.product("ckit", kB1, "Набор", 7, {{"is_kit", true}});
  s.product("cold", kB1, "Старый", 2, {{"is_active", false}});
  insert(s.db, "product_batches", {{"id", "cbt1"}, {"branch_id", kB1}, {"product_id", "cpok"}, {"qty_received", 5},
                                   {"qty_remaining", 3}, {"price_in", 10}});
  auto l = s.open();
  auto c = l->Run(bg());
  EXPECT_EQ(c.Error, "");
  EXPECT_EQ(c.Products, 6);
  // A kit and an inactive product differing from their moves count too.
  EXPECT_EQ(c.Count, 4);
  ASSERT_EQ(c.Mismatches.size(), 4u);
  struct Want {
    const char* id;
    int64_t qty, sum, diff;
  } want[] = {{"ckit", 7, 0, 7}, {"cp5", 5, 0, 5}, {"cpneg", -4, 0, -4}, {"cold", 2, 0, 2}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c.Mismatches[i].ProductID, want[i].id) << i;
    EXPECT_EQ(c.Mismatches[i].Qty, want[i].qty) << i;
    EXPECT_EQ(c.Mismatches[i].Sum, want[i].sum) << i;
    EXPECT_EQ(c.Mismatches[i].Diff, want[i].diff) << i;
  }
  // Batches: only active non-kit products count (cp5 and cpneg have none;
  // cpok's batches hold its 3).
  EXPECT_EQ(c.BatchOff, 2);
  // A product with qty 5 and no moves, alone: one mismatch of 5.
  Shop one;
  one.product("cp5", kB1, "Пять", 5);
  auto c1 = one.open()->Run(bg());
  ASSERT_EQ(c1.Mismatches.size(), 1u);
  EXPECT_EQ(c1.Count, 1);
  EXPECT_EQ(c1.Mismatches[0].Diff, 5);
  EXPECT_EQ(c1.Mismatches[0].Sum, 0);
}

TEST(Ledger, BarcodesAndZeroPrices) {
  Shop s;
  s.product("ca", kB1, "Чай / зелёный", 1, {{"barcode", "111"}});
  s.product("cb", kB1, "Чай, чёрный", 1, {{"barcode", "111"}});
  insert(s.db, "product_barcodes", {{"id", "cbc1"}, {"product_id", "ca"}, {"barcode", "111"}});  // same product
  s.product("cc", kB1, "Кофе", 1, {{"barcode", "222"}});
  insert(s.db, "product_barcodes", {{"id", "cbc2"}, {"product_id", "cc"}, {"barcode", "222"}});  // not a dup
  s.product("cd", kB2, "Кофе", 1, {{"barcode", "222"}});       // another branch
  s.product("ce", kB1, "Старый", 1, {{"barcode", "333"}, {"is_active", false}});
  s.product("cf", kB1, "Новый", 1, {{"barcode", "333"}});
  s.product("cz", kB1, "Бесплатно", 2, {{"price_out", 0}});
  s.product("cz0", kB1, "Нет в наличии", 0, {{"price_out", 0}});
  s.product("czk", kB1, "Набор", 2, {{"price_out", 0}, {"is_kit", true}});
  auto c = s.open()->Run(bg());
  EXPECT_EQ(c.Error, "");
  ASSERT_EQ(c.Dups.size(), 1u);
  EXPECT_EQ(c.Dups[0].Code, "111");
  EXPECT_EQ(c.Dups[0].BranchID, kB1);
  EXPECT_EQ(c.Dups[0].Count, 2);
  // A name holding the separator or a comma stays whole.
  EXPECT_EQ(c.Dups[0].Names, "Чай / зелёный / Чай, чёрный");
  ASSERT_EQ(c.ZeroPrice.size(), 1u);
  EXPECT_EQ(c.ZeroPrice[0].ProductID, "cz");
  EXPECT_EQ(c.ZeroPrice[0].Qty, 2);
}

TEST(Ledger, MoneyChecks) {
  using std::chrono::minutes;
  const minutes day(24 * 60);
  Shop s;
  struct SaleRow {
    const char* id;
    double total;
    const char* status;
    minutes completedAgo;  // negative: not completed
  } sales[] = {
      {"citems", 1000, "completed", minutes(60)},     {"cpaid4", 1000, "completed", minutes(60)},
      {"cpaid6", 1000, "completed", minutes(60)},     {"cold", 1000, "completed", day * 8},
      {"ccard", 500, "completed", minutes(120)},      {"cfresh", 500, "completed", minutes(30)},
      {"cfisc", 500, "completed", minutes(120)},      {"copen", 300, "open", minutes(-1)},
      {"copen2", 300, "open", minutes(-1)},           {"cover", 200, "completed", minutes(90)},
      {"cwrite", 1000, "completed", minutes(60)},
  };
  for (const auto& r : sales) {
    if (r.completedAgo.count() < 0)
      s.sale(r.id, kB1, r.id, r.total, r.status);
    else
      s.sale(r.id, kB1, r.id, r.total, r.status, {{"completed_at", at(r.completedAgo)}});
  }
  s.db.exec(bg(), "UPDATE sales SET is_fiscalized = 1 WHERE id <> 'ccard' AND id <> 'cfresh'");
  s.db.exec(bg(), "UPDATE sales SET debt_write_off_at = ? WHERE id = 'cwrite'", at(minutes(10)));
  s.product("cpx", kB1, "Товар", 0);
  auto item = [&](const char* id, const char* sale, double total, const char* status) {
    insert(s.db, "sale_items", {{"id", id}, {"sale_id", sale}, {"product_id", "cpx"}, {"qty", 1},
                                {"price_out_base", total}, {"price_out_actual", total}, {"total", total},
                                {"status", status}});
  };
  // citems: active lines 900 (a cancelled line of 100 does not count).
  item("ci1", "citems", 900, "active");
  item("ci2", "citems", 100, "cancelled");
  for (const char* id : {"cpaid4", "cpaid6", "cold", "cwrite"}) item((std::string("ci-") + id).c_str(), id, 1000, "active");
  for (const char* id : {"ccard", "cfresh", "cfisc"}) item((std::string("ci-") + id).c_str(), id, 500, "active");
  item("ci-cover", "cover", 200, "active");
  s.pay("citems", "cash", 1000, minutes(60));
  s.pay("cpaid4", "cash", 999.4, minutes(60));  // underpaid
  s.pay("cpaid6", "cash", 999.6, minutes(60));  // within 0.5
  s.pay("cold", "cash", 10, day * 8);           // older than 7 days
  s.pay("cwrite", "cash", 10, minutes(60));     // debt written off
  s.pay("ccard", "card", 500, minutes(120), R"({"rrn":"R-1"})");
  s.pay("cfresh", "card", 500, minutes(30), R"({"rrn":"R-1"})");
  s.pay("cfisc", "card", 500, minutes(120), R"({"orderNumber":"null","rrn":"R-9"})");
  s.pay("copen", "cash", 100, minutes(20));
  s.pay("copen2", "cash", 100, minutes(5));
  s.pay("cover", "card", 150, minutes(90), "not json");
  s.pay("cover", "kaspi", 100, minutes(90), R"({"transactionId":""})");
  auto c = s.open()->Run(bg());
  EXPECT_EQ(c.Error, "");
  std::vector<std::string> got;
  for (const auto& m : c.Money) got.push_back(m.Kind + " " + (m.SaleID.empty() ? m.ReceiptNo : m.SaleID));
  EXPECT_EQ(got, (std::vector<std::string>{"items citems", "underpaid cpaid4", "noncash_over cover",
                                           "no_fiscal ccard", "hanging copen", "term_dup ccard, cfresh"}));
  for (const auto& m : c.Money) {
    SCOPED_TRACE(m.Kind);
    if (m.Kind == "items") {
      EXPECT_EQ(m.Total, 1000);
      EXPECT_EQ(m.Paid, 900);
      EXPECT_EQ(m.At, kNow - minutes(60));
    } else if (m.Kind == "underpaid") {
      EXPECT_DOUBLE_EQ(m.Paid, 999.4);
    } else if (m.Kind == "noncash_over") {
      EXPECT_EQ(m.Paid, 250);
    } else if (m.Kind == "no_fiscal") {
      EXPECT_EQ(m.Paid, 500);
      EXPECT_EQ(m.ReceiptNo, "ccard");
    } else if (m.Kind == "hanging") {
      EXPECT_EQ(m.Paid, 100);
      EXPECT_EQ(m.At, kNow - minutes(20));
    } else if (m.Kind == "term_dup") {
      EXPECT_EQ(m.BranchID, kB1);
      EXPECT_EQ(m.Total, 0);
      EXPECT_EQ(m.Paid, 1000);
      EXPECT_EQ(m.Note, "операция R-1");
      EXPECT_EQ(m.At, kNow - minutes(30));
    }
  }
}

TEST(Ledger, HistoryOfAProduct) {
  Shop s;
  s.product("cp1", kB1, "Молоко", 4);
  s.product("cp2", kB2, "Чужое", 1);
  s.sale("cs1", kB1, "R-17", 100, "completed", {{"pos_session_id", "cps1"}});
  insert(s.db, "returns", {{"id", "cr1"}, {"sale_id", "cs1"}, {"branch_id", kB1}, {"user_id", "cu2"},
                           {"total_return", 100}});
  s.move("cp1", kB1, 5, "arrival", {{"doc_no", "НК-5"}, {"user_id", "cu2"}, {"created_at", at(std::chrono::minutes(50))}});
  s.move("cp1", kB1, -2, "sale", {{"doc_id", "cs1"}, {"created_at", at(std::chrono::minutes(40))}});
  s.move("cp1", kB1, 1, "return", {{"doc_id", "cr1"}});
  s.move("cp1", kB1, -1, "varad", {{"doc_id", "VR-3"}});
  s.move("cp1", kB1, 1, "mystery");
  auto l = s.open();
  auto h = l->History(bg(), kB1, "cp1", 200);
  ASSERT_TRUE(h);
  EXPECT_EQ(json::marshal((*h)["product"]), R"({"id":"cp1","name":"Молоко","qty":4})");
  EXPECT_EQ((*h)["sum"].asInt(), 4);
  const auto& moves = (*h)["moves"];
  ASSERT_EQ(moves.size(), 5u);
  struct Want {
    const char* reason;
    const char* label;
    int64_t after;
    const char* doc;
    const char* who;
    const char* device;
  } want[] = {
      {"mystery", "mystery", 4, "", "", ""},
      {"varad", "Varad: резерв заказа", 3, "VR-3", "", ""},
      {"return", "Возврат", 4, "R-17", "Ерлан", ""},
      {"sale", "Продажа", 3, "R-17", "Айгерим", "Касса-2"},
      {"arrival", "Приёмка накладной", 5, "НК-5", "Ерлан", ""},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].reason);
    EXPECT_EQ(moves[i]["reason"].asString(), want[i].reason);
    EXPECT_EQ(moves[i]["label"].asString(), want[i].label);
    EXPECT_EQ(moves[i]["after"].asInt(), want[i].after);
    EXPECT_EQ(moves[i]["doc"].asString(), want[i].doc);
    EXPECT_EQ(moves[i]["who"].asString(), want[i].who);
    EXPECT_EQ(moves[i]["device"].asString(), want[i].device);
  }
  EXPECT_EQ(moves[3]["at"].asString(), mysqldb::GoTime(kNow - std::chrono::minutes(40)));
  // The running balance is over all moves, before the limit.
  auto two = l->History(bg(), kB1, "cp1", 2);
  ASSERT_EQ((*two)["moves"].size(), 2u);
  EXPECT_EQ((*two)["moves"][1]["after"].asInt(), 3);
  EXPECT_EQ((*two)["sum"].asInt(), 4);
  EXPECT_FALSE(l->History(bg(), kB1, "cp2", 200));
  auto none = l->History(bg(), kB2, "cp2", 200);
  EXPECT_EQ(json::marshal(*none), R"({"moves":[],"product":{"id":"cp2","name":"Чужое","qty":1},"sum":0})");
}

TEST(Ledger, Routes) {
  Shop s;
  s.product("cp1", kB1, "Молоко", 2);
  s.product("cp2", kB2, "Чужое", 3, {{"price_out", 0}});
  for (int i = 0; i < 3; ++i) s.move("cp1", kB1, 1, "adjust");
  auto l = s.open();
  auto h = l->Handler();
  struct Case {
    const char* method;
    const char* target;
    const char* who;
    int status;
    const char* bodyPart;  // a piece of the answer
  } cases[] = {
      {"GET", "/api/ledger/moves?productId=cp2", "cashier@cbranch1", 404,
       R"({"message":"Товар не найден","success":false})"},
      {"GET", "/api/ledger/moves?productId=cp1", "", 401, R"("message":"Требуется авторизация")"},
      {"GET", "/api/ledger/moves?productId=cp1", "owner@cbranch1:phone", 403,
       R"("message":"Недостаточно прав для этой операции")"},
      {"GET", "/api/ledger/check", "owner@cbranch1:phone", 403, "Недостаточно прав"},
      {"POST", "/api/ledger/check", "owner@cbranch1:phone", 403, "Недостаточно прав"},
      {"GET", "/api/ledger/check", "cashier@cbranch1", 403, "Недостаточно прав"},
      {"GET", "/api/ledger/check", "owner@cbranch1", 200, R"({"data":null,"success":true})"},
      {"GET", "/api/ledger/moves?productId=cp1&limit=2", "cashier@cbranch1", 200, R"("sum":3)"},
      {"GET", "/api/ledger/other", "owner@cbranch1", 404, "404 page not found"},
      {"DELETE", "/api/ledger/check", "owner@cbranch1", 405, ""},
  };
  for (const auto& c : cases) {
    auto w = call(h, c.method, c.target, c.who);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.target << " " << c.who << ": " << w.body;
    EXPECT_NE(w.body.find(c.bodyPart), std::string::npos) << c.target << ": " << w.body;
  }
  struct Limit {
    const char* limit;
    size_t want;
  } limits[] = {{"0", 3}, {"5000", 3}, {"2", 2}, {"x", 3}};
  for (const auto& c : limits) {
    auto w = call(h, "GET", std::string("/api/ledger/moves?productId=cp1&limit=") + c.limit, "owner@cbranch1");
    EXPECT_EQ(json::parse(w.body)["data"]["moves"].size(), c.want) << c.limit;
  }

  // A run on demand answers the branch's lists and the store's figures.
  auto run = call(h, "POST", "/api/ledger/check", "owner@cbranch2");
  ASSERT_EQ(run.code, 200) << run.body;
  auto v = json::parse(run.body)["data"];
  EXPECT_EQ(v["products"].asInt(), 2);
  EXPECT_EQ(v["count"].asInt(), 2);
  ASSERT_EQ(v["mismatches"].size(), 1u);
  EXPECT_EQ(v["mismatches"][0]["productId"].asString(), "cp2");
  EXPECT_EQ(v["zeroPrice"].size(), 1u);
  EXPECT_TRUE(v["dups"].isArray());
  EXPECT_EQ(v.get("error"), nullptr);
  std::string b1Body = call(h, "GET", "/api/ledger/check", "owner@cbranch1").body;
  auto b1 = json::parse(b1Body)["data"];
  EXPECT_EQ(b1["count"].asInt(), 2);
  EXPECT_EQ(b1["mismatches"].size(), 1u);
  EXPECT_EQ(b1["zeroPrice"].size(), 0u);
  // The check's members in their order.
  EXPECT_EQ(b1Body.rfind(R"({"data":{"at":"2026-12-15T12:00:00Z","products":2,"count":2,"mismatches":[)", 0), 0u)
      << b1Body;

  // The file keeps the whole store's check and a new ledger starts from it.
  std::string file = readFile(s.dir + "/ledger-check.json");
  EXPECT_EQ(file, json::marshal(ledger::checkJSON(*l->Last())));
  auto again = std::make_unique<ledger::Ledger>(s.db, s.dir, &s.legacy);
  ASSERT_TRUE(again->Last());
  EXPECT_EQ(json::marshal(ledger::checkJSON(*again->Last())), file);

  // A failing database: the run keeps the error, the answer is 502.
  s.db.close();
  auto down = call(h, "POST", "/api/ledger/check", "owner@cbranch1");
  EXPECT_EQ(down.code, 502);
  EXPECT_NE(down.body.find(R"("message":"База кассы не ответила: )"), std::string::npos) << down.body;
  EXPECT_FALSE(l->Last()->Error.empty());
  auto moves = call(h, "GET", "/api/ledger/moves?productId=cp1", "owner@cbranch1");
  EXPECT_EQ(moves.code, 502);
}

TEST(Ledger, NightlySchedule) {
  setenv("TZ", "<+05>-5", 1);
  tzset();
  // 2026-12-15 12:00 UTC is 17:00 at UTC+5: the next 03:30 is tomorrow's,
  // 2026-12-15 22:30 UTC; from 02:00 local it is the same night.
  struct Case {
    ledger::Time now, want;
  } cases[] = {
      {kNow, kNow + std::chrono::minutes(10 * 60 + 30)},
      {kNow - std::chrono::hours(15), kNow - std::chrono::hours(15) + std::chrono::minutes(90)},
      {kNow + std::chrono::minutes(10 * 60 + 30), kNow + std::chrono::minutes(34 * 60 + 30)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ledger::nextNight(c.now), c.want) << mysqldb::GoTime(c.now);

  // Watch: waits 2 minutes, runs, then waits until 03:30, runs again; the
  // third wait sees the shutdown.
  Shop s;
  auto l = s.open();
  ledger::Time clock = kNow;
  std::vector<std::chrono::milliseconds> waits;
  auto done = platform::Context::background().withCancel();
  l->schedule.now = [&] { return clock; };
  l->schedule.wait = [&](const platform::Context& d, std::chrono::milliseconds ms) {
    waits.push_back(ms);
    clock += ms;
    if (waits.size() == 3) d.cancel();
    return d.cancelled();
  };
  l->Watch(done);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0], std::chrono::minutes(2));
  EXPECT_EQ(waits[1], std::chrono::minutes(10 * 60 + 28));
  EXPECT_EQ(waits[2], std::chrono::hours(24));
  ASSERT_TRUE(l->Last());
  EXPECT_EQ(l->Last()->At, kNow + std::chrono::minutes(10 * 60 + 30));
}
