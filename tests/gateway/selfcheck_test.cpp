// The self-check: reading the data model file, comparing it with a real
// SQLite store, probing the tables, and the route's call limit and cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/binary.h"
#include "gateway/selfcheck.h"
#include "gateway/served.h"
#include "json/json.h"
#include "sqlitedb/db.h"

namespace {

namespace fs = std::filesystem;

std::string fieldsOf(const gateway::SchemaModel& m) {
  std::string out;
  for (const auto& f : m.fields) out += f.name + ":" + f.column + (f.enumName.empty() ? "" : "/" + f.enumName) + " ";
  return out;
}

TEST(SelfCheck, ReadsModelsTablesScalarAndEnumFields) {
  const char* text = R"(generator client {
  provider = "prisma-client-js"
}

// a comment
enum Role {
  owner
  manager @map("mgr")
  // cashier
  cashier // the till
  @@map("roles")
}

model Product {
  id         String   @id @default(uuid())
  branchId   String   @map("branch_id")
  name       String?
  price      Decimal  @db.Decimal(12, 2)
  tags       String[]
  branch     Branch   @relation(fields: [branchId], references: [id])
  barcodes   Barcode[]
  role       Role     @default(cashier)
  meta       Json?
  // note   String
  @@index([branchId])
  @@map("products")
}

model Branch
{
  ID   Int @id
  kind Kind
}
enum Kind {
  a
}
modelX Other {
  id String
}
)";
  auto f = gateway::parsePrisma(text);
  ASSERT_EQ(f.enums.size(), 2u);
  EXPECT_EQ(f.enums["Role"], (std::vector<std::string>{"owner", "manager", "cashier"}));
  ASSERT_EQ(f.models.size(), 2u);
  EXPECT_EQ(f.models[0].name, "Product");
  EXPECT_EQ(f.models[0].table, "products");
  EXPECT_EQ(fieldsOf(f.models[0]), "id:id branchId:branch_id name:name price:price role:role/Role meta:meta ");
  EXPECT_EQ(f.models[1].name, "Branch");
  EXPECT_EQ(f.models[1].table, "Branch");
  // "Kind" is an enumeration declared further down: every enumeration is read first.
  EXPECT_EQ(fieldsOf(f.models[1]), "ID:ID kind:kind/Kind ");
}

struct Store {
  std::string dir = fakes::tempDir("selfcheck");
  std::string schemaPath = dir + "/schema.prisma";
  sqlitedb::DB db;
  explicit Store(const std::string& sql) : db(sqlitedb::openWithSchema(dir + "/s.db", sql)) {}
  json::Value check(const std::string& schema) {
    std::ofstream(schemaPath) << schema;
    return gateway::runSelfCheck(platform::Context::background(), &db, schemaPath, "9.9.9");
  }
};

TEST(SelfCheck, WithoutDatabaseOrSchemaFile) {
  auto none = gateway::runSelfCheck(platform::Context::background(), nullptr, "/nonexistent", "9.9.9");
  EXPECT_EQ(json::marshal(none),
            R"({"message":"Не удалось проверить готовность кассы: нет базы кассы","ok":false,)"
            R"("problems":["нет базы кассы"],"success":true,"version":"9.9.9"})");
  Store s("CREATE TABLE t (id TEXT);");
  for (std::string path : {s.dir + "/missing.prisma", s.dir}) {
    auto skipped = gateway::runSelfCheck(platform::Context::background(), &s.db, path, "9.9.9");
    EXPECT_EQ(json::marshal(skipped),
              R"({"db":{"ok":true,"skipped":true},"message":"Программа и база сходятся полностью","ok":true,)"
              R"("problems":[],"structure":{"ok":true,"skipped":"схема не найдена — сравнение пропущено"},)"
              R"("success":true,"version":"9.9.9"})");
  }
}

