// The fiscal operator state on a real store: clients built from the
// branch's settings with the environment and the cloud's program key as
// fallbacks, rebuilt only when their own settings change; "ofd.info"; and
// the shared print-form cache in front of the active client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <map>

#include "catalog/admin/secrets.h"
#include "catalog/core/settings.h"
#include "catalog/ofd/ofdhelpers.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog/ofd/printform.h"
#include "catalog_core/helpers.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_server.h"
#include "fakes/fake_webkassa.h"

namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using cctest::bg;

// The sealing key put into the fake environment as ENCRYPTION_KEY. encryptSecret and the
// sealed-setting readers depend on it, as ProgramKeyNeedsASealingKey shows by clearing it.
const char* const kKey = "fiscal-test-encryption-key-0123456789abcdef";

// A store whose service reads its environment from a map.
struct Shop {
  // Resets the process-wide operator state and print-form cache first, so clients or forms built
  // by an earlier test are never reused. It also clears ZENK_LITE from the real environment.
  Shop() {
    unsetenv("ZENK_LITE");
    catalog::resetOfdState();
    catalog::resetPrintFormCache();
    env["ENCRYPTION_KEY"] = kKey;
    // Environment lookups read the map under the mutex, so setEnv and the clients' reads do not
    // race. A name not in the map reads as an empty string.
    st.svc->NodeEnv = [this](const std::string& k) {
      std::lock_guard l(mu);
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    branch = st.branch();
  }
  // Undoes what the constructor and FormShop install, the print-form clock included, so the next
  // test starts from the defaults.
  ~Shop() {
    catalog::resetOfdState();
    catalog::resetPrintFormCache();
    catalog::setPrintFormClock(nullptr);
  }
  catalog::Products& p() { return *st.svc; }
  void set(const std::string& key, const json::Value& v) { catalog::saveSettingValue(p(), bg(), branch, key, v); }
  // Returns the stored JSON text of a setting, quotes included, or an empty string when absent.
  // Tests use it to check whether a value was written sealed.
  std::string raw(const std::string& key) { return catalog::settingRaw(p(), bg(), branch, key).value_or(""); }
  void setEnv(const std::string& k, const std::string& v) {
    std::lock_guard l(mu);
    env[k] = v;
  }
  // Connects the branch to the cloud: its address and its sealed store key.
  void cloudAt(const std::string& url, bool sealed = true) {
    set("cloud.api_url", url);
    set("cloud.store_key", sealed ? catalog::encryptSecret(p(), "store-key-1") : std::string("store-key-1"));
  }
  // Points Webkassa at the fake, the password stored sealed.
  void webkassaAt(const fakes::FakeWebkassa& f) {
    set("webkassa.url", f.url());
    set("webkassa.login", f.login);
    set("webkassa.password", catalog::encryptSecret(p(), f.password));
    set("webkassa.cashbox", f.cashbox);
    set("webkassa.api_key", catalog::encryptSecret(p(), "wk-partner-key"));
  }

  cctest::Store st;
  std::mutex mu;
  std::map<std::string, std::string> env;
  std::string branch;
};

// A one-item cash sale of 100 paid in full under the given external number.
catalog::FiscalDoc doc(const std::string& external) {
  catalog::FiscalDoc d;
  d.External = external;
  catalog::FiscalItem it;
  it.Name = "Товар";
  it.Qty = 1;
  it.Price = 100;
  d.Items.push_back(it);
  d.Payments.push_back({"cash", 100});
  return d;
}

// With no settings and no environment, both clients are mocks and the provider defaults to
// webkassa, so the active client is the Webkassa one. The first provider read also builds both
// clients, which is why both applied-config lines appear in the log captured around it.
TEST(OfdState, NothingConfiguredIsMockWebkassa) {
  Shop s;
  testing::internal::CaptureStderr();
  EXPECT_EQ(catalog::ofdProv(s.p(), bg()), "webkassa");
  const std::string log = testing::internal::GetCapturedStderr();
  auto c = catalog::ofdClients(s.p(), bg());
  EXPECT_TRUE(c.wk->mock);
  EXPECT_TRUE(c.rk->mock);
  EXPECT_EQ(catalog::ofdActive(s.p(), bg()).get(), c.wk.get());
  EXPECT_NE(log.find("[WEBKASSA] конфиг применён (источник: .env, mock=true)"), std::string::npos) << log;
  EXPECT_NE(log.find("[REKASSA] конфиг применён (провайдер ОФД: webkassa, mock=true)"), std::string::npos) << log;
}

TEST(OfdState, ProviderValues) {
  struct Case {
    json::Value stored;
    std::string provider, logged;
  };
  // Only the lowercase strings none and rekassa are taken as given. A capitalised name, a number
  // or an object falls back to webkassa, while the log still shows the stored value as text: 5 as
  // 5 and the object as [object Object].
  for (const Case& c : std::vector<Case>{{"Rekassa", "webkassa", "Rekassa"},
                                         {5.0, "webkassa", "5"},
                                         {json::Map{{"a", 1}}, "webkassa", "[object Object]"},
                                         {"none", "none", "none"},
                                         {"rekassa", "rekassa", "rekassa"}}) {
    Shop s;
    s.set("ofd.provider", c.stored);
    testing::internal::CaptureStderr();
    EXPECT_EQ(catalog::ofdProv(s.p(), bg()), c.provider) << json::marshal(c.stored);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("(провайдер ОФД: " + c.logged + ", mock=true)"), std::string::npos) << log;
    auto cl = catalog::ofdClients(s.p(), bg());
    EXPECT_EQ(catalog::ofdActive(s.p(), bg()).get(),
              c.provider == "rekassa" ? static_cast<catalog::OfdAdapter*>(cl.rk.get()) : cl.wk.get());
  }
}

