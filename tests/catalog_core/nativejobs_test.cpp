// The catalog's store jobs: the nightly timesheet close over every branch
// (with fake staff-time operations) and the product change retention.
#include <gtest/gtest.h>

#include "catalog/core/nativejobs.h"
#include "catalog_core/helpers.h"
#include "sqlitedb/helpers.h"

using cctest::bg;

namespace {

void addBranch(cctest::Store& st, const std::string& id) {
  st.db.exec(bg(), "INSERT INTO branches (id, name, updated_at) VALUES (?, ?, UTC_TIMESTAMP(3))", id, "Филиал " + id);
}

}  // namespace

TEST(StoreJobsCatalog, NightlyTimesheetGoesOnPastAFailingBranch) {
  cctest::Store st(false);
  for (const char* id : {"b3", "b1", "b2", "b4"}) addBranch(st, id);
  EXPECT_EQ(catalog::branches(*st.svc, bg()), (std::vector<std::string>{"b1", "b2", "b3", "b4"}));

  std::vector<std::string> closed;
  catalog::TimesheetOps ops;
  ops.config = [](const platform::Context&, const std::string& b) {
    if (b == "b2") throw std::runtime_error("настройка не прочитана");
    catalog::TsConfig c;
    c.valid = b != "b4";  // b4's settings are not usable numbers
    c.lateToleranceMin = 10;
    c.dayStartHour = 5;
    return c;
  };
  ops.nightly = [&](const platform::Context&, const std::string& b, const catalog::TsConfig& c) {
    closed.push_back(b + ":" + std::to_string(c.dayStartHour));
    return catalog::TsSummary{};
  };
  zktest::LogCapture log;
  catalog::NightlyTimesheet(*st.svc, bg(), ops);
  std::string text = log.take();
  EXPECT_EQ(closed, (std::vector<std::string>{"b1:5", "b3:5"}));
  EXPECT_NE(text.find("[ТАБЕЛЬ] b2: настройка не прочитана"), std::string::npos) << text;
  EXPECT_NE(text.find("[ТАБЕЛЬ] b4: настройки табеля неверны — филиал пропущен"), std::string::npos) << text;

  // A failing branch list stops the run with its own line.
  st.db.close();
  zktest::LogCapture log2;
  catalog::NightlyTimesheet(*st.svc, bg(), ops);
  EXPECT_NE(log2.take().find("[ТАБЕЛЬ] ночной пересчёт: "), std::string::npos);
}

TEST(StoreJobsCatalog, ProductChangeRetentionKeepsTwoYears) {
  cctest::Store st;
  std::string branch = st.branch();
  st.db.exec(bg(), "INSERT INTO products (id, branch_id, name, updated_at) VALUES ('p1', ?, 'Чай', UTC_TIMESTAMP(3))",
             branch);
  auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours(10);
  auto cutoff = now - std::chrono::hours(24 * 730);
  struct Row {
    const char* id;
    std::chrono::system_clock::time_point at;
  };
  const Row rows[] = {{"exact", cutoff},
                      {"older", cutoff - std::chrono::milliseconds(1)},
                      {"much-older", cutoff - std::chrono::hours(24 * 400)},
                      {"young", now - std::chrono::hours(1)}};
  for (const auto& r : rows)
    st.db.exec(bg(),
               "INSERT INTO product_changes (id, branch_id, product_id, field, created_at) VALUES (?, ?, 'p1', 'price', ?)",
               r.id, branch, std::chrono::time_point_cast<std::chrono::milliseconds>(r.at));
  {
    zktest::LogCapture log;
    catalog::ProductChangesRetention(*st.svc, bg(), now);
    EXPECT_NE(log.take().find("[журнал товара] удалено старых записей: 2"), std::string::npos);
  }
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM product_changes WHERE id IN ('exact', 'young')"), 2);
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM product_changes"), 2);
  {
    zktest::LogCapture log;
    catalog::ProductChangesRetention(*st.svc, bg(), now);
    EXPECT_EQ(log.take(), "");  // nothing deleted, nothing logged
  }
}