TEST(SelfCheck, ComparesTheModelWithTheStore) {
  Store s(R"(CREATE TABLE products (ID TEXT, Branch_Id TEXT, name TEXT);
CREATE TABLE users (id TEXT);
CREATE TABLE wide (a TEXT);
CREATE TABLE "q`1" (id TEXT); CREATE TABLE "q`2" (id TEXT); CREATE TABLE "q`3" (id TEXT);
CREATE TABLE "q`4" (id TEXT); CREATE TABLE "q`5" (id TEXT); CREATE TABLE "q`6" (id TEXT);
CREATE TABLE "q`7" (id TEXT);
)");
  s.db.exec(platform::Context::background(), "INSERT INTO users (id) VALUES ('u1')");
  struct Case {
    const char* name;
    std::string schema;
    bool ok;
    std::string message;
    std::string structure;
    std::string db;
  } cases[] = {
      {"everything fits, names in other letter case, an empty table",
       "model Product {\n id String @id\n branchId String @map(\"branch_id\")\n name String\n @@map(\"PRODUCTS\")\n}\n"
       "model users {\n id String\n}\n",
       true, "Программа и база сходятся полностью",
       R"({"missingEnumValues":[],"missingFields":[],"missingModels":[],"ok":true})",
       R"({"checked":2,"failed":[],"ok":true})"},
      {"a missing column and a missing table",
       "model Sale {\n id String\n}\nmodel users {\n id String\n login String\n}\n", false,
       "Касса обновлена не полностью: в базе нет таблиц: Sale. в базе нет полей: users.login. Нужна "
       "переустановка/повторное обновление.",
       R"({"missingEnumValues":[],"missingFields":["users.login"],"missingModels":["Sale"],"ok":false})",
       R"({"checked":2,"failed":[],"ok":true})"},
      {"ten missing columns",
       "model wide {\n a String\n b1 Int\n b2 Int\n b3 Int\n b4 Int\n b5 Int\n b6 Int\n b7 Int\n b8 Int\n b9 Int\n"
       " b10 Int\n}\n",
       false,
       "Касса обновлена не полностью: в базе нет полей: wide.b1, wide.b2, wide.b3, wide.b4, wide.b5, wide.b6, "
       "wide.b7, wide.b8 и ещё 2. Нужна переустановка/повторное обновление.",
       R"({"missingEnumValues":[],"missingFields":["wide.b1","wide.b2","wide.b3","wide.b4","wide.b5","wide.b6",)"
       R"("wide.b7","wide.b8","wide.b9","wide.b10"],"missingModels":[],"ok":false})",
       R"({"checked":1,"failed":[],"ok":true})"},
      {"seven tables that fail their probe",
       "model Q1 {\n id String\n @@map(\"q`1\")\n}\nmodel Q2 {\n id String\n @@map(\"q`2\")\n}\n"
       "model Q3 {\n id String\n @@map(\"q`3\")\n}\nmodel Q4 {\n id String\n @@map(\"q`4\")\n}\n"
       "model Q5 {\n id String\n @@map(\"q`5\")\n}\nmodel Q6 {\n id String\n @@map(\"q`6\")\n}\n"
       "model Q7 {\n id String\n @@map(\"q`7\")\n}\n",
       false, "", R"({"missingEnumValues":[],"missingFields":[],"missingModels":[],"ok":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = s.check(c.schema);
    EXPECT_TRUE(v.get("success")->asBool());
    EXPECT_EQ(v.get("version")->asString(), "9.9.9");
    EXPECT_EQ(v.get("ok")->asBool(), c.ok);
    EXPECT_EQ(json::marshal(*v.get("structure")), c.structure);
    if (!c.message.empty()) {
      EXPECT_EQ(v.get("message")->asString(), c.message);
      EXPECT_EQ(json::marshal(*v.get("db")), c.db);
    }
  }
  // The probe failures: all seven listed, five described.
  auto v = s.check(cases[3].schema);
  const auto& failed = v.get("db")->get("failed")->asArray();
  ASSERT_EQ(failed.size(), 7u);
  EXPECT_EQ(failed[0].get("model")->asString(), "Q1");
  EXPECT_NE(failed[0].get("error")->asString().find("q1"), std::string::npos);
  std::string m = v.get("message")->asString();
  EXPECT_EQ(m.rfind("Касса обновлена не полностью: база отвечает с ошибкой: Q1 (", 0), 0u) << m;
  EXPECT_NE(m.find("); Q5 ("), std::string::npos) << m;
  EXPECT_EQ(m.find("Q6 ("), std::string::npos) << m;
  EXPECT_NE(m.find(") и ещё 2. Нужна переустановка/повторное обновление."), std::string::npos) << m;
  EXPECT_EQ(v.get("problems")->asArray().size(), 1u);
}

TEST(SelfCheck, SixCallsAMinuteAndAOneMinuteCache) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int runs = 0;
  gateway::SelfCheckRoute route(
      [&](const platform::Context&) {
        ++runs;
        return json::Value(json::Map{{"run", runs}});
      },
      [&] { return now; });
  auto call = [&] {
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", "/api/self-check");
    route.serve(w, r);
    return std::to_string(w.code) + " " + w.body;
  };
  const std::string refused = "429 {\"message\":\"Слишком часто — подождите минуту\",\"success\":false}\n";
  struct Step {
    int advanceSec;
    std::string answer;
  } steps[] = {
      {0, "200 {\"run\":1}\n"},  {10, "200 {\"run\":1}\n"}, {1, "200 {\"run\":1}\n"}, {1, "200 {\"run\":1}\n"},
      {1, "200 {\"run\":1}\n"},  {1, "200 {\"run\":1}\n"},  {1, refused},              // the seventh call
      {40, refused},                                                                   // 55 s: still seven
      {6, refused},             // 61 s: the first call left, but the refused ones count
      {15, "200 {\"run\":2}\n"},  // 76 s: three calls within the minute, the cache is stale
      {1, "200 {\"run\":2}\n"},
  };
  for (const auto& st : steps) {
    now += std::chrono::seconds(st.advanceSec);
    EXPECT_EQ(call(), st.answer);
  }
  EXPECT_EQ(runs, 2);
}

TEST(SelfCheck, RouteServedOfflineOnly) {
  unsetenv("DATABASE_URL");
  auto cfg = gwtest::cfgWith("off");
  gwtest::Served s(cfg);
  auto r = s.call("GET", "/api/self-check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto v = json::parse(r.body);
  EXPECT_FALSE(v.get("ok")->asBool());
  EXPECT_EQ(v.get("problems")->asArray().size(), 1u);
}

}  // namespace
