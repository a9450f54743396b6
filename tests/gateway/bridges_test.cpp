// The bridge operations the gateway serves itself, called through the
// legacy client as every caller in the core calls them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "authstate/authstate.h"
#include "fakes/binary.h"
#include "fakes/fake_server.h"
#include "gateway/gateway.h"
#include "imagepipe/imagepipe.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "nodestatic/nodestatic.h"
#include "sqlitedb/db.h"
#include "sqlitedb/helpers.h"
#include "sqlitedb/seed.h"

namespace {

platform::Context bg() { return platform::Context::background(); }

// A fresh store file with its first data; DATABASE_URL points at it.
std::string freshStore() {
  std::string dir = fakes::tempDir("bridges-db");
  std::string file = dir + "/store.db";
  auto db = sqlitedb::Open(file);
  sqlitedb::Seed(bg(), db, 4);
  db.close();
  setenv("DATABASE_URL", ("sqlite:" + file).c_str(), 1);
  return file;
}

std::unique_ptr<gateway::Gateway> offlineGateway(bool withDB) {
  unsetenv("CORE_NATIVE");
  if (withDB)
    freshStore();
  else
    unsetenv("DATABASE_URL");
  gateway::Config c;
  c.Listen = ":3999";
  c.Legacy = "off";
  c.DataDir = fakes::tempDir("bridges-data");
  c.InstallPath = fakes::tempDir("bridges-install");
  return gateway::Gateway::New(c);
}

struct Call {
  std::string answer;
  int status = 0;  // the BridgeError's status; 0 when the call succeeded
  std::string message;
};

Call call(gateway::Gateway& g, const std::string& op, const std::string& body) {
  Call c;
  try {
    c.answer = g.legacyClient().BridgePost(bg(), op, json::Value::raw(body));
  } catch (const legacy::BridgeError& e) {
    c.status = e.Status;
    c.message = e.Message;
  }
  return c;
}

}  // namespace

TEST(NativeBridges, LocaleSort) {
  auto g = offlineGateway(false);
  struct Case {
    const char* body;
    const char* answer;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"keys":["banana","Яблоко","apple","арбуз","10"]})", "[4,3,1,2,0]", nullptr},
      {R"({"keys":[]})", "[]", nullptr},
      {R"({"keys":["б","а","б"]})", "[1,0,2]", nullptr},
      {R"({"keys":["a",1,"b"]})", nullptr, "Нет строк"},
      {R"({"keys":null})", nullptr, "Нет строк"},
      {R"({"keys":"abc"})", nullptr, "Нет строк"},
      {R"({})", nullptr, "Нет строк"},
      {R"([1,2])", nullptr, "Нет строк"},
  };
  for (const auto& c : cases) {
    Call got = call(*g, "locale-sort", c.body);
    if (c.answer) {
      EXPECT_EQ(got.answer, c.answer) << c.body;
      EXPECT_EQ(got.status, 0) << c.body;
    } else {
      EXPECT_EQ(got.status, 400) << c.body;
      EXPECT_EQ(got.message, c.refusal) << c.body;
    }
  }
}