TEST(OfdState, RebuildsOnlyTheClientWhoseSettingsChanged) {
  Shop s;
  s.set("webkassa.login", "a");
  // ofdEnsure builds the clients and ofdClients hands out the same shared pointers, so comparing
  // pointers tells whether a client was rebuilt.
  catalog::ofdEnsure(s.p(), bg());
  auto first = catalog::ofdClients(s.p(), bg());
  EXPECT_EQ(first.wk->login, "a");
  s.set("webkassa.login", "b");
  catalog::ofdEnsure(s.p(), bg());
  auto second = catalog::ofdClients(s.p(), bg());
  EXPECT_NE(second.wk, first.wk);
  EXPECT_EQ(second.wk->login, "b");
  // Only a Webkassa setting changed, so the reKassa client is still the same object.
  EXPECT_EQ(second.rk, first.rk);
  // The provider belongs to reKassa's keys.
  s.set("ofd.provider", "none");
  catalog::ofdEnsure(s.p(), bg());
  auto third = catalog::ofdClients(s.p(), bg());
  EXPECT_EQ(third.wk, second.wk);
  EXPECT_NE(third.rk, second.rk);
  EXPECT_EQ(third.provider, "none");
  // The same value again rebuilds nothing...
  s.set("webkassa.login", "b");
  catalog::ofdEnsure(s.p(), bg());
  EXPECT_EQ(catalog::ofdClients(s.p(), bg()).wk, third.wk);
  // ...unless the change arrives as applied with the Webkassa flag.
  catalog::ofdApplied(s.p(), bg(), s.branch, true, false);
  auto fourth = catalog::ofdClients(s.p(), bg());
  EXPECT_NE(fourth.wk, third.wk);
  EXPECT_EQ(fourth.rk, third.rk);
}

