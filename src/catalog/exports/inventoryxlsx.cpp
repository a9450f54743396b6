// The inventory count sheet and the act of work without a connection to the
// fiscal data operator.
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/exports/exportsources.h"
#include "catalog/exports/xlsxanswer.h"
#include "catalog/exports/xlsxexports.h"
#include <fmt/format.h>

namespace catalog {

// Sets no source. While nothing else fills the inventory source, inventoryExport sends every
// request to the legacy handler.
void installInventoryDocs(Products&) {
  // The computed inventory document belongs to the inventory counts; until
  // they provide it the download goes to the fallback.
}

namespace {

// Unknown types are shown as their raw text.
std::string typeLabel(const std::string& t) {
  if (t == "full") return "полная";
  if (t == "partial") return "частичная";
  if (t == "edit") return "с редактированием";
  return t;
}

std::string textOrEmpty(const json::Value& v) { return v.isString() ? v.asString() : std::string(); }

// A time that is not text, or cannot be parsed, becomes an empty text instead of an error.
std::string dateTimeOf(const json::Value& v) {
  auto t = v.isString() ? parseRFC3339(v.asString()) : std::nullopt;
  return t ? ruDateTime(*t) : std::string();
}

std::string numText(const json::Value& v) { return jsNumStr(num(v)); }

// One shared bold font object is set on the row and on each of its existing cells. The fill goes
// on the cells only, and only when it is non-empty.
void boldRow(xlRow& row, const std::string& fill = "") {
  auto bold = std::make_shared<xlFont>(xlFont{true, false, 0, ""});
  row.style.Font = bold;
  for (auto& [c, cell] : row.cells) {
    cell.style().Font = bold;
    if (!fill.empty()) cell.style().Fill = fill;
  }
}

}  // namespace

// Builds one sheet: a title, dates, counted and matched figures, shortage and surplus, a blank
// row, a bold filled column header, then one row per item. frozenY 6 matches the header's
// position: title, dates, counts, shortage/surplus, blank row, header. A non-array items member
// gives the header with no item rows.
xlBook inventoryBook(const json::Value& doc) {
  const json::Value inv = member(doc, "inventory"), sum = member(doc, "summary"), items = member(doc, "items");
  xlBook book;
  xlSheet& sh = book.addSheet("Инвентаризация");
  sh.addRow({"Инвентаризация (" + typeLabel(jsString(member(inv, "type"))) + ")"});
  const json::Value confirmed = member(inv, "confirmedAt");
  sh.addRow({"Начата: " + dateTimeOf(member(inv, "createdAt")),
             truthy(confirmed) ? "Закрыта: " + dateTimeOf(confirmed) : std::string("Статус: идёт")});
  sh.addRow({"Посчитано SKU: " + numText(member(sum, "counted")) + " из " + numText(member(sum, "totalPositions")),
             "Сошлось: " + numText(member(sum, "matched"))});
  sh.addRow({"Недостача: " + numText(member(sum, "shortageQty")) + " шт (" + numText(member(sum, "shortageValue")) +
                 " ₸)",
             "Излишек: " + numText(member(sum, "surplusQty")) + " шт (" + numText(member(sum, "surplusValue")) +
                 " ₸)"});
  sh.addRow();
  boldRow(sh.addRow({"Товар", "Штрихкод", "Размер", "Цвет", "Система", "Факт", "Продано с начала счёта",
                     "Расхождение", "Себестоимость", "Статус"}),
          "FFE8F0FE");
  if (items.isArray())
    for (const auto& it : items.asArray()) {
      // Only an explicit boolean true counts as counted. For an uncounted item the fact, sold and
      // difference cells are empty strings, while the system quantity and cost are still shown.
      const bool counted = member(it, "counted").isBool() && member(it, "counted").asBool();
      const json::Value name = member(it, "name");
      sh.addRow({name.isString() ? xlValue(name.asString()) : xlValue(),
                 textOrEmpty(member(it, "barcode")), textOrEmpty(member(it, "size")), textOrEmpty(member(it, "color")),
                 float64Of(member(it, "qtySystem")),
                 counted ? float64Of(member(it, "qtyFact")) : xlValue(""),
                 counted ? float64Of(member(it, "sold")) : xlValue(""),
                 counted ? float64Of(member(it, "diff")) : xlValue(""), float64Of(member(it, "priceIn")),
                 counted ? "посчитан" : "не посчитан"});
    }
  // Column 1 holds item names and is widest. Columns 2 to 10 cover the other nine headers.
  sh.column(1).width = 34;
  for (int64_t c = 2; c <= 10; ++c) sh.column(c).width = 14;
  sh.frozenY = 6;
  return book;
}

// Fetches the inventory document for the path id in the user's branch from the registered source.
// A missing source or ErrUnsupported goes to the legacy handler, a missing document answers 404,
// and any other exception goes to fail. The file name uses the document's inventory id.
void inventoryExport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto& src = exportSources(p);
  if (!src.inventory) return toLegacy(p, w, r, std::string());
  try {
    auto doc = src.inventory->document(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!doc) return bad(w, 404, "Инвентаризация не найдена");
    xlBook book = inventoryBook(*doc);
    sendXlsx(w, book, "inventory_" + jsString(member(member(*doc, "inventory"), "id")) + ".xlsx");
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, std::string());
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Builds the act sheet. It starts with a branch header: the name or a default, the non-empty parts
// of region, city and address joined by commas, then BIN and phone when present. Next come the
// title and period, then either the interval sentence with two tables or one line stating there
// were no delays. A pending line follows when pendingCount is above zero, and signature lines
// close the sheet.
xlBook offlineActBook(const json::Value& branch, SysTime from, SysTime to, const json::Value& data) {
  xlBook book;
  xlSheet& sh = book.addSheet("Акт");
  const std::string name = textOrEmpty(member(branch, "name"));
  sh.addRow({name.empty() ? std::string("Магазин") : name}).setFont(xlFont{true, false, 13, ""});
  std::string place;
  for (const char* k : {"region", "city", "address"}) {
    const std::string s = textOrEmpty(member(branch, k));
    if (s.empty()) continue;
    if (!place.empty()) place += ", ";
    place += s;
  }
  if (!place.empty()) sh.addRow({place});
  if (auto bin = textOrEmpty(member(branch, "bin")); !bin.empty()) sh.addRow({"БИН/ИИН: " + bin});
  if (auto phone = textOrEmpty(member(branch, "phone")); !phone.empty()) sh.addRow({"Тел: " + phone});
  sh.addRow();
  sh.addRow({"Акт о работе кассы без доступа к сети"}).setFont(xlFont{true, false, 14, ""});
  sh.addRow({"Период: " + ruDT(from) + " — " + ruDT(to)});
  sh.addRow();

  const json::Value iv = member(data, "intervals");
  // An intervals member that is not an array counts as an empty list, which leads to the no-delay
  // line.
  const json::Array none;
  const json::Array& intervals = iv.isArray() ? iv.asArray() : none;
  auto span = [](const json::Value& a, const json::Value& b) { return ruDT(a) + " — " + ruDT(b); };
  if (!intervals.empty()) {
    std::string queued, sent;
    // Both lists are joined with "; ", so the queued and sent periods line up by position. Two
    // intervals give "a — b; c — d" in each list.
    for (size_t i = 0; i < intervals.size(); ++i) {
      const auto& x = intervals[i];
      if (i) {
        queued += "; ";
        sent += "; ";
      }
      queued += span(member(x, "from"), member(x, "to"));
      sent += span(member(x, "fFrom"), member(x, "fTo"));
    }
    xlRow& sentence = sh.addRow({"В период(ы) " + queued +
                                 " касса работала без связи с ОФД; чеки сохранены в кассе и переданы в ОФД после "
                                 "восстановления связи: " +
                                 sent + "."});
    // The long sentence wraps inside its first cell, which is merged across columns 1 to 7 of its
    // own row.
    xlStyle& st = sentence.cell(1).style();
    st.Wrap = true;
    st.VAlign = "top";
    sh.merge(sentence.num, 1, sentence.num, 7);
    sh.addRow();
    boldRow(sh.addRow({"Начало", "Конец", "Чеков", "Сумма", "Переданы с", "по"}));
    for (const auto& x : intervals)
      sh.addRow({ruDT(member(x, "from")), ruDT(member(x, "to")), float64Of(member(x, "count")),
                 round2(num(member(x, "total"))), ruDT(member(x, "fFrom")), ruDT(member(x, "fTo"))});
    sh.addRow();
    boldRow(sh.addRow({"№ чека", "Вид", "Время продажи", "Время передачи в ОФД", "Задержка, мин", "Сумма",
                       "№ фискального чека"}));
    // The receipts table lists the receipts of all intervals in interval order, and an interval
    // without a receipts array adds nothing. Any kind other than "return" is shown as a sale.
    for (const auto& x : intervals) {
      const json::Value rs = member(x, "receipts");
      if (!rs.isArray()) continue;
      for (const auto& rc : rs.asArray())
        sh.addRow({jsString(member(rc, "receiptNo")),
                   member(rc, "kind").isString() && member(rc, "kind").asString() == "return" ? "возврат" : "продажа",
                   ruDT(member(rc, "soldAt")), ruDT(member(rc, "fiscalizedAt")), float64Of(member(rc, "delayMin")),
                   float64Of(member(rc, "total")), jsString(member(rc, "webkassaCheckNo"))});
    }
  } else {
    sh.addRow({"За указанный период касса передавала чеки в ОФД без задержек (порог — 15 минут)."});
  }
  // pendingCount is compared as a number, then printed as an integer beside the total rounded to
  // two places.
  const double pending = num(member(data, "pendingCount"));
  if (pending > 0) {
    sh.addRow();
    sh.addRow({fmt::format("Ещё ждут передачи в ОФД (связь не восстановлена): {} чек(ов) на сумму {} ₸.",
                           asInt(member(data, "pendingCount")), jsNumStr(round2(num(member(data, "pendingTotal")))))});
  }
  sh.addRow();
  sh.addRow();
  sh.addRow({"Руководитель ____________________", "", "", "Бухгалтер ____________________"});
  sh.column(1).width = 20;
  // Column widths are set up to maxCol, the widest column actually used.
  for (int64_t c = 2; c <= sh.maxCol; ++c) sh.column(c).width = 16;
  return book;
}

// Needs both the period source and the offline-work source. The period comes from the request, and
// a refused period goes to the legacy handler. A missing branch row gives an empty map, so the
// header falls back to the default name. The file name carries the local day of each end of the
// period.
void offlineWorkAct(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto& src = exportSources(p);
  if (!src.periods || !src.offline) return toLegacy(p, w, r, std::string());
  auto period = src.periods->period(p, r);
  if (!period) return toLegacy(p, w, r, std::string());
  try {
    json::Value data = src.offline->data(p, r.ctx, u.BranchID, *period);
    auto branch = one(r.ctx, p.db(), "SELECT name, region, city, address, phone, bin FROM branches WHERE id = ? LIMIT 1",
                      u.BranchID);
    xlBook book = offlineActBook(branch ? *branch : json::Value(json::Map()), period->from, period->to, data);
    sendXlsx(w, book,
             "offline-work-" + dayLocal(period->from) + "-" + dayLocal(period->to) + ".xlsx");
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, std::string());
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
