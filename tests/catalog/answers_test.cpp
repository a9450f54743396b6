// Answers, failures, request bodies, the hand-over to the fallback and the
// transaction helper.
#include <gtest/gtest.h>

#include <cmath>

#include "catalog/core/answers.h"
#include "harness.h"
#include "json/json.h"
#include "net/body.h"

using namespace cattest;

namespace {

struct Svc {
  Svc() { p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir); }
  Store st;
  Fallback fb;
  std::shared_ptr<catalog::Products> p;
};

net::Request bodyReq(std::string body, const std::string& type, const std::string& encoding = "") {
  auto r = net::makeRequest("POST", "/api/x", std::move(body));
  if (!type.empty()) r.headers.set("Content-Type", type);
  if (!encoding.empty()) r.headers.set("Content-Encoding", encoding);
  return r;
}

}  // namespace

TEST(Answers, EnvelopesAndTheWriter) {
  net::ResponseRecorder w;
  catalog::ok(w, 201, json::Map{{"a", "<&>"}}, "Создано");
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"data\":{\"a\":\"\\u003c\\u0026\\u003e\"},\"message\":\"Создано\",\"success\":true}\n");
  net::ResponseRecorder n;
  catalog::ok(n, 200, nullptr);
  EXPECT_EQ(n.body, "{\"data\":null,\"message\":\"OK\",\"success\":true}\n");
  net::ResponseRecorder b;
  catalog::bad(b, 404, "Товар не найден");
  EXPECT_EQ(b.body, "{\"message\":\"Товар не найден\",\"success\":false}\n");
  net::ResponseRecorder nan;
  catalog::writeJSON(nan, 200, std::nan(""));
  EXPECT_EQ(nan.code, 200);
  EXPECT_EQ(nan.body, "");
}

TEST(Answers, FailMapsErrors) {
  Svc s;
  // A real duplicate key from the store.
  std::exception_ptr dup;
  try {
    s.st.db.exec(bg(), "INSERT INTO branches SELECT * FROM branches LIMIT 1");
  } catch (...) {
    dup = std::current_exception();
  }
  ASSERT_TRUE(dup);
  struct Case {
    std::exception_ptr e;
    int status;
    std::string message;
  };
  auto nested = [](auto inner, const char* text) {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(std::runtime_error(text));
      }
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  std::vector<Case> cases = {
      {std::make_exception_ptr(catalog::HttpError(422, "Неверная сумма")), 422, "Неверная сумма"},
      {nested(catalog::HttpError(409, "Смена уже открыта"), "открытие смены"), 409, "Смена уже открыта"},
      {dup, 409, "Запись с такими данными уже существует"},
      {nested(sqlitedb::SqlError(1062, "Duplicate entry"), "запись"), 409, "Запись с такими данными уже существует"},
      // The engine's words never reach the client, wrapped or not.
      {std::make_exception_ptr(sqlitedb::DbError("database is locked")), 500, "База кассы не ответила"},
      {std::make_exception_ptr(sqlitedb::SqlError(0, "Expression tree is too large (maximum depth 1000)")), 500,
       "База кассы не ответила"},
      {nested(sqlitedb::DbError("near \"x\": syntax error"), "чтение товаров"), 500, "База кассы не ответила"},
      {std::make_exception_ptr(std::runtime_error("мост issue-pin: <nil>")), 500,
       "База кассы не ответила: мост issue-pin: <nil>"},
  };
  for (const auto& c : cases) {
    net::ResponseRecorder w;
    try {
      std::rethrow_exception(c.e);
    } catch (const std::exception& e) {
      catalog::fail(*s.p, w, e);
    }
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(json::parse(w.body)["message"].asString(), c.message);
  }
  // failErr takes an HttpError only when given directly.
  net::ResponseRecorder direct, wrapped;
  catalog::failErr(*s.p, direct, catalog::HttpError(400, "Нет товара"));
  EXPECT_EQ(direct.code, 400);
  try {
    std::rethrow_exception(nested(catalog::HttpError(400, "Нет товара"), "обёртка"));
  } catch (const std::exception& e) {
    catalog::failErr(*s.p, wrapped, e);
  }
  EXPECT_EQ(wrapped.code, 400);  // fail still finds it in the chain
  net::ResponseRecorder nf, nfErr;
  catalog::notFoundOr(*s.p, nf, nullptr, "Клиент не найден");
  EXPECT_EQ(nf.code, 404);
  sqlitedb::DbError down("gone");
  catalog::notFoundOr(*s.p, nfErr, &down, "Клиент не найден");
  EXPECT_EQ(nfErr.code, 500);
}

TEST(Answers, NationalCatalogueFailures) {
  Svc s;
  std::string env;
  s.p->NodeEnv = [&](const std::string& k) { return k == "NODE_ENV" ? env : std::string(); };
  std::atomic<int> reports{0};
  std::string reported;
  std::mutex mu;
  s.st.lg->HandleBridge("error-report", [&](const platform::Context&, const std::string&, const std::string& body) {
    std::lock_guard l(mu);
    reported = body;
    ++reports;
    return std::string("{}");
  });
  auto r = net::makeRequest("POST", "/api/nkt/register");
  net::ResponseRecorder a;
  catalog::nktExpressFail(*s.p, a, r, "b1", "nkt.register", catalog::NktAxiosErr(0, "портал молчит"));
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(json::parse(a.body)["message"].asString(), "портал молчит");
  env = "production";
  net::ResponseRecorder b;
  catalog::nktExpressFail(*s.p, b, r, "b1", "nkt.register", catalog::NktAxiosErr(502, "шлюз"));
  EXPECT_EQ(b.code, 502);
  net::ResponseRecorder c;
  catalog::nktExpressFail(*s.p, c, r, "b1", "nkt.register", catalog::NktAxiosErr(500, "внутри"));
  EXPECT_EQ(json::parse(c.body)["message"].asString(), "Внутренняя ошибка сервера");
  net::ResponseRecorder d;
  catalog::nktExpressFail(*s.p, d, r, "b1", "nkt.register", catalog::NktAxiosErr(404, "нет"));
  EXPECT_EQ(d.code, 404);
  for (int i = 0; i < 100 && reports < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reports.load(), 3);  // 500, 502, 500; not the 404
  {
    std::lock_guard l(mu);
    auto v = json::parse(reported);
    EXPECT_EQ(v["route"].asString(), "nkt.register");
    EXPECT_EQ(v["branchId"].asString(), "b1");
    EXPECT_EQ(v["method"].asString(), "POST");
  }
  net::ResponseRecorder e;
  catalog::nktExpressFail(*s.p, e, r, "b1", "x", catalog::ErrUnsupported());
  EXPECT_EQ(e.code, 299);
  EXPECT_EQ(s.fb.marker, "");
}