// Each Webkassa field comes from the branch settings when present and openable, else from the
// WEBKASSA_ environment variables. Here the cashbox comes from settings, while login, password and
// key come from the environment.
TEST(OfdState, SettingsFirstThenTheEnvironment) {
  Shop s;
  s.setEnv("WEBKASSA_LOGIN", "env-login");
  s.setEnv("WEBKASSA_PASSWORD", "env-password");
  s.setEnv("WEBKASSA_CASHBOX_UNIQUE_NUMBER", "ENV-CB");
  s.setEnv("WEBKASSA_API_KEY", "env-key");
  s.set("webkassa.cashbox", "SET-CB");
  // A sealed value that no longer opens reads as missing.
  s.set("webkassa.password", "enc:v1:AAAA:BBBB:CCCC");
  testing::internal::CaptureStderr();
  catalog::ofdEnsure(s.p(), bg());
  const std::string log = testing::internal::GetCapturedStderr();
  auto c = catalog::ofdClients(s.p(), bg());
  EXPECT_EQ(c.wk->login, "env-login");
  EXPECT_EQ(c.wk->password, "env-password");
  EXPECT_EQ(c.wk->cashbox, "SET-CB");
  EXPECT_EQ(c.wk->apiKey, "env-key");
  // With a password present the client is real, not a mock, and the log names .env as the source.
  EXPECT_FALSE(c.wk->mock);
  EXPECT_NE(log.find("[WEBKASSA] конфиг применён (источник: .env, mock=false)"), std::string::npos) << log;
}

