// The receiving draft store on a real core.db with an injected clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/binary.h"
#include "json/json.h"
#include "receiving/store.h"
#include "sqlitedb/db.h"

namespace {

using namespace receiving;
using namespace std::chrono_literals;

platform::Context bg() { return platform::Context::background(); }

struct Fixture {
  Fixture() {
    dir = fakes::tempDir("zk-rcv");
    store = Store::Open(dir + "/data", [this] { return t; });
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::vector<std::string> actions(const Key& k) {
    std::vector<std::string> out;
    json::Value j = store->Journal(bg(), k);
    for (const auto& e : j.asArray()) out.push_back(e["action"].asString());
    return out;
  }
  std::string dir;
  Time t = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 10h;
  std::unique_ptr<Store> store;
};

Op line(const std::string& key, json::Value data, std::int64_t version = 0) {
  return Op{"line", key, version, std::move(data)};
}

const Key kInv{"b1", ""};
const Actor kA{"u1", "Анна", "till-1"};

TEST(ReceivingStore, EditCases) {
  Fixture f;
  // A first call that changes nothing still creates the draft at version 0.
  Result r = f.store->Apply(bg(), kInv, kA, {Op{"remove", "x", 0, std::nullopt}});
  ASSERT_TRUE(r.Doc);
  EXPECT_EQ(r.Doc->Version, 0);
  EXPECT_EQ(f.actions(kInv), (std::vector<std::string>{"doc.open"}));
  const std::string id = r.Doc->ID;
  EXPECT_EQ(id.size(), 18u);
  EXPECT_EQ(id.substr(0, 2), "rd");

  // Three lines in one call: draft version + 1, each line at 1; a version
  // of 7 for a missing key adds at 1.
  r = f.store->Apply(bg(), kInv, kA,
                     {line("a", json::Map{{"name", "A"}, {"qty", 1}}), line("b", json::Map{{"name", "B"}}, 7),
                      line("c", json::Map{{"name", "C"}, {"key", "zz"}, {"_v", 4}})});
  EXPECT_EQ(r.Doc->Version, 1);
  ASSERT_EQ(r.Doc->Lines.size(), 3u);
  for (const auto& l : r.Doc->Lines) EXPECT_EQ(l.Version, 1);
  EXPECT_FALSE(r.Doc->Lines[2].Data.get("key"));  // the view's own members are not stored
  EXPECT_EQ(r.Doc->ID, id);

  // The same data again: nothing written, versions kept.
  r = f.store->Apply(bg(), kInv, kA, {line("a", json::Map{{"name", "A"}, {"qty", 1}})});
  EXPECT_EQ(r.Doc->Version, 1);
  EXPECT_EQ(r.Doc->Lines[0].Version, 1);

  // A stale version is listed while the other ops apply.
  r = f.store->Apply(bg(), kInv, kA,
                     {line("a", json::Map{{"name", "A2"}}, 5), line("b", json::Map{{"name", "B2"}}, 1)});
  EXPECT_EQ(r.Conflicts, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.Doc->Version, 2);
  EXPECT_EQ(r.Doc->Lines[0].Data["name"].asString(), "A");
  EXPECT_EQ(r.Doc->Lines[1].Data["name"].asString(), "B2");
  EXPECT_EQ(r.Doc->Lines[1].Version, 2);

  // Version 0 overwrites; the journal shows the change and the dropped field.
  r = f.store->Apply(bg(), kInv, kA, {line("a", json::Map{{"name", "A3"}, {"items", json::Array{1, 2}}})});
  auto j = f.store->Journal(bg(), kInv).asArray();
  EXPECT_EQ(j.back()["action"].asString(), "line.set");
  EXPECT_EQ(json::marshal(j.back()["detail"]),
            R"({"changed":{"items":[null,"[2]"],"name":["A","A3"],"qty":[1,null]},"name":"A","qty":1})");
  EXPECT_EQ(j.back()["userName"].asString(), "Анна");
  EXPECT_EQ(j.back()["device"].asString(), "till-1");

  // 65,536 bytes of line data pass; 65,537 undo the whole call.
  auto sized = [](size_t n) {
    // {"s":"…"} is 8 bytes around the text.
    return json::Value(json::Map{{"s", std::string(n - 8, 'x')}});
  };
  ASSERT_EQ(json::marshal(sized(65536)).size(), 65536u);
  r = f.store->Apply(bg(), kInv, kA, {line("big", sized(65536))});
  EXPECT_EQ(r.Doc->Version, 4);
  EXPECT_THROW(f.store->Apply(bg(), kInv, kA, {line("d", json::Map{}), line("huge", sized(65537))}), ErrTooBig);
  // An unknown op, or a line without data or key, undoes the call too.
  for (const Op& badOp : {Op{"move", "a", 0, json::Map{}}, Op{"line", "e", 0, std::nullopt}, Op{"line", "", 0, json::Map{}},
                          Op{"remove", "", 0, std::nullopt}})
    EXPECT_THROW(f.store->Apply(bg(), kInv, kA, {line("d", json::Map{}), badOp}), ErrBadOp) << badOp.Op;
  auto now = f.store->Get(bg(), kInv);
  EXPECT_EQ(now->Version, 4);
  EXPECT_EQ(now->Lines.size(), 4u);

  // Remove twice, then add again: version 1, last in the list.
  r = f.store->Apply(bg(), kInv, kA, {Op{"remove", "a", 0, std::nullopt}});
  EXPECT_EQ(r.Doc->Version, 5);
  r = f.store->Apply(bg(), kInv, kA, {Op{"remove", "a", 0, std::nullopt}});
  EXPECT_EQ(r.Doc->Version, 5);
  r = f.store->Apply(bg(), kInv, kA, {line("a", json::Map{{"name", "back"}})});
  EXPECT_EQ(r.Doc->Lines.back().Key, "a");
  EXPECT_EQ(r.Doc->Lines.back().Version, 1);

  // Header: members one by one; null on a missing member changes nothing.
  r = f.store->Apply(bg(), kInv, kA, {Op{"header", "", 0, json::Map{{"marked", json::Value()}}}, Op{"header", "", 0, std::nullopt}});
  EXPECT_EQ(r.Doc->Version, 6);
  r = f.store->Apply(bg(), kInv, kA, {Op{"header", "", 0, json::Map{{"invoiceNo", "N-1"}, {"exp", json::Map{{"other", 5}}}}}});
  r = f.store->Apply(bg(), {"b1", "invoice"}, kA, {Op{"header", "", 0, json::Map{{"supplierId", "s1"}}}});
  EXPECT_EQ(json::marshal(r.Doc->Header), R"({"exp":{"other":5},"invoiceNo":"N-1","supplierId":"s1"})");
  EXPECT_EQ(json::marshal(f.store->Journal(bg(), kInv).asArray().back()["detail"]), R"({"supplierId":"s1"})");
  EXPECT_EQ(json::marshal(f.store->Journal(bg(), kInv).asArray()[f.store->Journal(bg(), kInv).size() - 2]["detail"]),
            R"({"exp":"{1 полей}","invoiceNo":"N-1"})");

  // Finish: an unknown reason fails before reading; discarded keeps a row,
  // the next edit starts a new draft.
  try {
    f.store->Finish(bg(), kInv, "closed", kA, "");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "причина закрытия \"closed\": ожидается posted или discarded");
  }
  EXPECT_TRUE(f.store->Finish(bg(), kInv, "discarded", kA, "arr1"));
  EXPECT_FALSE(f.store->Finish(bg(), kInv, "discarded", kA, ""));
  EXPECT_FALSE(f.store->Get(bg(), kInv));
  EXPECT_TRUE(f.store->Journal(bg(), kInv).asArray().empty());
  r = f.store->Apply(bg(), kInv, kA, {line("a", json::Map{})});
  EXPECT_NE(r.Doc->ID, id);
  EXPECT_EQ(r.Doc->Version, 1);
  // Posted: the draft and its journal are gone.
  EXPECT_TRUE(f.store->Finish(bg(), kInv, "posted", kA, ""));
  auto db = sqlitedb::OpenPlain(f.dir + "/data/core.db", 1);
  EXPECT_EQ((*db.queryRow(bg(), "SELECT COUNT(*) FROM receiving_journal WHERE doc_id = ?", r.Doc->ID))[0].asInt(), 0);
  EXPECT_EQ((*db.queryRow(bg(), "SELECT COUNT(*) FROM receiving_docs WHERE id = ?", r.Doc->ID))[0].asInt(), 0);
  EXPECT_EQ((*db.queryRow(bg(), "SELECT status, arrival_id FROM receiving_docs WHERE id = ?", id))[1].asText(), "arr1");
  db.close();
}

TEST(ReceivingStore, PruneByAge) {
  Fixture f;
  const Key phone{"b1", "mobile:user:u1"};
  f.store->Apply(bg(), kInv, kA, {line("a", json::Map{})});
  auto p = f.store->Apply(bg(), phone, kA, {line("a", json::Map{})});
  f.store->Apply(bg(), {"b1", "supply:abcdefgh1"}, kA, {line("a", json::Map{})});
  f.store->MarkPosted(bg(), {"b1", "mobile:x"}, "rdposted", "a1", "{}");

  f.t += 24h * 15;
  f.store->Prune(bg(), 24h * 5);
  EXPECT_FALSE(f.store->Get(bg(), phone));
  EXPECT_FALSE(f.store->Get(bg(), {"b1", "supply:abcdefgh1"}));
  EXPECT_FALSE(f.store->Posted(bg(), "rdposted"));  // older than 5 days
  auto db = sqlitedb::OpenPlain(f.dir + "/data/core.db", 1);
  auto count = [&] { return (*db.queryRow(bg(), "SELECT COUNT(*) FROM receiving_docs WHERE id = ?", p.Doc->ID))[0].asInt(); };
  EXPECT_EQ(count(), 1);  // discarded, still there
  f.t += 24h * 5 - 1s;
  f.store->Prune(bg(), 24h * 5);
  EXPECT_EQ(count(), 1);
  f.t += 2s;
  f.store->Prune(bg(), 24h * 5);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ((*db.queryRow(bg(), "SELECT COUNT(*) FROM receiving_journal WHERE doc_id = ?", p.Doc->ID))[0].asInt(), 0);
  // The till's invoice stays open a year untouched.
  f.t += 24h * 365;
  f.store->Prune(bg(), 24h * 5);
  EXPECT_TRUE(f.store->Get(bg(), kInv));
  db.close();
}

TEST(ReceivingStore, MigratesTheFirstSchema) {
  std::string dir = fakes::tempDir("zk-rcv-old");
  {
    auto db = sqlitedb::OpenPlain(dir + "/core.db", 1);
    db.exec(bg(),
            "CREATE TABLE receiving_docs (id TEXT PRIMARY KEY, branch_id TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open', "
            "version INTEGER NOT NULL DEFAULT 0, header TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, "
            "updated_at TEXT NOT NULL, closed_at TEXT, arrival_id TEXT)");
    db.exec(bg(), "CREATE UNIQUE INDEX receiving_docs_open ON receiving_docs(branch_id) WHERE status = 'open'");
    db.exec(bg(), "INSERT INTO receiving_docs (id, branch_id, version, header, created_at, updated_at) "
                  "VALUES ('rdold', 'b1', 3, '{\"invoiceNo\":\"7\"', '2026-01-01T00:00:00Z', 'bad time')");
    db.close();
  }
  auto s = Store::Open(dir);
  auto d = s->Get(bg(), kInv);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ID, "rdold");
  EXPECT_EQ(d->Version, 3);
  EXPECT_EQ(json::marshal(d->Header), "{}");  // a broken header reads as empty
  EXPECT_EQ(d->UpdatedAt, "0001-01-01T00:00:00Z");
  // The old one-per-branch index is gone: a phone draft opens beside it.
  EXPECT_NO_THROW(s->Apply(bg(), {"b1", "mobile:s1"}, kA, {line("a", json::Map{})}));
  s.reset();
  auto again = Store::Open(dir);  // a second open changes nothing
  EXPECT_TRUE(again->Get(bg(), {"b1", "mobile:s1"}));
  again.reset();
  std::filesystem::remove_all(dir);
}