TEST(NativeBridges, ConfigurationAnswers) {
  auto g = offlineGateway(false);
  struct Case {
    const char* rounds;  // BCRYPT_ROUNDS, nullptr: unset
    int64_t want;
  };
  // Costs no password reader would use read as 12.
  const Case cases[] = {{nullptr, 12}, {"letters", 12}, {"3", 12}, {"9", 12}, {"10", 10},
                        {"+14", 14},   {"31", 31},      {"32", 12}, {"-12", 12}, {"12.5", 12}};
  unsetenv("JWT_ACCESS_EXPIRES");
  unsetenv("JWT_REFRESH_EXPIRES");
  unsetenv("ZENK_SMOKE");
  for (const auto& c : cases) {
    if (c.rounds)
      setenv("BCRYPT_ROUNDS", c.rounds, 1);
    else
      unsetenv("BCRYPT_ROUNDS");
    auto v = json::parse(call(*g, "auth-config", "").answer);
    EXPECT_EQ(v["bcryptRounds"].asInt(), c.want) << (c.rounds ? c.rounds : "unset");
  }
  unsetenv("BCRYPT_ROUNDS");
  setenv("JWT_ACCESS_EXPIRES", "2h", 1);
  setenv("ZENK_SMOKE", "1", 1);
  EXPECT_EQ(call(*g, "auth-config", "").answer,
            R"({"accessExpires":"2h","bcryptRounds":12,"phoneIdleDays":30,"refreshExpires":"30d","smoke":true})");
  unsetenv("JWT_ACCESS_EXPIRES");
  unsetenv("ZENK_SMOKE");

  struct Warn {
    const char* env;
    const char* answer;
  };
  for (const Warn& w : {Warn{nullptr, R"({"xtinWarnDays":5})"}, Warn{"9", R"({"xtinWarnDays":9})"},
                        Warn{"-2", R"({"xtinWarnDays":-2})"}, Warn{"soon", R"({"xtinWarnDays":5})"}}) {
    if (w.env)
      setenv("NKT_XTIN_WARN_DAYS", w.env, 1);
    else
      unsetenv("NKT_XTIN_WARN_DAYS");
    EXPECT_EQ(call(*g, "nkt-config", "{}").answer, w.answer) << (w.env ? w.env : "unset");
  }
  unsetenv("NKT_XTIN_WARN_DAYS");

  auto meta = json::parse(std::string(*nodestatic::Get("settings-meta")));
  for (const char* rekassa : {"", "true", "false"}) {
    setenv("OFD_REKASSA_ENABLED", rekassa, 1);
    auto v = json::parse(call(*g, "settings-meta", "").answer);
    EXPECT_EQ(v["rekassaAllowed"].asBool(), std::string(rekassa) != "false") << rekassa;
    EXPECT_EQ(json::marshal(v["hiddenKeys"]), json::marshal(meta["hiddenKeys"]));
    EXPECT_EQ(json::marshal(v["secretKeys"]), json::marshal(meta["secretKeys"]));
  }
  unsetenv("OFD_REKASSA_ENABLED");

  // The supplier document: absent and null members count as empty texts.
  EXPECT_EQ(call(*g, "b2b-doc", R"({"base":"http://till:3001","spec":null})").answer,
            nodestatic::B2BDoc("http://till:3001", ""));
  EXPECT_EQ(call(*g, "b2b-doc", "not json").answer, nodestatic::B2BDoc("", ""));
}

TEST(NativeBridges, InvalidationsPinsAndRevocation) {
  auto g = offlineGateway(false);
  for (const char* op : {"product-types-invalidate", "role-permissions-invalidate", "nkt-groups-invalidate"}) {
    EXPECT_EQ(call(*g, op, R"({"branchId":"b1"})").answer, R"({"invalidated":true})") << op;
    for (const char* body : {R"({"branchId":7})", R"({"branchId":""})", "{}", "[]"}) {
      Call c = call(*g, op, body);
      EXPECT_EQ(c.status, 400) << op << body;
      EXPECT_EQ(c.message, "Нет филиала") << op << body;
    }
  }
  // A PIN sent as a number finds the PIN of the same digits.
  auto issued = json::parse(call(*g, "issue-pin", R"({"userId":"u1","branchId":"b1","role":"cashier"})").answer);
  std::string pin = issued["pin"].asString();
  EXPECT_EQ(call(*g, "peek-pin", R"({"branchId":"b1","pin":)" + pin + "}").answer, R"({"found":true})");
  auto used = json::parse(call(*g, "consume-pin", R"({"branchId":"b1","pin":)" + pin + "}").answer);
  EXPECT_TRUE(used["valid"].asBool());
  EXPECT_EQ(used["userId"].asString(), "u1");
  EXPECT_EQ(call(*g, "issue-pin", R"({"userId":"u1"})").message, "Нет сотрудника или филиала");
  EXPECT_EQ(call(*g, "revoke-access", R"({"exp":5})").message, "Нет jti");
  EXPECT_EQ(call(*g, "revoke-access", R"({"jti":"t1","exp":"soon"})").answer, R"({"revoked":true})");
  EXPECT_TRUE(g->revoked().IsRevoked("t1"));
}

TEST(NativeBridges, ImagesAndSignInCalls) {
  auto g = offlineGateway(true);
  // A picture is stored through the pipeline below the install's uploads
  // folder; an unreadable one answers the pipeline's message for the user.
  std::string jpeg = imagepipe::encodeJPEG(imagepipe::Image(40, 30, 3), 80);
  std::string uploads = g->config().InstallPath + "/server/uploads";
  for (const auto& [path, folder] : std::vector<std::pair<std::string, std::string>>{
           {"image-save", "products"}, {"image-save?subdir=logo", "logo"}, {"image-save?subdir=", "products"},
           {"image-save?subdir=a%2Fb", "a/b"}}) {
    auto got = json::parse(g->legacyClient().BridgeRaw(bg(), path, "application/octet-stream", jpeg));
    std::string url = got["url"].asString();
    EXPECT_EQ(url.rfind("/uploads/" + folder + "/", 0), 0u) << path;
    EXPECT_TRUE(std::filesystem::exists(uploads + url.substr(8))) << path;
  }
  EXPECT_EQ(g->legacyClient().BridgeRaw(bg(), "image-save", "application/octet-stream", "\x89PNG"),
            R"({"error":"Не удалось прочитать изображение — сохраните фото как JPG и попробуйте снова"})");
  // A folder that leads out of the uploads folder: the general message, the
  // reason in the log, nothing written.
  for (const char* path : {"image-save?subdir=..%2F..%2Fetc", "image-save?subdir=%2Ftmp", "image-save?subdir=a%5Cb"}) {
    zktest::LogCapture log;
    EXPECT_EQ(g->legacyClient().BridgeRaw(bg(), path, "application/octet-stream", jpeg),
              R"({"error":"Не удалось сохранить изображение"})")
        << path;
    EXPECT_NE(log.take().find("[ФОТО] "), std::string::npos) << path;
  }

  EXPECT_EQ(call(*g, "auth-call", R"({"code":"X"})").message, "Нет операции");
  auto consumed = json::parse(call(*g, "auth-call", R"({"op":"mobile-consume","code":"NOPE"})").answer);
  EXPECT_FALSE(consumed["r"]["ok"].asBool(true));
  EXPECT_EQ(consumed["r"]["reason"].asString(), "Код не найден или уже использован");
  // The other sign-in calls go to the cloud agent, which knows only its own
  // operations; a restore retry with no failed restore comes back as an
  // error for the caller to raise.
  EXPECT_EQ(call(*g, "auth-call", R"({"op":"enroll"})").message, "Нет операции");
  EXPECT_EQ(call(*g, "auth-call", R"({"op":"restore-retry"})").answer,
            R"({"thrown":{"message":"Повторять нечего: восстановление не в состоянии ошибки","status":409}})");
}

TEST(NativeBridges, DatabaseOnlyOperations) {
  for (bool withDB : {false, true}) {
    auto g = offlineGateway(withDB);
    for (const char* op : {"phone-link", "auth-call"}) {
      bool notPorted = false;
      try {
        g->legacyClient().BridgePost(bg(), op, json::Map{{"op", "base"}});
      } catch (const legacy::NotPorted&) {
        notPorted = true;
      } catch (const std::exception&) {
      }
      // Without a database neither is registered: the client reports the
      // operation as not ported.
      if (!withDB) {
        EXPECT_TRUE(notPorted) << op;
      }
    }
    // The operations of every mode are registered (an empty body may be
    // refused, but by the operation itself).
    for (const char* op : {"net-info", "autoreply-local-urls", "locale-sort", "image-save", "auth-config"}) {
      bool registered = true;
      try {
        g->legacyClient().BridgePost(bg(), op, json::Map{});
      } catch (const legacy::NotPorted&) {
        registered = false;
      } catch (const legacy::BridgeError&) {
      }
      EXPECT_TRUE(registered) << op << withDB;
    }
  }
}

TEST(NativeBridges, NetworkFacts) {
  auto g = offlineGateway(false);
  auto info = json::parse(call(*g, "net-info", "").answer);
  EXPECT_TRUE(info["hostname"].isString());
  EXPECT_TRUE(info["https"].isAnyObject());
  EXPECT_TRUE(info["ifaces"].isArray());
  EXPECT_EQ(info["port"].asString(), "3999");
  // One address per LAN interface entry, then the host name; each with the
  // catalogue path.
  auto urls = json::parse(call(*g, "autoreply-local-urls", "").answer);
  ASSERT_EQ(urls.size(), info["ifaces"].size() + 1);
  for (size_t i = 0; i < info["ifaces"].size(); ++i)
    EXPECT_EQ(urls[i].asString(),
              "http://" + info["ifaces"][i]["address"].asString() + ":3999/api/autoreply/catalog");
  EXPECT_EQ(urls[urls.size() - 1].asString(),
            "http://" + info["hostname"].asString() + ".local:3999/api/autoreply/catalog");
}
