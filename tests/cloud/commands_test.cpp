// Remote commands against the fake cloud: the at-most-once log, the local
// outcomes, the guard, the owner token, the reports, and the registry's
// body builders.
#include <condition_variable>

#include "cloud/commands.h"
#include "cloud/shop.h"
#include "mysqldb/ids.h"

namespace {

using cloudtest::Shop;

// The store's routes as the commands reach them: every call recorded, the
// answer scripted by path.
struct Door {
  // Records one request: method, target with query, body, Authorization header and idempotency
  // key.
  struct Call {
    std::string method, target, body, auth, idem;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, std::pair<int, std::string>> answers;  // target → (status, body)
  // When set, every handler blocks until release or for 5 s. This simulates a store action that
  // outlives the agent's own timeout.
  bool hang = false;
  std::condition_variable cv;
  bool release = false;

  // The door is swapped under the shop's mutex. The body is read before taking mu so a slow client
  // does not hold the lock.
  void install(Shop& s) {
    std::lock_guard l(s.mu);
    s.door = [this](net::ResponseWriter& w, net::Request& r) {
      std::string sent = r.readBody();
      std::unique_lock l(mu);
      calls.push_back({r.method, r.target, sent, r.headers.get("Authorization"), r.headers.get("X-Idempotency-Key")});
      if (hang) {
        ++active;
        // The wait releases mu, so other handlers can record calls. active counts the handlers
        // still blocked here.
        cv.wait_for(l, std::chrono::seconds(5), [&] { return release; });
        --active;
        cv.notify_all();
        return;
      }
      auto it = answers.find(r.target);
      // Unscripted targets get 200 with a success envelope whose data {"ok":1} reappears as the
      // report's result.
      auto [st, body] = it == answers.end() ? std::pair<int, std::string>{200, R"({"success":true,"data":{"ok":1}})"}
                                            : it->second;
      w.header().set("Content-Type", "application/json");
      w.writeHeader(st);
      w.write(body);
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return calls.size();
  }
  // Guarded by mu, like every other field the handler touches.
  int active = 0;
  // A handler still waiting (the agent gave up on it) ends before the door.
  ~Door() {
    // Releases any hung handler and waits up to 5 s for all of them to leave, so none touches mu
    // or cv after they are gone.
    std::unique_lock l(mu);
    release = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(5), [&] { return active == 0; });
  }
};

// Sets the access secret so the agent can mint bearer tokens, connects to the fake cloud, and
// routes self-calls to door2.
struct CmdShop : Shop {
  Door door2;
  CmdShop() {
    set("JWT_ACCESS_SECRET", "cmd-access-secret");
    connect(cloud.url());
    door2.install(*this);
  }
  // Clearing the server's record first means report(0) always refers to this pull's first report.
  json::Value pull(const std::string& list) {
    cloud.server().clear();
    cloud.commands(list);
    return agent->pullCommands(ctx, "");
  }
  json::Value report(size_t i = 0) {
    auto r = cloud.commandReports();
    // A missing report reads as null, so comparisons fail cleanly instead of going out of range.
    return i < r.size() ? r[i].second : json::Value();
  }
};

TEST(RemoteCommands, UnknownTypeIsRejectedAndFinal) {
  CmdShop s;
  // An unknown type counts toward the total but is not applied. It is logged as rejected, which is
  // final, and never reaches the store's routes.
  json::Value r = s.pull(R"([{"id":"c1","type":"foo"}])");
  EXPECT_EQ(r, json::parse(R"({"applied":0,"total":1})"));
  EXPECT_EQ(json::stringify(s.report()),
            R"({"status":"rejected","errorMessage":"Тип «foo» не поддерживается этой версией кассы","ambiguous":false})");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM remote_command_log WHERE command_id = 'c1' AND status = 'rejected'"), 1);
  EXPECT_EQ(s.door2.count(), 0u);
  EXPECT_EQ(s.cloud.commandReports()[0].first, "/api/sync/commands/c1/status");
}

TEST(RemoteCommands, AppliedOnceThenReplayed) {
  CmdShop s;
  const char* list = R"([{"id":"c2","type":"ofd.flush","payload":{}}])";
  // The command maps to a POST of the flush route.
  EXPECT_EQ(s.pull(list), json::parse(R"({"applied":1,"total":1})"));
  ASSERT_EQ(s.door2.count(), 1u);
  EXPECT_EQ(s.door2.calls[0].method, "POST");
  EXPECT_EQ(s.door2.calls[0].target, "/api/integrations/webkassa/flush");
  EXPECT_EQ(s.door2.calls[0].body, "{}");
  // The command id is sent as the idempotency key.
  EXPECT_EQ(s.door2.calls[0].idem, "c2");
  // The bearer token is a JWT, whose encoded header begins with "ey".
  EXPECT_EQ(s.door2.calls[0].auth.rfind("Bearer ey", 0), 0u);
  EXPECT_EQ(json::stringify(s.report()), R"({"status":"applied","resultCode":200,"result":{"ok":1}})");
  // The second delivery is answered from the log without calling the door again. The replayed
  // report gains an explicit null errorMessage.
  s.pull(list);
  EXPECT_EQ(s.door2.count(), 1u);
  EXPECT_EQ(json::stringify(s.report()),
            R"({"status":"applied","resultCode":200,"result":{"ok":1},"errorMessage":null})");
}

TEST(RemoteCommands, LocalOutcomes) {
  CmdShop s;
  // A 409 from the store counts as a retryable failure with a 300 s hint, and its log row is
  // removed.
  s.door2.answers["/api/integrations/webkassa/flush"] = {409, "{}"};
  s.pull(R"([{"id":"b1","type":"ofd.flush"}])");
  EXPECT_EQ(json::stringify(s.report()),
            R"({"status":"failed","errorMessage":"HTTP 409","ambiguous":false,"retryAfterSec":300})");
  // Not final: the row is gone and the next delivery calls again.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM remote_command_log"), 0);
  // A 422 is a final rejection that carries the store's own message and code.
  s.door2.answers["/api/integrations/webkassa/flush"] = {422, R"({"message":"нельзя"})"};
  s.pull(R"([{"id":"b1","type":"ofd.flush"}])");
  EXPECT_EQ(json::stringify(s.report()),
            R"({"status":"rejected","errorMessage":"нельзя","ambiguous":false,"resultCode":422})");
  EXPECT_EQ(s.door2.count(), 2u);
}

TEST(RemoteCommands, TimeOutIsAmbiguousThenInterrupted) {
  CmdShop s;
  // The hung door outlasts the 150 ms limit. The failure is ambiguous and the row stays 'started'.
  s.agent->selfCallTimeout = std::chrono::milliseconds(150);
  s.door2.hang = true;
  s.pull(R"([{"id":"t1","type":"ofd.flush"}])");
  EXPECT_EQ(json::stringify(s.report()),
            R"({"status":"failed","errorMessage":"timeout of 150ms exceeded","ambiguous":true})");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM remote_command_log WHERE status = 'started'"), 1);
  // Finding a 'started' row, the agent rejects the command as interrupted instead of calling the
  // door a second time.
  s.pull(R"([{"id":"t1","type":"ofd.flush"}])");
  EXPECT_EQ(s.report()["status"], json::Value("rejected"));
  EXPECT_EQ(s.report()["errorMessage"],
            json::Value("Предыдущая попытка прервалась на кассе — проверьте, применилось ли действие, и при "
                        "необходимости повторите"));
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM remote_command_log WHERE status = 'rejected'"), 1);
  EXPECT_EQ(s.door2.count(), 1u);
}

TEST(RemoteCommands, PreChecksAndGuard) {
  CmdShop s;
  std::string pid = mysqldb::NewID();
  s.st.db.exec(s.ctx,
               "INSERT INTO products (id, branch_id, name, price_out, is_active, updated_at) VALUES (?, ?, 'Молоко 1л', 500, 1, "
               "UTC_TIMESTAMP(3))",
               pid, s.st.branch);
  // The base name differs from the stored one while the base price matches. So only "name" is
  // reported in the conflict, and nothing is sent.
  s.pull(R"([{"id":"p1","type":"product.update","payload":{"productId":")" + pid +
         R"(","patch":{"name":"Кефир","priceOut":600}},"baseVersion":{"fields":{"name":"Молоко","priceOut":500}}}])");
  EXPECT_EQ(json::stringify(s.report()),
            R"({"status":"conflict","errorMessage":"В магазине изменили: name","conflictInfo":{"fields":["name"],)"
            R"("base":{"name":"Молоко"},"current":{"name":"Молоко 1л"}}})");
  EXPECT_EQ(s.door2.count(), 0u);

  // The cloud.* key is dropped from the settings body and the ordinary key is kept.
  s.pull(R"([{"id":"s1","type":"settings.update","payload":{"values":{"cloud.api_url":"http://evil","store.name":"Ромашка"}}}])");
  ASSERT_EQ(s.door2.count(), 1u);
  EXPECT_EQ(s.door2.calls[0].target, "/api/settings");
  EXPECT_EQ(s.door2.calls[0].body.find("cloud."), std::string::npos) << s.door2.calls[0].body;
  EXPECT_NE(s.door2.calls[0].body.find("Ромашка"), std::string::npos);

  // An unknown supply is rejected before any call, with conflictInfo null.
  s.pull(R"([{"id":"s2","type":"supply.approve","payload":{"supplyId":"nope"}}])");
  EXPECT_EQ(json::stringify(s.report()), R"({"status":"rejected","errorMessage":"Поставка не найдена","conflictInfo":null})");
}

