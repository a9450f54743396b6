// The partner report as the "Партнёры" workbook.
#include <fmt/format.h>

#include "catalog/clients/partnerreport.h"
#include "catalog/core/xlsxwrite.h"
#include "catalog/exports/xlsxanswer.h"
#include "catalog/reports/reportrange.h"

namespace catalog {

namespace {

std::string ruDay(StatTime t) {
  const LocalDate d = localDate(t);
  return fmt::format("{:02}.{:02}.{:04}", d.day, d.month, d.year);
}

}  // namespace

xlBook partnersBook(const PartnersReport& rep, StatTime from, StatTime to, bool withProfit) {
  xlBook book;
  xlSheet& sh = book.addSheet("Партнёры");
  auto bold = std::make_shared<xlFont>();
  bold->Bold = true;
  auto title = std::make_shared<xlFont>();
  title->Bold = true;
  title->Size = 14;
  sh.addRow({"Покупки партнёров"}).setFont(*title);
  sh.addRow({"Период: " + ruDay(from) + " — " + ruDay(to)});
  sh.addRow({"Сумма — товар, который партнёр взял (и в долг тоже), за вычетом возвратов. Возврат считается в день "
             "возврата."});
  sh.addRow({});
  std::vector<xlValue> head{"Партнёр", "Телефон", "Группа", "Чеков", "Взял на сумму", "Возвраты", "Итого", "Средний чек",
                            "Штук", "Средняя цена за шт."};
  if (withProfit) head.push_back("Прибыль");
  head.push_back("Долг");
  head.push_back("Последняя покупка");
  sh.addRow(head).setFont(*bold);
  auto numbers = [&](std::vector<xlValue>& cells, const json::Map& m) {
    for (const char* k : {"checks", "total", "returns", "net", "avgCheck", "units", "avgUnitPrice"})
      cells.push_back(float64Of(*m.get(k)));
    if (withProfit) cells.push_back(float64Of(*m.get("profit")));
    cells.push_back(float64Of(*m.get("debt")));
  };
  for (const auto& row : rep.rows) {
    const json::Map& m = row.asMap();
    std::string name = row["name"].isString() ? row["name"].asString() : std::string();
    if (!(row["isActive"].isBool() && row["isActive"].asBool())) name += " (убран из списка)";
    const std::string phone = row["phone"].isString() ? row["phone"].asString() : std::string();
    std::vector<xlValue> cells{name, phone.empty() ? std::string() : "+" + phone,
                               row["group"].isString() ? row["group"].asString() : std::string("—")};
    numbers(cells, m);
    cells.push_back(ruDT(row["lastSaleAt"]));
    sh.addRow(cells);
  }
  std::vector<xlValue> total{fmt::format("Итого партнёров: {}", rep.rows.size()), "", ""};
  numbers(total, rep.total);
  total.push_back("");
  sh.addRow(total).setFont(*bold);
  sh.column(1).width = 34;
  for (int64_t c = 2; c <= static_cast<int64_t>(head.size()); ++c) sh.column(c).width = 18;
  return book;
}

void sendPartnersXlsx(Products&, net::ResponseWriter& w, const PartnersReport& rep, StatTime from, StatTime to,
                      bool withProfit) {
  sendXlsx(w, partnersBook(rep, from, to, withProfit), "partners-" + dayLocal(from) + "-" + dayLocal(to) + ".xlsx");
}

}  // namespace catalog
