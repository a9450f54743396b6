/*
 * HTTP handlers for the operator actions: checking a receipt, closing the shift, cash in and out,
 * the connection test, the print form, the X report and the last Z report. Each goes through
 * ofdCallOr, which yields the provider, the mock flag, the cashbox and the call's answer, or else
 * writes the response itself and yields nothing, in which case the handler just returns. Handlers
 * then map provider "none" and mock adapters to fixed answers and translate the operator's answer
 * into the success/message/data envelope through okData. Close-shift, print-form and cash in/out
 * failures answer 502 with the operator's error. Body-reading handlers pass an unreadable body to
 * toLegacy, and query handlers pass an unparsable query to p.fallback.
 */
#include "catalog/fiscal/wkactions.h"

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/settings.h"
#include "catalog/fiscal/wkfront.h"
#include "catalog/fiscal/wkreconcile.h"
#include "catalog/ofd/ofdexchange.h"
#include "catalog/ofd/ofdhelpers.h"
#include "catalog/ofd/ofdjs.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog/product/productlist.h"

namespace catalog {

namespace {

const char* const kOff = "ОФД выключен (магазин работает со своей кассой)";

void okData(net::ResponseWriter& w, json::Value data, const std::string& message = "OK") {
  writeJSON(w, 200, json::Map{{"success", true}, {"message", message}, {"data", std::move(data)}});
}

// Example: an error of "" or null is not truthy, so def is returned.
std::string errOr(const json::Value& r, const std::string& def) {
  const json::Value e = r["error"];
  return truthy(e) ? jsAnyString(e) : def;
}

// The members of r copied when r holds them.
void copyPresent(json::Map& into, const json::Value& r, std::initializer_list<const char*> keys) {
  // Keys that r lacks are left out of into, and an r that is not an object copies nothing.
  for (const char* k : keys)
    if (const json::Value* v = r.isAnyObject() ? r.get(k) : nullptr) into.set(k, *v);
}

}  // namespace

void wkVerifyCheck(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // The sale is looked up within the user's branch, so a sale from another branch answers 404 just
  // like a missing one.
  std::optional<json::Value> sale;
  try {
    sale = one(r.ctx, p.db(),
               "SELECT id, total_net, is_fiscalized, webkassa_check_no, ofd_ticket_id FROM sales WHERE id = ? AND "
               "branch_id = ? LIMIT 1",
               r.pathValue("saleId"), u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (!sale) return bad(w, 404, "Чек не найден");
  const double ours = num(member(*sale, "totalNet"));
  json::Map data{{"saleId", member(*sale, "id")}, {"ourTotal", ours}};
  // A sale that is not fiscalised, or has no check number, is answered without calling the
  // operator.
  if (!(truthy(member(*sale, "isFiscalized")) && truthy(member(*sale, "webkassaCheckNo")))) {
    data.set("fiscalized", false);
    data.set("found", false);
    return okData(w, std::move(data));
  }
  auto a = ofdCallOr(p, w, r, "/webkassa/verify-check/:saleId", "verify",
                     json::Map{{"saleId", member(*sale, "id")}, {"ticketId", member(*sale, "ofdTicketId")}}, u);
  if (!a) return;
  const json::Value& rv = a->r;
  data.set("fiscalized", true);
  const json::Value found = rv.isAnyObject() ? rv["found"] : json::Value();
  // found has three outcomes: false, true, or anything else (absent, null or another value). In
  // the last case found is null and exactly one of unsupported and unverified is true.
  if (found == json::Value(false)) {
    data.set("found", false);
    if (const json::Value* e = rv.get("error")) data.set("error", *e);
  } else if (found == json::Value(true)) {
    data.set("found", true);
    const json::Value* t = rv.get("total");
    data.set("webkassaTotal", t ? *t : json::Value());
    // Totals match when they differ by less than 0.5: 1000.3 against 1000 matches, 1000.6 does
    // not. A null total gives a null match.
    data.set("match", t && !t->isNull() ? json::Value(std::fabs(jsNumOf(*t) - ours) < 0.5) : json::Value());
    data.set("webkassaCheckNo", member(*sale, "webkassaCheckNo"));
  } else {
    const bool unsupported = rv.isAnyObject() && truthy(rv["unsupported"]);
    data.set("found", nullptr);
    data.set("unsupported", unsupported);
    data.set("unverified", !unsupported);
    if (const json::Value* e = rv.isAnyObject() ? rv.get("error") : nullptr) data.set("error", *e);
  }
  json::Value dv(std::move(data));
  okData(w, jsonSafe(dv));
}

void wkCloseShift(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // The body is only checked for readability; its content does not shape the close request.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto a = ofdCallOr(p, w, r, "/webkassa/close-shift", "close-shift", {}, u);
  if (!a) return;
  if (a->provider == "none") return bad(w, 400, kOff);
  if (a->isMock) return bad(w, 400, "ОФД не настроен");
  const json::Value& rv = a->r;
  if (truthy(rv["success"])) {
    json::Map data;
    copyPresent(data, rv, {"zReportId", "alreadyClosed"});
    // alreadyClosed takes precedence over the Z-report number in the message.
    const std::string msg = truthy(rv["alreadyClosed"])
                                ? "Смена уже была закрыта"
                                : "Смена ОФД закрыта (Z-отчёт № " + jsTemplate(rv, "zReportId") + ")";
    return okData(w, std::move(data), msg);
  }
  bad(w, 502, errOr(rv, "Не удалось закрыть смену ОФД"));
}

void wkMoneyOperation(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  // A state call comes first, so "none" and mock setups are refused before the sum is checked.
  auto st = ofdCallOr(p, w, r, "/webkassa/money-operation", "state", {}, u);
  if (!st) return;
  if (st->provider == "none") return bad(w, 400, kOff);
  if (st->isMock) return bad(w, 400, "ОФД не настроен");
  // Any type other than exactly "in", including an absent one, becomes "out".
  const std::string type = b.obj["type"] == json::Value("in") ? "in" : "out";
  const double sum = jsNumOf(b.obj.get("sum"));
  // A sum that is not finite is no amount either.
  if (!(sum > 0) || !std::isfinite(sum)) return bad(w, 400, "Сумма должна быть > 0");
  auto a = ofdCallOr(p, w, r, "/webkassa/money-operation", "money",
                     json::Map{{"branchId", u.BranchID},
                               {"type", type},
                               {"sum", sum},
                               {"externalCheckNumber", "wk-money-" + std::to_string(ofdNowMs())}},
                     u);
  if (!a) return;
  const bool success = truthy(a->r["success"]), queued = truthy(a->r["offline"]);
  // A success or an offline-queued answer both count as accepted and are audited. The answer
  // reports queued only when the operation did not succeed.
  if (!success && !queued) return bad(w, 502, errOr(a->r, "Webkassa отклонила операцию"));
  audit(p, r.ctx, "webkassa.money_operation", "", "", u,
        json::Value(json::Map{{"type", type}, {"sum", sum}, {"webkassa", success}, {"queued", queued}}));
  const std::string msg = success ? std::string(type == "in" ? "Внесение " : "Изъятие ") + jsNumStr(sum) +
                                        " ₸ проведено в ОФД"
                                  : "ОФД недоступен — операция в очереди, дошлётся автоматически";
  okData(w, json::Map{{"type", type}, {"sum", sum}, {"webkassa", success}, {"queued", queued && !success}}, msg);
}

void wkTestConnection(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto a = ofdCallOr(p, w, r, "/webkassa/test-connection", "token", {}, u);
  if (!a) return;
  if (a->provider == "none")
    return okData(w, json::Map{{"ok", false}, {"disabled", true}},
                  "ОФД выключен — проверять нечего (магазин работает со своей кассой)");
  // For reKassa the message depends on saved settings: a number and password without an api key
  // get their own message. A failure reading the settings keeps the general reKassa message.
  if (a->isMock) {
    std::string msg = "Webkassa не настроена: заполните логин, пароль и ЗНК";
    if (a->provider == "rekassa") {
      msg = "reKassa не настроена: заполните ЗНМ и пароль кассы — проще всего QR с телефона («Сканировать с "
            "телефона»)";
      try {
        const json::Map m =
            settingJSONMap(p, r.ctx, u.BranchID, {"rekassa.number", "rekassa.password", "rekassa.api_key"});
        if (!strSetting(m, "rekassa.number").empty() && !secretSetting(p, m, "rekassa.password").empty() &&
            secretSetting(p, m, "rekassa.api_key").empty())
          msg = "ЗНМ и пароль кассы сохранены. Не хватает ключа программы reKassa — его выдаёт облако ZENK POS, "
                "вводить не нужно: проверьте связь с облаком и нажмите «Сохранить» в «Касса ОФД»; если не помогло — "
                "напишите нам в поддержку";
      } catch (const std::exception&) {
      }
    }
    return okData(w, json::Map{{"ok", false}, {"mock", true}}, msg);
  }
  const json::Value& rv = a->r;
  // A transport error answers 200 with ok false and the error, not 502.
  if (const json::Value* e = rv.isAnyObject() ? rv.get("error") : nullptr)
    return okData(w, json::Map{{"ok", false}, {"error", *e}}, "Ошибка связи: " + jsAnyString(*e));
  const bool ok = truthy(rv["token"]);
  json::Map data{{"ok", ok}};
  // cashbox is added only when it is not null.
  if (!a->cashbox.isNull()) data.set("cashbox", a->cashbox);
  okData(w, std::move(data),
         ok ? "Связь есть, авторизация успешна (касса " + (truthy(a->cashbox) ? jsAnyString(a->cashbox) : "") + ")"
            : "Не удалось авторизоваться");
}

void wkPrintFormat(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  std::optional<sqlitedb::Row> sale;
  try {
    sale = p.db().queryRow(r.ctx, "SELECT id FROM sales WHERE id = ? AND branch_id = ? LIMIT 1", r.pathValue("saleId"),
                           u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (!sale) return bad(w, 404, "Чек не найден");
  auto it = q->find("lang");
  // A missing or empty lang becomes ru-RU.
  const std::string lang = it == q->end() || it->second.empty() ? "ru-RU" : it->second;
  auto a = ofdCallOr(p, w, r, "/format/:saleId", "print-format",
                     json::Map{{"saleId", (*sale)[0].asText()}, {"branchId", u.BranchID}, {"lang", lang}}, u);
  if (!a) return;
  if (a->provider == "none") return bad(w, 400, "ОФД выключен — фискальной формы нет, печатается свой чек");
  const json::Value& rv = a->r;
  if (truthy(rv["success"])) {
    // A falsy positions value is replaced with an empty array.
    json::Map data{{"positions", truthy(rv["positions"]) ? rv["positions"] : json::Value(json::Array{})}};
    copyPresent(data, rv, {"text", "lines", "xtin", "ntin"});
    return okData(w, std::move(data));
  }
  bad(w, 502, errOr(rv, "Webkassa печатная форма недоступна"));
}

void wkXReport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  auto it = q->find("cashboxId");
  // An empty or missing cashboxId becomes a null argument, which is compared with <=> in the
  // queries below.
  const sqlitedb::Arg box = it == q->end() || it->second.empty() ? sqlitedb::Arg() : sqlitedb::Arg(it->second);
  auto a = ofdCallOr(p, w, r, "/webkassa/xreport", "x-report", {}, u);
  if (!a) return;
  if (a->provider == "none") return okData(w, json::Map{{"available", false}, {"disabled", true}, {"reason", kOff}});
  if (a->isMock) return okData(w, json::Map{{"available", false}, {"reason", "Webkassa не настроена (мок)"}});
  const json::Value& rv = a->r;
  const json::Value d = rv.isAnyObject() ? rv["data"] : json::Value();
  if (!(rv.isAnyObject() && truthy(rv["success"]) && truthy(d))) {
    const json::Value e = rv["error"];
    return okData(w, json::Map{{"available", false}, {"reason", truthy(e) ? e : json::Value("X-отчёт недоступен")}});
  }
  // A missing or falsy payments list reads as empty. A present non-array sets decline and sends
  // the request to p.fallback, and so does a null entry in either list.
  auto listOf = [](const json::Value& block, bool& decline) {
    const json::Value* v = block.isAnyObject() ? block.get("PaymentsByTypesApiModel") : nullptr;
    if (!v || !truthy(*v)) return json::Array{};
    if (!v->isArray()) decline = true;
    return v->asArray();
  };
  bool decline = false;
  const json::Array sells = listOf(d["Sell"], decline), rets = listOf(d["ReturnSell"], decline);
  if (decline) return p.fallback(w, r);
  json::Array byType;
  double wkSales = 0, wkReturns = 0;
  for (const auto& e : sells) {
    if (e.isNull()) return p.fallback(w, r);
    const std::string t = jsTemplate(e, "Type");
    auto name = wkTypeName().find(t);
    const double sum = jsNumOf(e.isAnyObject() ? e.get("Sum") : nullptr);
    // An unknown type code t is shown as "тип t".
    byType.push_back(json::Map{{"type", name != wkTypeName().end() ? name->second : "тип " + t}, {"sum", sum}});
    wkSales += sum;
  }
  for (const auto& e : rets) {
    if (e.isNull()) return p.fallback(w, r);
    wkReturns += jsNumOf(e.isAnyObject() ? e.get("Sum") : nullptr);
  }
  const json::Value sell = d["Sell"];
  double wkCount = jsNumOf(sell.isAnyObject() ? sell.get("Count") : nullptr);
  // A Count that reads as NaN, for example when it is missing, counts as 0.
  if (std::isnan(wkCount)) wkCount = 0;
  double ourSales = 0, ourReturns = 0;
  int64_t ourCount = 0;
  try {
    // Only the open shift with the lowest id is used. With no open shift, our totals stay at zero.
    auto shift = one(r.ctx, p.db(), "SELECT * FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1",
                     u.BranchID);
    if (shift) {
      const std::string sid = textOf(*shift, "id");
      // Our side counts sales with a check number in completed, returned or partial_returned
      // status, and fiscalised returns whose sale is in the same shift and cashbox.
      for (const auto& s : rowsAsMaps(r.ctx, p.db(),
                                      "SELECT total_net FROM sales WHERE branch_id = ? AND shift_id = ? AND cashbox_id "
                                      "<=> ? AND webkassa_check_no IS NOT NULL AND status IN ('completed', 'returned', "
                                      "'partial_returned') ORDER BY id",
                                      u.BranchID, sid, box)) {
        ourCount++;
        ourSales += num(member(s, "totalNet"));
      }
      for (const auto& rt : rowsAsMaps(r.ctx, p.db(),
                                       "SELECT r.total_return FROM returns r JOIN sales s ON s.id = r.sale_id WHERE "
                                       "r.branch_id = ? AND r.is_fiscalized = 1 AND s.shift_id = ? AND s.cashbox_id "
                                       "<=> ? ORDER BY r.id",
                                       u.BranchID, sid, box))
        ourReturns += num(member(rt, "totalReturn"));
    }
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  auto rounded = [&](const char* k) {
    double v = jsNumOf(d.get(k));
    return jsRound(std::isnan(v) ? 0 : v);
  };
  // Positive means the operator has more. Example: the operator has 1500 and we have 1000, giving
  // 500 and webkassaHasMore true; within ±0.5 both flags are false.
  const double salesDiff = jsRound(wkSales - ourSales);
  json::Map wk{{"salesSum", jsRound(wkSales)},
               {"salesCount", wkCount},
               {"byType", std::move(byType)},
               {"returnsSum", jsRound(wkReturns)},
               {"sumInCashbox", rounded("SumInCashbox")},
               {"putMoney", rounded("PutMoneySum")},
               {"takeMoney", rounded("TakeMoneySum")}};
  // Each of these fields is copied under its new name only when the operator's data has it.
  for (auto [from, to] : {std::pair{"ShiftNumber", "shiftNumber"}, std::pair{"DocumentCount", "documentCount"},
                          std::pair{"CashierName", "cashierName"}, std::pair{"ReportNumber", "reportNumber"},
                          std::pair{"StartOn", "startOn"}})
    if (const json::Value* v = d.get(from)) wk.set(to, *v);
  json::Value data = json::Map{
      {"available", true},
      {"webkassa", std::move(wk)},
      {"ours", json::Map{{"salesSum", jsRound(ourSales)}, {"salesCount", ourCount}, {"returnsSum", jsRound(ourReturns)}}},
      {"diff", json::Map{{"salesSum", salesDiff},
                         {"salesCount", wkCount - double(ourCount)},
                         {"webkassaHasMore", salesDiff > 0.5},
                         {"weHaveMore", salesDiff < -0.5}}}};
  okData(w, jsonSafe(data));
}

void wkLastZReport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto a = ofdCallOr(p, w, r, "/webkassa/last-zreport", "last-z-report", {}, u);
  if (!a) return;
  if (a->provider == "none") return okData(w, json::Map{{"available", false}, {"disabled", true}, {"reason", kOff}});
  if (a->isMock) return okData(w, json::Map{{"available", false}, {"reason", "Webkassa не настроена (мок)"}});
  const json::Value& rv = a->r;
  if (rv.isAnyObject() && truthy(rv["success"])) {
    // A success with falsy data still reports available, marked empty with "no closed shifts".
    if (truthy(rv["data"])) {
      json::Map data{{"available", true}, {"shift", rv["data"]}};
      if (const json::Value* t = rv.get("total")) data.set("total", *t);
      return okData(w, std::move(data));
    }
    return okData(w, json::Map{{"available", true}, {"empty", true}, {"reason", "Нет закрытых смен"}});
  }
  const json::Value e = rv["error"];
  okData(w, json::Map{{"available", false}, {"reason", truthy(e) ? e : json::Value("Z-отчёт недоступен")}});
}

}  // namespace catalog