TEST(RemoteCommands, LimitsOwnerAndEncodedIds) {
  CmdShop s;
  std::string list = "[";
  // Of 25 commands only 20 are handled in one pull, and the total reports 20.
  for (int i = 0; i < 25; i++) list += std::string(i ? "," : "") + R"({"id":"n)" + std::to_string(i) + R"(","type":"ofd.flush"})";
  list += "]";
  EXPECT_EQ(s.pull(list), json::parse(R"({"applied":20,"total":20})"));
  EXPECT_EQ(s.cloud.commandReports().size(), 20u);

  // The id is percent-encoded in the report path: "/" becomes %2F and " " becomes %20.
  s.pull(R"([{"id":"a/b c","type":"foo"}])");
  EXPECT_EQ(s.cloud.commandReports()[0].first, "/api/sync/commands/a%2Fb%20c/status");

  // With no active owner, no token can be made. The command fails without a log row, so a later
  // delivery can try again.
  s.st.db.exec(s.ctx, "UPDATE users SET is_active = 0 WHERE role = 'owner'");
  s.pull(R"([{"id":"o1","type":"ofd.flush"}])");
  EXPECT_EQ(s.report()["errorMessage"], json::Value("в магазине нет активного владельца"));
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM remote_command_log WHERE command_id = 'o1'"), 0);
}