TEST(Answers, ReadBody) {
  struct Case {
    std::string body, type, encoding;
    bool ok;
    std::string obj;  // marshalled object when ok
  } cases[] = {
      {"", "", "", true, "{}"},
      {" \n\t", "text/plain", "", true, "{}"},
      {R"({"b":1,"a":{"x":[1,2.5]},"b":2})", "application/json", "", true, R"({"a":{"x":[1,2.5]},"b":2})"},
      {"{}", "APPLICATION/JSON; charset=UTF-8", "", true, "{}"},
      {"{}", "application/json;charset=\"utf-8\"", "", true, "{}"},
      {"[1,2]", "application/json", "", true, "{}"},
      {"5", "application/json", "", true, "{}"},
      {"{}", "application/json; charset=latin1", "", false, ""},
      {"{}", "text/plain", "", false, ""},
      {"{}", "", "", false, ""},
      {"{}", "application/json; charset", "", false, ""},
      {"{}", "application/json", "gzip", false, ""},
      {"{} x", "application/json", "", false, ""},
      {"{", "application/json", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " | " + c.type);
    auto r = bodyReq(c.body, c.type, c.encoding);
    auto b = catalog::readBody(r);
    EXPECT_EQ(b.ok, c.ok);
    EXPECT_EQ(b.raw->copy(), c.body);
    if (c.ok) {
      EXPECT_EQ(json::marshal(b.obj), c.obj);
    }
    if (!c.ok) {
      EXPECT_TRUE(b.obj.isNull());
    }
  }
}

TEST(Answers, ReadBodyLimit) {
  std::string exact = "{\"a\":\"" + std::string(catalog::kBodyLimit - 8, 'x') + "\"}";
  ASSERT_EQ(exact.size(), catalog::kBodyLimit);
  auto r = bodyReq(exact, "application/json");
  EXPECT_TRUE(catalog::readBody(r).ok);
  auto big = bodyReq(exact + " ", "application/json");
  EXPECT_FALSE(catalog::readBody(big).ok);
}

TEST(Answers, ToLegacyRestoresTheWholeBody) {
  Svc s;
  Served srv([&](net::ResponseWriter& w, net::Request& r) {
    auto b = catalog::readBody(r);
    catalog::toLegacy(*s.p, w, r, b.raw);
  });
  auto a = srv.call("POST", "/api/x?y=1", "", "{\"k\":\"v\"}", "application/json");
  EXPECT_EQ(a.status, 299);
  EXPECT_EQ(s.fb.body, "{\"k\":\"v\"}");
  EXPECT_EQ(s.fb.marker, "handler");
  EXPECT_EQ(s.fb.target, "/api/x?y=1");
  // A body past the limit is cut for the reader but reaches the fallback whole.
  std::string big(catalog::kBodyLimit + 100, 'z');
  auto b = srv.call("POST", "/api/x", "", big, "application/json");
  EXPECT_EQ(b.status, 299);
  EXPECT_EQ(s.fb.body.size(), big.size());
}

TEST(Answers, HooksOfAWrappingWriter) {
  Svc s;
  struct Recorder : net::ResponseRecorder, catalog::AnswerHooks {
    json::Value kept;
    bool off = false;
    void keepValue(const json::Value& v) override { kept = v; }
    void handedOff() override { off = true; }
  } w;
  catalog::bad(w, 400, "x");
  EXPECT_EQ(json::marshal(w.kept), R"({"message":"x","success":false})");
  auto r = net::makeRequest("POST", "/api/x", "{}");
  catalog::toLegacy(*s.p, w, r, "{}");
  EXPECT_TRUE(w.off);
}

TEST(Answers, TransactionsAndNullable) {
  Svc s;
  std::string br = s.st.db.queryRow(bg(), "SELECT id FROM branches LIMIT 1")->values().at(0).asText();
  int n = catalog::inTx(*s.p, bg(), [&](sqlitedb::Tx& tx) {
    tx.exec(bg(), "UPDATE branches SET name = ? WHERE id = ?", "Первый", br);
    return 7;
  });
  EXPECT_EQ(n, 7);
  EXPECT_THROW(catalog::inTx(*s.p, bg(),
                             [&](sqlitedb::Tx& tx) {
                               tx.exec(bg(), "UPDATE branches SET name = ? WHERE id = ?", "Второй", br);
                               throw catalog::HttpError(400, "нет");
                             }),
               catalog::HttpError);
  auto row = catalog::one(bg(), s.st.db, "SELECT name FROM branches WHERE id = ?", br);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["name"].asString(), "Первый");
  EXPECT_TRUE(catalog::nullable("").isNull());
  EXPECT_EQ(catalog::nullable("0").textValue(), "0");
}
