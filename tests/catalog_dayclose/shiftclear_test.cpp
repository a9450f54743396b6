// Shift clearing and the sweep of receipts left open in closed shifts, on
// the real store: what blocks, what goes, and that a receipt which gains a
// line or a payment meanwhile is never deleted with the empty ones.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "catalog/dayclose/shiftclear.h"
#include "catalog_dayclose/dayshop.h"

namespace {

using daytest::DayShop;
using daytest::local;
using saletest::bg;
using zktest::insert;

std::string openReceipt(DayShop& s, const std::string& shift, int n, bool line = false, bool paid = false,
                        bool deducted = false) {
  const std::string id = "copen" + std::to_string(n) + "aaaaaaaaaaaaaaaaa";
  insert(s.db(), "sales",
         {{"id", id}, {"branch_id", s.branch()}, {"shift_id", shift}, {"user_id", s.shop->st.owner.id},
          {"receipt_no", "O-" + std::to_string(n)}, {"status", "open"}, {"stock_deducted", deducted}});
  if (line)
    insert(s.db(), "sale_items",
           {{"id", id + "l"}, {"sale_id", id}, {"product_id", saletest::kWater}, {"qty", 1}, {"price_out_base", 500},
            {"price_out_actual", 500}, {"total", 500}});
  if (paid) insert(s.db(), "sale_payments", {{"id", id + "p"}, {"sale_id", id}, {"payment_type", "cash"}, {"amount", 500}});
  return id;
}

TEST(ShiftClear, BlockingReceiptsAndTheMessage) {
  DayShop s;
  for (int i = 1; i <= 7; i++) openReceipt(s, saletest::kShift, i, i % 2 == 1, i % 2 == 0);
  const std::string empty = openReceipt(s, saletest::kShift, 8);
  catalog::ShiftBusy busy = catalog::closeShiftSessions(s.p(), bg(), saletest::kShift, false);
  EXPECT_EQ(busy.blocking, 7);
  ASSERT_EQ(busy.receipts.size(), 7u);
  EXPECT_EQ(catalog::busySalesMessage(busy.blocking, busy.receipts),
            "Есть незавершённые чеки: 7 (O-1, O-2, O-3, O-4, O-5) — закройте или отмените их (отложку верните в "
            "отложку), потом закрывайте смену");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id = ?", empty), 1);  // nothing changed
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM pos_sessions WHERE shift_id = ?", saletest::kShift), 2);
}

TEST(ShiftClear, ALineAddedDuringTheClearingKeepsTheReceipt) {
  DayShop s;
  // A till adds a first line to an empty receipt while the shift is being
  // cleared: whichever comes first, a receipt whose line was written exists.
  for (int round = 0; round < 30; round++) {
    s.db().exec(bg(), "DELETE FROM sales WHERE status = 'open'");
    const std::string id = openReceipt(s, saletest::kShift, 100 + round);
    std::atomic<bool> lineWritten{false};
    std::thread till([&] {
      try {
        insert(s.db(), "sale_items",
               {{"id", id + "l"}, {"sale_id", id}, {"product_id", saletest::kWater}, {"qty", 1},
                {"price_out_base", 500}, {"price_out_actual", 500}, {"total", 500}});
        lineWritten = true;
      } catch (const std::exception&) {
        // the receipt was gone first
      }
    });
    try {
      catalog::closeShiftSessions(s.p(), bg(), saletest::kShift, false);
    } catch (const std::exception&) {
    }
    till.join();
    if (lineWritten) EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id = ?", id), 1) << round;
  }
}

TEST(ShiftClear, SweepOfClosedShifts) {
  DayShop s;
  insert(s.db(), "shifts",
         {{"id", "cshiftold"}, {"branch_id", s.branch()}, {"user_id", s.shop->st.owner.id}, {"status", "closed"},
          {"opened_at", local(2024, 5, 9, 8)}, {"closed_at", local(2024, 5, 9, 20)}});
  const std::string orphan = openReceipt(s, "cshiftold", 1, true);
  const std::string paid = openReceipt(s, "cshiftold", 2, true, true);
  const std::string deducted = openReceipt(s, "cshiftold", 3, true, false, true);
  const std::string live = openReceipt(s, saletest::kShift, 4);
  catalog::dropOrphanSales(s.p(), bg());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id = ?", orphan), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sale_items WHERE sale_id = ?", orphan), 0);
  for (const auto& kept : {paid, deducted, live}) EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id = ?", kept), 1);

  // 250 orphans: the 200 with the smallest ids first, the rest next time.
  for (int i = 0; i < 250; i++) {
    char id[32];
    snprintf(id, sizeof id, "corph%03daaaaaaaaaaaaaaa", i);
    insert(s.db(), "sales",
           {{"id", id}, {"branch_id", s.branch()}, {"shift_id", "cshiftold"}, {"user_id", s.shop->st.owner.id},
            {"receipt_no", std::string("Z-") + std::to_string(i)}, {"status", "open"}});
  }
  catalog::dropOrphanSales(s.p(), bg());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id LIKE 'corph%'"), 50);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id = 'corph249aaaaaaaaaaaaaaa'"), 1);
  catalog::dropOrphanSales(s.p(), bg());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id LIKE 'corph%'"), 0);
}

}  // namespace
