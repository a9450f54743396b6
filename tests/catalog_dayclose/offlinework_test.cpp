// The offline-work report: late fiscalisations in intervals, pending
// operations and the events, and the spreadsheet act built from the same
// data, over real HTTP.
#include <gtest/gtest.h>

#include "catalog/core/errors.h"
#include "catalog/core/xlsxread.h"
#include "catalog/dayclose/offlinework.h"
#include "catalog_dayclose/dayshop.h"

namespace {

using daytest::DayShop;
using daytest::kHandedOver;
using daytest::local;
using saletest::bg;
using zktest::insert;

class Queue {
 public:
  explicit Queue(DayShop& s) : s_(s) {}
  // A sale queued at one stored time and delivered at another ("" pending).
  std::string sale(const std::string& queued, const std::string& sent, double total = 100,
                   const std::string& table = "webkassa_fiscalize", bool soldAt = true) {
    const std::string id = s_.sale(queued, total, {{"cash", total}});
    if (soldAt) s_.db().exec(bg(), "UPDATE sales SET sold_at = completed_at WHERE id = ?", id);
    row(table, id, "{}", queued, sent);
    return id;
  }
  void row(const std::string& table, const std::string& record, const std::string& payload, const std::string& queued,
           const std::string& sent) {
    insert(s_.db(), "sync_outbox",
           {{"id", "q" + std::to_string(++n_) + "aaaaaaaaaaaaaaaaaaaa"}, {"branch_id", s_.branch()}, {"table_name", table},
            {"record_id", record}, {"operation", "create"}, {"payload", sqlitedb::RawJson{payload}},
            {"synced_at", sent.empty() ? sqlitedb::Arg() : sqlitedb::Arg(sent)}, {"created_at", queued},
            {"queue_type", "fiscal"}});
  }

 private:
  DayShop& s_;
  int n_ = 0;
};

catalog::OfflineData dataOf(DayShop& s) {
  return catalog::offlineWorkData(s.p(), bg(), s.branch(), catalog::localAt(2024, 5, 10),
                                  catalog::localAt(2024, 5, 10, 23, 59, 59, 999));
}

TEST(OfflineWork, LateThresholdAndDelayMinutes) {
  struct Case {
    int sentMin, sentSec, sentMs;
    bool late;
    int64_t delayMin;
  } cases[] = {{15, 0, 0, true, 15}, {14, 59, 999, false, 0}, {22, 30, 0, true, 23}, {22, 29, 999, true, 22}};
  for (const auto& c : cases) {
    DayShop s;
    Queue q(s);
    q.sale(local(2024, 5, 10, 10), local(2024, 5, 10, 10, c.sentMin, c.sentSec, c.sentMs));
    const auto d = dataOf(s);
    ASSERT_EQ(d.ivs.size(), c.late ? 1u : 0u) << c.sentMin << ":" << c.sentSec;
    EXPECT_EQ(d.pendingCount, 0);
    if (c.late) EXPECT_EQ(d.ivs[0].receipts[0]["delayMin"].asInt(), c.delayMin);
  }
}

TEST(OfflineWork, IntervalsPendingAndKinds) {
  DayShop s;
  Queue q(s);
  // One hour apart: one interval (delivered out of order); one more
  // millisecond: a new one.
  q.sale(local(2024, 5, 10, 9), local(2024, 5, 10, 12));
  q.sale(local(2024, 5, 10, 10), local(2024, 5, 10, 11));
  q.sale(local(2024, 5, 10, 11, 0, 0, 1), local(2024, 5, 10, 13), 50.01, "webkassa_fiscalize", false);
  const std::string sold = s.sale(local(2024, 5, 10, 8), 300, {{"cash", 300}});
  const std::string ret = s.giveBack(sold, 120, local(2024, 5, 10, 11, 30));
  q.row("webkassa_return", "not-the-return", R"({"returnId":")" + ret + "\"}", local(2024, 5, 10, 11, 30),
        local(2024, 5, 10, 12, 30));
  q.sale(local(2024, 5, 10, 15), "", 10.004);
  q.sale(local(2024, 5, 10, 15, 1), "", 20.003);
  q.row("webkassa_money", "m1", "{}", local(2024, 5, 10, 15), "");
  q.row("webkassa_fiscalize", "cgone000000000000000000", "{}", local(2024, 5, 10, 15), "");
  q.sale(local(2024, 5, 11, 9), local(2024, 5, 11, 12));  // the next day

