// The marketplace economics workbook and the price-bot parameters workbook.
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/exports/exportsources.h"
#include "catalog/exports/xlsxanswer.h"
#include "catalog/exports/xlsxexports.h"
#include "catalog/product/productlist.h"

namespace catalog {

namespace {

// A value written as it is when truthy: a number, a text or a boolean.
xlValue asIsIfTruthy(const json::Value& v) {
  // A falsy value gives "". A truthy array or object falls through to the default xlValue().
  if (!truthy(v)) return xlValue("");
  if (v.isString()) return xlValue(v.asString());
  if (v.isNumber()) return xlValue(v.asDouble());
  if (v.isBool()) return xlValue(v.asBool());
  return xlValue();
}

// Two known codes get Russian labels; any other text is written unchanged.
std::string payMode(const std::string& m) {
  if (m == "PAY_WITH_CREDIT") return "рассрочка/кредит";
  if (m == "PREPAID") return "безнал";
  return m;
}

// The payment-mode cell; ErrUnsupported for a value of another kind.
xlValue payModeCell(const json::Value& v) {
  if (v.isString()) return xlValue(payMode(v.asString()));
  // A falsy scalar gives an empty cell. Text is always mapped. Anything else throws, and the route
  // answers that through toLegacy.
  if (!truthy(v) && !v.isArray() && !v.isAnyObject()) return xlValue("");
  throw ErrUnsupported();
}

// Only a JSON true counts; a string or number never does.
bool flag(const json::Value& v) { return v.isBool() && v.asBool(); }

// The category filter: an item without a category counts as "none".
bool inCategory(const json::Value& order, const std::string& category) {
  // The order is kept when any one of its items matches. A missing or empty categoryId counts as
  // "none", so the filter value none selects orders that have an uncategorised item.
  const json::Value items = member(order, "items");
  // When items is not an array, the order never matches a category.
  if (!items.isArray()) return false;
  for (const auto& it : items.asArray()) {
    const json::Value c = member(it, "categoryId");
    const std::string cat = c.isString() && !c.asString().empty() ? c.asString() : std::string("none");
    if (cat == category) return true;
  }
  return false;
}

void boldRow(xlRow& row) { row.setFont(xlFont{true, false, 0, ""}); }

void widths(xlSheet& sh, double w) {
  // Every column up to maxCol gets the same width, including columns that have no header.
  for (int64_t c = 1; c <= sh.maxCol; ++c) sh.column(c).width = w;
}

}  // namespace

// The book has two sheets, the orders and the payouts per day. The header lists 15 columns in the
// same order as each cell list below.
xlBook economicsBook(const json::Array& orders, const json::Array& payouts) {
  xlBook book;
  xlSheet& sh = book.addSheet("Заказы");
  boldRow(sh.addRow({"№ заказа", "Дата оформления", "Дата выдачи", "Чек", "Способ оплаты", "Срок кредита, мес",
                     "Собирал", "Выручка", "Комиссия, %", "Комиссия", "Доставка", "Себестоимость", "Сборка", "Маржа",
                     "Возврат"}));
  double revenue = 0, commission = 0, delivery = 0, cost = 0, assembly = 0, margin = 0;
  for (const auto& o : orders) {
    const json::Value code = member(o, "orderCode");
    // A single order whose code is not text makes the whole book fail.
    if (!code.isString()) throw ErrUnsupported();
    const double rv = num(member(o, "revenue")), cm = num(member(o, "commission")), dl = num(member(o, "delivery")),
                 cs = num(member(o, "cost")), as = num(member(o, "assembly")), mg = num(member(o, "margin"));
    // The totals add up the raw figures; rounding to two places happens only in the totals row.
    revenue += rv;
    commission += cm;
    delivery += dl;
    cost += cs;
    assembly += as;
    margin += mg;
    // Both flags set gives a full return, returned alone gives a partial return, and anything else
    // gives an empty cell.
    const bool returned = flag(member(o, "returned")), full = flag(member(o, "fullyReturned"));
    sh.addRow({code.asString(), ruDT(member(o, "createdDate")), ruDT(member(o, "date")),
               asIsIfTruthy(member(o, "receiptNo")), payModeCell(member(o, "paymentMode")),
               asIsIfTruthy(member(o, "creditTerm")), asIsIfTruthy(member(o, "soldBy")), rv,
               num(member(o, "commissionPct")), cm, dl, cs, as, mg,
               returned && full ? "возврат" : returned ? "частичный возврат" : ""});
  }
  // Only the money columns are totalled. The commission percent and credit term cells stay empty.
  boldRow(sh.addRow({"Итого", "", "", "", "", "", "", round2(revenue), "", round2(commission), round2(delivery),
                     round2(cost), round2(assembly), round2(margin), ""}));
  widths(sh, 16);

  xlSheet& pay = book.addSheet("Выплаты по дням");
  boldRow(pay.addRow({"Дата выдачи", "Заказов", "Выручка", "Комиссия", "Доставка", "К получению"}));
  double net = 0;
  for (const auto& d : payouts) {
    net += num(member(d, "net"));
    // A date given as text is written as it is; any other date value is written through float64Of.
    pay.addRow({member(d, "date").isString() ? xlValue(member(d, "date").asString()) : float64Of(member(d, "date")),
                num(member(d, "orders")), num(member(d, "revenue")), num(member(d, "commission")),
                num(member(d, "delivery")), num(member(d, "net"))});
  }
  // Only the net column is totalled on the payouts sheet.
  boldRow(pay.addRow({"Итого", "", "", "", "", round2(net)}));
  widths(pay, 16);
  return book;
}

void varadEconomicsXlsx(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto& src = exportSources(p);
  // A missing economics source, a query that does not parse, or a period that cannot be read all
  // go to toLegacy before any read.
  if (!src.economics) return toLegacy(p, w, r, std::string());
  auto q = expressQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, std::string());
  auto period = src.economics->period(*q);
  if (!period) return toLegacy(p, w, r, std::string());
  // Any dateBy other than "created" means completed.
  const std::string dateBy = qv(*q, "dateBy") == "created" ? "created" : "completed";
  json::Value report;
  try {
    report = src.economics->report(p, r.ctx, u.BranchID, *period, dateBy);
  } catch (const std::exception& e) {
    // A report failure is answered by the economics source's own fail with status 500. Failures
    // while building the book use the shared fail instead.
    return src.economics->fail(p, w, r, e, 500);
  }
  try {
    const std::string category = qv(*q, "category");
    const json::Value rowsV = member(report, "rows");
    json::Array kept;
    // With no category every row is kept. A report whose rows are not an array gives an empty
    // sheet.
    if (rowsV.isArray())
      for (const auto& o : rowsV.asArray())
        if (category.empty() || inCategory(o, category)) kept.push_back(o);
    json::Array payouts;
    // With a category, the payouts are recomputed from the kept rows only. Otherwise the report's
    // own payouts are used when they form an array, and there are none otherwise.
    if (!category.empty()) {
      payouts = src.economics->payouts(kept);
    } else if (const json::Value pv = member(report, "payouts"); pv.isArray()) {
      payouts = pv.asArray();
    }
    xlBook book = economicsBook(kept, payouts);
    // The file name carries the local start and end days of the period.
    sendXlsx(w, book, "varad-economics-" + dayLocal(period->from) + "-" + dayLocal(period->to) + ".xlsx");
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, std::string());
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

namespace {

const char* const kBotHeaders[17] = {"Артикул Varad", "Товар", "Закуп", "Цена зала", "Цена Varad", "Категория Varad",
                                     "Комиссия %", "Пол", "Потолок", "Бот вкл", "Стратегия", "Мин цена", "Макс цена",
                                     "ROI пола %", "ROI потолка %", "Шаг", "Автоповышение"};
// Columns are counted from 1. The note row marks columns 10 to 17 as editable on upload.
constexpr int kFirstEditable = 10;  // columns 10 to 17

// Null becomes an empty cell. Any other value goes through num, so a missing value that is not
// null becomes a number.
xlValue numOrEmpty(const json::Value& v) { return v.isNull() ? xlValue("") : xlValue(num(v)); }

}  // namespace

// Row 1 holds the 17 headers, row 2 holds the note, and each link follows. calcs is read at the
// same index as links, so it needs at least as many entries.
xlBook botParamsBook(const json::Array& links, const std::vector<json::Value>& calcs) {
  xlBook book;
  xlSheet& sh = book.addSheet("Бот Varad");
  std::vector<xlValue> head(std::begin(kBotHeaders), std::end(kBotHeaders)), note;
  boldRow(sh.addRow(std::move(head)));
  // Example: column 9 gets an empty note and column 10 gets the upload hint.
  for (int c = 1; c <= 17; ++c)
    note.emplace_back(c >= kFirstEditable
                          ? "можно менять при загрузке; пусто — не трогать, «-» — сбросить на «как у магазина»"
                          : "");
  sh.addRow(std::move(note)).setFont(xlFont{false, true, 0, "FF999999"});
  for (size_t i = 0; i < links.size(); ++i) {
    const json::Value& l = links[i];
    const json::Value& c = calcs[i];
    const json::Value strategy = member(l, "strategy"), autoRaise = member(l, "autoRaise");
    // The cells follow kBotHeaders. The sale price, commission, floor and ceiling come from the
    // calc; the rest come from the link row and its joined product.
    sh.addRow({textOf(l, "varadSku"), textOf(l, "pName"), num(member(l, "pPriceIn")), num(member(l, "pPriceOut")),
               num(member(c, "price")), textOf(l, "varadCategory"), num(member(c, "commissionPct")),
               numOrEmpty(member(c, "floor")), numOrEmpty(member(c, "ceiling")),
               flag(member(l, "botEnabled")) ? "да" : "нет",
               strategy.isString() ? strategy.asString() : std::string(), numOrEmpty(member(l, "minPrice")),
               numOrEmpty(member(l, "maxPrice")), numOrEmpty(member(l, "minRoi")), numOrEmpty(member(l, "maxRoi")),
               numOrEmpty(member(l, "stepPrice")),
               autoRaise.isBool() ? xlValue(autoRaise.asBool() ? "да" : "нет") : xlValue("")});
  }
  widths(sh, 16);
  return book;
}

void botParamsXlsx(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto& src = exportSources(p);
  if (!src.bot) return toLegacy(p, w, r, std::string());
  try {
    // Because of the left join, a link without a product still yields a row, with no name or
    // prices. Links are ordered by updated_at descending, then id.
    json::Array links = rowsAsMaps(r.ctx, p.db(),
                                   "SELECT l.*, p.name p_name, p.price_in p_price_in, p.price_out p_price_out FROM "
                                   "varad_product_links l\n  LEFT JOIN products p ON p.id = l.product_id WHERE "
                                   "l.branch_id = ? ORDER BY l.updated_at DESC, l.id ASC",
                                   u.BranchID);
    // The settings and shop table are read once and passed to every calc.
    const json::Value settings = src.bot->settings(p, r.ctx, u.BranchID);
    const json::Value table = src.bot->shopTable(p, r.ctx);
    std::vector<json::Value> calcs;
    calcs.reserve(links.size());
    for (const auto& l : links) {
      auto c = src.bot->calc(table, l, num(member(l, "pPriceIn")), num(member(l, "pPriceOut")), settings);
      // If any link's calc gives no result, the whole download goes to toLegacy and no book is
      // built.
      if (!c) return toLegacy(p, w, r, std::string());
      calcs.push_back(std::move(*c));
    }
    xlBook book = botParamsBook(links, calcs);
    sendXlsx(w, book, "varad-bot-params.xlsx");
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, std::string());
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
