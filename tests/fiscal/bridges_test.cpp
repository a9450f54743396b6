// The fiscal bridge operations as other features call them in process.
#include <gtest/gtest.h>

#include <thread>

#include "catalog/admin/secrets.h"
#include "catalog/fiscal/fiscalsecrets.h"
#include "fakes/fake_cloud.h"
#include "fiscal/store.h"

namespace {

using fiscaltest::Store;
using saletest::bg;

// One expected refusal: the bridge operation, the body sent, and the exact status and message it
// must throw.
struct Refusal {
  std::string op;
  json::Value body;
  int status;
  std::string message;
};

TEST(FiscalBridges, RefusalTable) {
  Store s;
  const std::string b = s.branch();
  const json::Value term = json::Map{{"id", "t1"}, {"ip", "127.0.0.1"}};
  // Each row leaves out or malforms one required field; a numeric saleId (5.0) counts as missing
  // and gives 400, while a well-formed unknown id gives 404.
  for (const Refusal& c : std::vector<Refusal>{
           {"fiscalize", json::Map{{"saleId", 5.0}, {"branchId", b}}, 400, "Нет чека"},
           {"fiscalize", json::Map{{"saleId", "cnosuchsale"}, {"branchId", b}}, 404, "Чек не найден"},
           {"fiscalize-return", json::Map{{"returnId", "x"}}, 400, "Нет возврата"},
           {"fiscalize-return", json::Map{{"returnId", "cnoret"}, {"branchId", b}}, 404, "Возврат не найден"},
           {"ofd-process-queue", json::Map{}, 400, "Нет филиала"},
           {"settings-applied", json::Map{{"branchId", b}, {"keys", json::Map{}}}, 400, "Нет филиала или ключей"},
           {"money-operation", json::Map{{"branchId", b}, {"type", "IN"}}, 400, "Нет операции"},
           {"ofd-call", json::Map{{"op", "refund"}}, 400, "Нет операции"},
           {"ofd-shift", json::Map{{"step", "CLOSE-SHIFT"}}, 400, "Нет шага"},
           {"print-form", json::Map{{"saleId", "x"}}, 400, "Нет чека"},
           {"terminal-token", json::Map{{"action", "get"}}, 400, "Нет филиала"},
           {"terminal-token", json::Map{{"branchId", b}, {"action", "peek"}}, 400, "Нет действия"},
           {"terminal-info", json::Map{{"branchId", b}}, 400, "Нет терминала"},
           {"terminal-charge", json::Map{{"term", term}}, 400, "Нет филиала"},
           {"terminal-pending", json::Map{{"branchId", b}, {"action", "peek"}}, 400, "Нет действия"},
           {"terminal-refunds", json::Map{{"branchId", b}, {"saleId", "x"}}, 400, "Нет плана"},
       }) {
    // Every row must throw legacy::BridgeError; an operation that answers normally fails the row,
    // and the status and text are checked per operation.
    try {
      s.bridge(c.op, c.body);
      ADD_FAILURE() << c.op << " answered";
    } catch (const legacy::BridgeError& e) {
      EXPECT_EQ(e.Status, c.status) << c.op;
      EXPECT_EQ(std::string(e.what()), c.message) << c.op;
    }
  }
}

TEST(FiscalBridges, AnswersOfTheOperations) {
  Store s;
  EXPECT_EQ(json::marshal(s.bridge("ofd-provider", json::Map{})), R"({"provider":"webkassa"})");
  EXPECT_EQ(json::marshal(s.bridge("ofd-shift", json::Map{{"step", "open-shift"}})), R"({"opened":true})");
  json::Value call = s.bridge("ofd-call", json::Map{{"op", "print-format"}, {"saleId", "cnone"}});
  // print-format for an unknown sale does not throw: the error comes back inside the answer under
  // "thrown", with status 500 and the message, next to the provider name.
  EXPECT_EQ(json::marshal(call["thrown"]), R"j({"message":"Cannot read properties of null (reading 'id')","status":500})j");
  EXPECT_EQ(call["provider"].asString(), "webkassa");
  EXPECT_EQ(json::marshal(s.bridge("ofd-process-queue", json::Map{{"branchId", s.branch()}})), R"({"queued":true})");
  // Writing the setting alone does not change the provider; the switch to none is seen only after
  // settings-applied names ofd.provider.
  s.shop->setting("ofd.provider", R"("none")");
  EXPECT_EQ(json::marshal(s.bridge("settings-applied", json::Map{{"branchId", s.branch()}, {"keys", json::Array{"webkassa.url"}}})),
            R"({"applied":true})");
  s.bridge("settings-applied", json::Map{{"branchId", s.branch()}, {"keys", json::Array{"ofd.provider"}}});
  EXPECT_EQ(json::marshal(s.bridge("ofd-provider", json::Map{})), R"({"provider":"none"})");
  call = s.bridge("ofd-call", json::Map{{"op", "close-shift"}});
  EXPECT_EQ(call["provider"].asString(), "none");
  EXPECT_TRUE(call["r"].isNull());
  // With no provider, the answer still carries the key "r", set to null rather than left out.
  EXPECT_TRUE(call.get("r") != nullptr);
  // Closing a shift with fiscalisation off reports disabled, not success.
  EXPECT_EQ(json::marshal(s.bridge("ofd-shift", json::Map{{"step", "close-shift"}})), R"({"disabled":true,"success":false})");
  // The X report step answers with a null shift number when no provider is set.
  EXPECT_EQ(json::marshal(s.bridge("ofd-shift", json::Map{{"step", "x-report"}})), R"({"shiftNumber":null})");
}

TEST(FiscalBridges, TerminalTokens) {
  Store s;
  // The key must be set before the first get, because that call seals the stored value with
  // encryption.
  setenv("ENCRYPTION_KEY", "fiscal-test-encryption-key-0123456789abcdef", 1);
  const std::string b = s.branch();
  // A plain object stored by an older till is read and sealed in place.
  s.shop->setting("terminals.varad_tokens", R"({"a":"tok-a"})");
  EXPECT_EQ(s.bridge("terminal-token", json::Map{{"branchId", b}, {"terminalId", "a"}, {"action", "get"}})["token"].asString(),
            "tok-a");
  EXPECT_NE(s.value("SELECT value FROM settings WHERE `key` = 'terminals.varad_tokens'").asText().find("enc:v1:"),
            std::string::npos);
  // A numeric terminalId is stored under the string key "7" next to "a", giving two entries.
  s.bridge("terminal-token", json::Map{{"branchId", b}, {"terminalId", 7.0}, {"action", "set"}, {"token", "tok-7"}});
  auto tokens = catalog::varadTokensAll(s.p(), bg(), b);
  ASSERT_EQ(tokens.members().size(), 2u);
  EXPECT_EQ(tokens.members()[0].K, "7");
  // Many terminals saved at once all keep their tokens.
  std::vector<std::thread> th;
  // Eight concurrent set calls on the same setting; the count of 10 (a, 7, t0…t7) shows that none
  // overwrote another's token.
  for (int i = 0; i < 8; i++)
    th.emplace_back([&, i] {
      s.bridge("terminal-token", json::Map{{"branchId", b}, {"terminalId", "t" + std::to_string(i)}, {"action", "set"},
                                           {"token", "x" + std::to_string(i)}});
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(catalog::varadTokensAll(s.p(), bg(), b).members().size(), 10u);
  // A set without a token removes it, so the next get returns null.
  s.bridge("terminal-token", json::Map{{"branchId", b}, {"terminalId", "a"}, {"action", "set"}});
  EXPECT_TRUE(s.bridge("terminal-token", json::Map{{"branchId", b}, {"terminalId", "a"}, {"action", "get"}})["token"].isNull());
  // Removed so that later tests do not inherit the key.
  unsetenv("ENCRYPTION_KEY");
}

// Follows JavaScript parseInt: leading spaces are skipped and parsing stops at the first non-digit
// ("  -42kg" gives -42); empty text and booleans fail; 58.9 truncates to 58.
TEST(FiscalBridges, ParseIntAny) {
  EXPECT_EQ(catalog::jsParseIntAny(json::Value("  -42kg")).first, -42);
  EXPECT_FALSE(catalog::jsParseIntAny(json::Value("")).second);
  EXPECT_FALSE(catalog::jsParseIntAny(json::Value(true)).second);
  EXPECT_EQ(catalog::jsParseIntAny(json::Value(58.9)).first, 58);
}

TEST(FiscalBridges, SecretsPush) {
  Store s;
  setenv("ENCRYPTION_KEY", "fiscal-test-encryption-key-0123456789abcdef", 1);
  fakes::FakeCloud cloud;
  cloud.ok("POST /api/sync/secrets", "{}");
  // The store key and the Webkassa password are stored encrypted; pushSecrets must decrypt them,
  // so the header carries "sk-1" and the body carries "pw" in plain text.
  s.shop->setting("cloud.store_key", json::marshal(json::Value(catalog::encryptSecret(s.p(), "sk-1"))));
  s.shop->setting("webkassa.login", R"("wk")");
  s.shop->setting("webkassa.password", json::marshal(json::Value(catalog::encryptSecret(s.p(), "pw"))));
  // Loopback http is allowed.
  s.shop->setting("cloud.api_url", json::marshal(json::Value(cloud.url())));
  catalog::pushSecrets(s.p(), bg(), s.branch());
  auto got = cloud.requests("POST /api/sync/secrets");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.get("x-store-key"), "sk-1");
  json::Value body = json::parse(got[0].body);
  EXPECT_EQ(body["ofdCreds"]["password"].asString(), "pw");
  EXPECT_EQ(body["ofdCreds"]["login"].asString(), "wk");
  // A LAN address over plain http is refused and logged.
  s.shop->setting("cloud.api_url", R"("http://192.168.1.20:3000")");
  // The refusal is seen only in stderr, and the request count staying at 1 shows that nothing was
  // sent.
  testing::internal::CaptureStderr();
  catalog::pushSecrets(s.p(), bg(), s.branch());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[CLOUD] ключи магазина НЕ отправлены: адрес облака не https (Настройки → Облако)"),
            std::string::npos) << log;
  EXPECT_EQ(cloud.requests("POST /api/sync/secrets").size(), 1u);
  // Sharing switched off: nothing secret travels.
  s.shop->setting("cloud.api_url", json::marshal(json::Value(cloud.url())));
  // With key sharing off, the push still happens, but all three secret fields go as null.
  s.shop->setting("cloud.share_keys", R"("false")");
  catalog::pushSecrets(s.p(), bg(), s.branch());
  body = json::parse(cloud.requests("POST /api/sync/secrets").back().body);
  EXPECT_EQ(json::marshal(body), R"({"encryptionKey":null,"nktToken":null,"ofdCreds":null})");
  // A 403 from the cloud must raise an exception whose message names the status.
  cloud.fail("POST /api/sync/secrets", 403, "нет");
  try {
    catalog::pushSecrets(s.p(), bg(), s.branch());
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "облако ответило 403");
  }
  unsetenv("ENCRYPTION_KEY");
}

}  // namespace