  const auto d = dataOf(s);
  ASSERT_EQ(d.ivs.size(), 2u);
  EXPECT_EQ(d.ivs[0].count, 2);
  EXPECT_EQ(d.ivs[0].fFrom, catalog::localAt(2024, 5, 10, 11));
  EXPECT_EQ(d.ivs[0].fTo, catalog::localAt(2024, 5, 10, 12));
  EXPECT_EQ(d.ivs[0].to, catalog::localAt(2024, 5, 10, 10));
  EXPECT_EQ(d.ivs[1].count, 2);
  EXPECT_EQ(d.pendingCount, 2);
  EXPECT_DOUBLE_EQ(d.pendingTotal, 30.007);
  const json::Value& noSold = d.ivs[1].receipts[0];
  EXPECT_EQ(noSold["soldAt"].asString(), "2024-05-10T06:00:00.001Z");  // no sale time: the queued one
  const json::Value& r = d.ivs[1].receipts[1];
  EXPECT_EQ(r["kind"].asString(), "return");
  EXPECT_EQ(r["id"].asString(), ret);
  EXPECT_EQ(r["total"].asDouble(), 120);
  EXPECT_EQ(r["delayMin"].asInt(), 60);
  EXPECT_EQ(r["receiptNo"], s.value("SELECT receipt_no FROM sales WHERE id = ?", sold).asText());

  // The route: the envelope, the events, and the act from the same data.
  insert(s.db(), "audit_logs",
         {{"id", "caudit1"}, {"branch_id", s.branch()}, {"action", "ofd.offline"},
          {"details", sqlitedb::RawJson{R"({"error":"timeout"})"}}, {"created_at", local(2024, 5, 10, 9, 5)}});
  insert(s.db(), "audit_logs",
         {{"id", "caudit2"}, {"branch_id", s.branch()}, {"action", "ofd.online"}, {"created_at", local(2024, 5, 10, 11)}});
  auto a = s.get("/api/reports/offline-work?from=2024-05-10&to=2024-05-10");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& v = a.v["data"];
  EXPECT_EQ(v["thresholdMin"].asInt(), 15);
  EXPECT_EQ(json::marshal(v["pending"]), R"({"count":2,"total":30.01})");
  EXPECT_EQ(v["intervals"][0]["fiscalizedFrom"].asString(), "2024-05-10T06:00:00.000Z");
  EXPECT_EQ(v["intervals"][1]["total"].asDouble(), 170.01);
  EXPECT_EQ(json::marshal(v["events"]),
            R"([{"action":"ofd.offline","at":"2024-05-10T04:05:00.000Z","details":{"error":"timeout"}},)"
            R"({"action":"ofd.online","at":"2024-05-10T06:00:00.000Z","details":null}])");
  EXPECT_EQ(v["range"]["from"].asString(), "2024-05-09T19:00:00.000Z");
  EXPECT_EQ(s.get("/api/reports/offline-work?from=bad").status, kHandedOver);

  auto act = s.get("/api/reports/offline-work/act.xlsx?from=2024-05-10&to=2024-05-10");
  ASSERT_EQ(act.status, 200) << act.body;
  const catalog::xsheet sheet = catalog::readXlsx(act.body);
  std::string all;
  for (const auto& [num, row] : sheet.rows)
    for (const auto& [col, cell] : row) all += cell.text() + "|";
  EXPECT_NE(all.find("Ещё ждут передачи в ОФД (связь не восстановлена): 2 чек(ов) на сумму 30.01 ₸."), std::string::npos)
      << all;
  EXPECT_NE(all.find(s.value("SELECT receipt_no FROM sales WHERE id = ?", sold).asText()), std::string::npos);
}

TEST(OfflineWork, AReturnIdThatIsNotATextHandsOver) {
  DayShop s;
  Queue q(s);
  q.row("webkassa_return", "r1", R"({"returnId":42})", local(2024, 5, 10, 10), local(2024, 5, 10, 11));
  EXPECT_THROW(dataOf(s), catalog::ErrUnsupported);
  EXPECT_EQ(s.get("/api/reports/offline-work?from=2024-05-10&to=2024-05-10").status, kHandedOver);
  EXPECT_EQ(s.get("/api/reports/offline-work/act.xlsx?from=2024-05-10&to=2024-05-10").status, kHandedOver);
}

}  // namespace