TEST(OfdState, WebkassaBuiltFromTheStoreSpeaksToTheOperator) {
  Shop s;
  fakes::FakeWebkassa fake;
  s.webkassaAt(fake);
  // The stored password is a JSON string beginning enc:v1:, that is sealed, yet the client built
  // from it signs in, so the settings reader opens it.
  EXPECT_EQ(s.raw("webkassa.password").rfind("\"enc:v1:", 0), 0u);
  testing::internal::CaptureStderr();
  auto a = catalog::ofdActive(s.p(), bg());
  json::Map r = a->fiscalizeSale(bg(), doc("S-1"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r["success"], json::Value(true)) << json::marshal(r);
  EXPECT_NE(log.find("[WEBKASSA] конфиг применён (источник: настройки, mock=false)"), std::string::npos) << log;
  // The partner key reaches the operator unsealed in the X-Api-Key header. Meanwhile neither it,
  // the password nor any issued token appears in the log.
  EXPECT_EQ(fake.srv.requests("POST /api/v4/check").at(0).headers.get("X-Api-Key"), "wk-partner-key");
  for (const std::string secret : {fake.password, std::string("wk-partner-key"), std::string("wk-token")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << ": " << log;
}

TEST(OfdState, ProgramKeyFromTheCloud) {
  Shop s;
  fakes::FakeCloud cloud;
  // The fake cloud answers platform-config with program keys for both operators and a reKassa
  // address.
  cloud.ok("GET /api/agent/platform-config",
           R"({"webkassaApiKey":"cloud-wk-key","rekassaApiKey":"cloud-rk-key","rekassaUrl":"https://rk.example.invalid/partner"})");
  s.cloudAt(cloud.url());
  s.set("rekassa.number", "RK-1");
  testing::internal::CaptureStderr();
  catalog::ofdEnsure(s.p(), bg());
  std::string log = testing::internal::GetCapturedStderr();
  auto reqs = cloud.requests("GET /api/agent/platform-config");
  ASSERT_EQ(reqs.size(), 2u);  // Webkassa asks even without login; reKassa because its number is set
  // The store key, stored sealed by cloudAt, goes out opened in X-Store-Key.
  EXPECT_EQ(reqs[0].headers.get("X-Store-Key"), "store-key-1");
  auto c = catalog::ofdClients(s.p(), bg());
  EXPECT_EQ(c.wk->apiKey, "cloud-wk-key");
  EXPECT_EQ(c.rk->apiKey, "cloud-rk-key");
  EXPECT_EQ(c.rk->url, "https://rk.example.invalid/partner");
  EXPECT_NE(log.find("[WEBKASSA] ключ программы получен из облака"), std::string::npos) << log;
  EXPECT_NE(log.find("[REKASSA] ключ программы получен из облака"), std::string::npos) << log;
  EXPECT_EQ(log.find("cloud-wk-key"), std::string::npos) << log;
  // Stored sealed; the next ensure rebuilds from the stored key without the cloud.
  const std::string stored = s.raw("webkassa.api_key");
  EXPECT_EQ(stored.rfind("\"enc:v1:", 0), 0u) << stored;
  EXPECT_EQ(s.raw("rekassa.url"), R"("https://rk.example.invalid/partner")");
  catalog::ofdEnsure(s.p(), bg());
  auto again = catalog::ofdClients(s.p(), bg());
  // Writing the fetched key changed the Webkassa settings, which is why this ensure builds a new
  // Webkassa object rather than keeping the cached one.
  EXPECT_NE(again.wk, c.wk);
  EXPECT_EQ(again.wk->apiKey, "cloud-wk-key");
  EXPECT_EQ(cloud.requests("GET /api/agent/platform-config").size(), 2u);
}

TEST(OfdState, ProgramKeyNeedsASealingKeyAndSurvivesErrorStatuses) {
  Shop s;
  fakes::FakeCloud cloud;
  // The cloud answers with status 500, but its body still holds a Webkassa key.
  cloud.ok("GET /api/agent/platform-config", R"({"webkassaApiKey":"cloud-wk-key"})", "сбой", 500);
  s.cloudAt(cloud.url(), false);  // a store key kept in the clear is used as it is
  // With an empty ENCRYPTION_KEY the key is fetched once but neither used nor stored, so the
  // client's apiKey stays empty.
  s.setEnv("ENCRYPTION_KEY", "");
  catalog::ofdEnsure(s.p(), bg());
  ASSERT_EQ(cloud.requests("GET /api/agent/platform-config").size(), 1u);
  EXPECT_EQ(catalog::ofdClients(s.p(), bg()).wk->apiKey, "");
  EXPECT_EQ(s.raw("webkassa.api_key").find("enc:v1:"), std::string::npos);  // not stored
  // With a key: an error status whose body carries the key still yields it.
  s.setEnv("ENCRYPTION_KEY", kKey);
  // Restoring the sealing key alone does nothing until a rebuild; forcing the Webkassa rebuild
  // makes the client ask the cloud again.
  catalog::ofdApplied(s.p(), bg(), s.branch, true, false);
  EXPECT_EQ(catalog::ofdClients(s.p(), bg()).wk->apiKey, "cloud-wk-key");
  // A branch not connected to the cloud asks nothing.
  s.set("cloud.api_url", "");
  const size_t asked = cloud.requests("GET /api/agent/platform-config").size();
  // platformKey returns the key and the operator address as a pair.
  auto [key, url] = catalog::platformKey(s.p(), bg(), s.branch, "webkassa", "webkassaApiKey", "");
  EXPECT_EQ(key, "");
  EXPECT_EQ(cloud.requests("GET /api/agent/platform-config").size(), asked);
}

TEST(OfdState, OperatorRecordOfTheReceipt) {
  Shop s;
  testing::internal::CaptureStderr();
  catalog::saveFdoNow(s.p(), bg(), s.branch, json::Map{{"nameRu", "ТОО ОФД"}, {"url", "https://ofd.kz/path/x"}});
  EXPECT_EQ(s.raw("ofd.info"), R"({"name":"ТОО ОФД","site":"ofd.kz"})");
  // The same content in another spacing is not rewritten.
  catalog::upsertSettingJSON(s.p(), bg(), s.branch, "ofd.info", R"({ "site": "ofd.kz", "name": "ТОО ОФД" })");
  catalog::saveFdoNow(s.p(), bg(), s.branch, json::Map{{"nameRu", "ТОО ОФД"}, {"url", "http://ofd.kz"}});
  EXPECT_EQ(s.raw("ofd.info"), R"({ "site": "ofd.kz", "name": "ТОО ОФД" })");
  // No name: nothing saved.
  catalog::saveFdoNow(s.p(), bg(), s.branch, json::Map{{"url", "http://other"}});
  EXPECT_EQ(s.raw("ofd.info"), R"({ "site": "ofd.kz", "name": "ТОО ОФД" })");
  const std::string log = testing::internal::GetCapturedStderr();
  // Counts the operator log lines. Only the first save logs, because the later two change nothing.
  size_t lines = 0;
  for (size_t at = log.find("[REKASSA] оператор ФД для чека: ТОО ОФД (ofd.kz)"); at != std::string::npos;
       at = log.find("[REKASSA] оператор ФД для чека", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST(OfdState, SettingReaders) {
  Shop s;
  json::Map m{{"a", 0.0}, {"b", true}, {"c", 12.5}, {"d", json::Map{}}, {"e", ""},
              {"f", catalog::encryptSecret(s.p(), "secret")}};
  // strSetting gives the number 0 as an empty string, other numbers in shortest form (12.5),
  // booleans as words and an object as [object Object]. A missing key also gives an empty string.
  EXPECT_EQ(catalog::strSetting(m, "a"), "");
  EXPECT_EQ(catalog::strSetting(m, "b"), "true");
  EXPECT_EQ(catalog::strSetting(m, "c"), "12.5");
  EXPECT_EQ(catalog::strSetting(m, "d"), "[object Object]");
  EXPECT_EQ(catalog::strSetting(m, "missing"), "");
  // secretSetting opens a sealed value, and an empty stored string stays empty.
  EXPECT_EQ(catalog::secretSetting(s.p(), m, "f"), "secret");
  EXPECT_EQ(catalog::secretSetting(s.p(), m, "e"), "");
  s.set("x", nullptr);
  // With the last flag true, a stored null counts as missing and gives the fallback 7; with false
  // the null itself comes back. A key never saved gives the fallback either way.
  EXPECT_EQ(catalog::ofdSettingOr(s.p(), bg(), s.branch, "x", 7.0, true), json::Value(7.0));
  EXPECT_TRUE(catalog::ofdSettingOr(s.p(), bg(), s.branch, "x", 7.0, false).isNull());
  EXPECT_EQ(catalog::ofdSettingOr(s.p(), bg(), s.branch, "none", 7.0, false), json::Value(7.0));
  // Helpers of the fiscal bridge handlers.
  EXPECT_EQ(catalog::jsTemplate(json::Map{{"x", nullptr}}, "x"), "null");
  EXPECT_EQ(catalog::jsTemplate(json::Map{{"x", json::Array{1.0, 2.0}}}, "x"), "1,2");
  EXPECT_EQ(catalog::jsTemplate(json::Array{}, "x"), "undefined");
  // fail500 keeps a BridgeError's own status and turns any other exception into 500.
  EXPECT_EQ(catalog::fail500(legacy::BridgeError(404, "n")).Status, 404);
  EXPECT_EQ(catalog::fail500(std::runtime_error("db")).Status, 500);
  // strArgOf yields a value only when the argument is a string; the number 5 gives nothing.
  EXPECT_FALSE(catalog::strArgOf(json::Map{{"a", 5.0}}, "a"));
  EXPECT_EQ(catalog::strArgOf(json::Map{{"a", "t"}}, "a").value_or(""), "t");
  // An error report nobody takes is logged with its code; the caller goes on.
  testing::internal::CaptureStderr();
  catalog::errorReport(s.p(), bg(), json::Map{{"code", "ofd.sweep"}, {"message", "m"}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ОШИБКИ] ofd.sweep: "), std::string::npos) << log;
}

// A branch pointed at a fake Webkassa, with the print-form cache reading the test's own clock so
// expiry can be stepped without waiting.
struct FormShop : Shop {
  FormShop() {
    webkassaAt(fake);
    catalog::setPrintFormClock([this] { return now; });
  }
  fakes::FakeWebkassa fake;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // Print-form requests the fake has received; the tests below use it to tell a cache hit from a
  // fetch.
  size_t asked() const { return fake.count("/api/v4/Ticket/PrintFormat"); }
};

TEST(PrintForm, ConcurrentCallersShareOneRequest) {
  FormShop s;
  ASSERT_EQ(catalog::ofdActive(s.p(), bg())->fiscalizeSale(bg(), doc("sale-1"))["success"], json::Value(true));
  // The operator is slow for the first request.
  Reply slow = Reply::json(200, R"({"Data":{"Lines":[{"Value":"Чек №1234567890"},{"Value":"ИТОГО: 100"}]},"Errors":[]})");
  slow.delay = 400ms;
  s.fake.failNext("/api/v4/Ticket/PrintFormat", slow);
  auto a = std::async(std::launch::async, [&] { return catalog::printFormatShared(s.p(), bg(), "sale-1"); });
  std::this_thread::sleep_for(100ms);
  auto b = std::async(std::launch::async, [&] { return catalog::printFormatShared(s.p(), bg(), "sale-1"); });
  json::Map ra = a.get(), rb = b.get();
  // One request served both callers, and both get the same result.
  EXPECT_EQ(s.asked(), 1u);
  EXPECT_EQ(ra["success"], json::Value(true));
  EXPECT_EQ(json::marshal(ra), json::marshal(rb));
  // From memory until 300 s after the fetch began, then fetched again.
  s.now += 300s;
  catalog::printFormatShared(s.p(), bg(), "sale-1");
  EXPECT_EQ(s.asked(), 1u);
  s.now += 1ms;
  EXPECT_EQ(catalog::printFormatShared(s.p(), bg(), "sale-1")["success"], json::Value(true));
  EXPECT_EQ(s.asked(), 2u);
}

TEST(PrintForm, FailuresAreNotKeptAndTheFiftyFirstPushesOutTheOldest) {
  FormShop s;
  // A failed read is not cached, so asking twice for an unknown number sends two requests.
  json::Map r = catalog::printFormatShared(s.p(), bg(), "unknown");
  EXPECT_EQ(r["success"], json::Value(false));
  catalog::printFormatShared(s.p(), bg(), "unknown");
  EXPECT_EQ(s.asked(), 2u);
  // Fifty kept forms (the fake answers every external number it holds).
  for (int i = 0; i < 51; ++i) {
    const std::string id = "sale-" + std::to_string(i);
    ASSERT_EQ(catalog::ofdActive(s.p(), bg())->fiscalizeSale(bg(), doc(id))["success"], json::Value(true));
  }
  for (int i = 0; i < 51; ++i)
    EXPECT_EQ(catalog::printFormatShared(s.p(), bg(), "sale-" + std::to_string(i))["success"], json::Value(true));
  // The two failures plus 51 distinct fetches make 53 requests. sale-50, the newest, is still
  // held, while sale-0, the oldest, was pushed out when the 51st was stored.
  EXPECT_EQ(s.asked(), 53u);
  catalog::printFormatShared(s.p(), bg(), "sale-50");
  EXPECT_EQ(s.asked(), 53u);
  catalog::printFormatShared(s.p(), bg(), "sale-0");  // pushed out by the 51st
  EXPECT_EQ(s.asked(), 54u);
}

TEST(PrintForm, MockFormsStayAndReKassaNeverCaches) {
  Shop s;
  // A mock Webkassa returns a fixed mock form with null text without any request.
  json::Map r = catalog::printFormatShared(s.p(), bg(), "m-1");
  EXPECT_EQ(json::marshal(r), R"({"mock":true,"success":true,"text":null})");
  s.set("ofd.provider", "rekassa");
  catalog::ofdEnsure(s.p(), bg());
  // With reKassa active, the shared read reports unsupported instead of fetching.
  r = catalog::printFormatShared(s.p(), bg(), "m-2");
  EXPECT_EQ(r["unsupported"], json::Value(true));
}

}  // namespace