TEST(ReceivingStore, SharesCoreDbWithTheActionJournal) {
  std::string dir = fakes::tempDir("zk-rcv-shared");
  auto s = Store::Open(dir);
  auto jdb = sqlitedb::OpenPlain(dir + "/core.db", 1);  // the journal's own handle on the file
  jdb.exec(bg(), "CREATE TABLE IF NOT EXISTS side_writes (n INTEGER)");
  std::atomic<int> failures{0};
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) {
      try {
        auto tx = jdb.begin(bg());
        tx.exec(bg(), "INSERT INTO side_writes (n) VALUES (?)", i);
        tx.commit();
      } catch (...) {
        ++failures;
      }
    }
  });
  for (int i = 0; i < 200; ++i)
    s->Apply(bg(), kInv, kA, {line("k" + std::to_string(i), json::Map{{"qty", i}})});
  other.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ((*jdb.queryRow(bg(), "SELECT COUNT(*) FROM side_writes"))[0].asInt(), 200);
  EXPECT_EQ(s->Get(bg(), kInv)->Lines.size(), 200u);
  jdb.close();
  s.reset();
  std::filesystem::remove_all(dir);
}

TEST(ReceivingStore, OpenRefusesAFolderItCannotMake) {
  std::string dir = fakes::tempDir("zk-rcv-bad");
  { std::ofstream(dir + "/file") << "x"; }
  try {
    Store::Open(dir + "/file/sub");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("каталог данных " + dir + "/file/sub: ", 0), 0u) << e.what();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