TEST(RemoteCommands, BodyBuilders) {
  // Ordered objects keep the payload's key order, so built bodies can be compared as text.
  json::ParseOptions po;
  po.objects = json::Objects::Ordered;
  struct Case {
    const char* type;
    const char* command;
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"supply.reject", R"({"payload":{"supplyId":"S1","reason":""}})", "POST", "/api/supplies/S1/reject",
       R"({"reason":"Отклонено владельцем"})"},
      {"product_field.remove", R"({"payload":{"id":"f1","wipe":true}})", "DELETE",
       "/api/product-attributes/f1?wipe=true", "{}"},
      {"product_field.remove", R"({"payload":{"id":"f1","wipe":false}})", "DELETE", "/api/product-attributes/f1", "{}"},
      {"label.print", R"({"payload":{"mode":"barcodes"}})", "POST", "/api/print/barcodes", "{}"},
      {"label.print", R"({"payload":{"body":{"ids":[1]}}})", "POST", "/api/print/labels", R"({"ids":[1]})"},
      {"product.deactivate", R"({"payload":{"productId":"p"}})", "DELETE", "/api/products/p", ""},
      {"user.deactivate", R"({"payload":{}})", "DELETE", "/api/users/", ""},
      {"product_type.remove", R"({"payload":{"key":"t"}})", "DELETE", "/api/products/types/t", "{}"},
      {"daily_close.apply", R"({"payload":{"values":{"cash":5,"source":"x"}}})", "POST", "/api/reports/daily-close",
       R"({"cash":5,"source":"cabinet","acceptedByName":"Владелец"})"},
      {"layaway.pay", R"({"actorLabel":"Аня","payload":{"amount":100,"methodCode":"cash","note":"n"}})", "POST",
       "/api/sales//layaway/pay", R"({"amount":100,"methodCode":"cash","source":"cabinet","acceptedByName":"Аня"})"},
      {"dict.add_value", R"({"payload":{"key":"a b/c","value":"v"}})", "POST", "/api/products/dictionaries/a%20b%2Fc",
       R"({"value":"v"})"},
      {"product_type.update", R"({"payload":{"key":"t"}})", "PUT", "/api/products/types/t", ""},
  };
  // The table shows these rules. An empty reason gets the owner default, and wipe=true adds a
  // query. A print mode picks the path, and otherwise the body is forwarded. Daily close and
  // layaway force source "cabinet" and add the actor label, or "Владелец" without one. Missing ids
  // leave empty path segments, and an empty body text means no body is sent.
  for (const auto& c : cases) {
    const cloud::RemoteCmd* row = cloud::findCommand(c.type);
    ASSERT_NE(row, nullptr) << c.type;
    json::Value cmd = json::parse(c.command, po);
    EXPECT_EQ(row->method, c.method) << c.type;
    EXPECT_EQ(row->path(cmd["payload"]), c.path) << c.type;
    EXPECT_EQ(cloud::bodyText(row->body(cmd["payload"], cmd)), c.body) << c.type << " " << c.command;
  }
  // The registry holds 39 command types.
  EXPECT_EQ(cloud::commandTypeNames().size(), 39u);
  json::Value n = json::Value(1500);
  json::Value t = json::Value("1500");
  json::Value t2 = json::Value("1500.00");
  // The number 1500 and the string "1500" print alike, but "1500.00" does not. A null pointer
  // prints as "undefined".
  EXPECT_EQ(cloud::jsStringPresent(&n), cloud::jsStringPresent(&t));
  EXPECT_NE(cloud::jsStringPresent(&n), cloud::jsStringPresent(&t2));
  EXPECT_EQ(cloud::jsStringPresent(nullptr), "undefined");
}

TEST(RemoteCommands, BusyWhileASaleIsOpen) {
  CmdShop s;
  // An open sale five minutes old makes the restart wait, with the open-receipt count in the text,
  // and the door is never called.
  s.st.db.exec(s.ctx, "INSERT INTO shifts (id, branch_id, user_id) VALUES ('sh1', ?, ?)", s.st.branch, s.st.owner.id);
  s.st.db.exec(s.ctx,
               "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, created_at) VALUES (?, ?, "
               "'sh1', ?, 'M1-1', 'open', ?)",
               mysqldb::NewID(), s.st.branch, s.st.owner.id, cloudtest::t0() - std::chrono::minutes(5));
  s.pull(R"([{"id":"r1","type":"service.restart"}])");
  EXPECT_EQ(s.report()["errorMessage"],
            json::Value("Перезапуск отложен: за кассой обслуживают покупателя (открытых чеков: 1) — повторим через "
                        "несколько минут"));
  EXPECT_EQ(s.door2.count(), 0u);
}

}  // namespace
