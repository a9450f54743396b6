/*
 * Turns one JSON request into a FiscalDoc, builds a Rekassa or Webkassa adapter from the
 * credentials carried in the request, fiscalises the sale on a detached thread and returns the
 * operator's answer as a JSON string. The field readers match names regardless of ASCII letter
 * case and throw DecodeError on a wrong type, which OfdTicketOneShot turns into a refusal; absent
 * or null fields read as empty text, zero, an empty list or a null value. The wait is capped at 75
 * seconds and also ends when ctx is cancelled. Known shift-expiry errors are rewritten into one
 * message for the operator.
 */
#include "catalog/fiscal/oneshot.h"

#include <future>
#include <memory>
#include <thread>

#include "catalog/core/ecma.h"
#include "catalog/ofd/ofdjs.h"
#include "catalog/ofd/rekassa.h"
#include "catalog/ofd/webkassa.h"
#include "catalog/sales/salepay.h"

namespace catalog {

namespace {

// The value of a member matched without regard to letter case (of repeated
// matches the last one counts); null pointer when absent.
const json::Value* member(const json::Value& o, std::string_view name) {
  // Lengths are compared first and only A–Z are folded, so "Qty" matches "qty", but keys with
  // other letters must match byte for byte. A non-object gives a null pointer.
  const json::Object* obj = o.ifObject();
  if (!obj) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& kv : obj->members())
    if (kv.K.size() == name.size()) {
      bool eq = true;
      for (size_t i = 0; i < name.size() && eq; i++) {
        char a = kv.K[i], b = name[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        eq = a == b;
      }
      if (eq) found = &kv.V;
    }
  return found;
}

// A type of its own, so that only decoding failures are caught in the decoding block and turned
// into "чек не разобран" refusals.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An absent or null field reads as empty text. Any other non-string value, such as the number 5,
// throws an error naming the field.
std::string text(const json::Value& o, std::string_view name) {
  const json::Value* v = member(o, name);
  if (!v || v->isNull()) return "";
  if (!v->isString()) throw DecodeError("поле " + std::string(name) + " не текст");
  return v->asString();
}

double number(const json::Value& o, std::string_view name) {
  const json::Value* v = member(o, name);
  if (!v || v->isNull()) return 0;
  if (!v->isNumber()) throw DecodeError("поле " + std::string(name) + " не число");
  return v->asDouble();
}

// The static empty array lets callers keep a reference in every case. Otherwise the reference
// points into the parsed document, which lives until OfdTicketOneShot returns.
const json::Array& list(const json::Value& o, std::string_view name) {
  static const json::Array empty;
  const json::Value* v = member(o, name);
  if (!v || v->isNull()) return empty;
  if (!v->isArray()) throw DecodeError("поле " + std::string(name) + " не список");
  return v->asArray();
}

// Returns a null Value when the field is absent, so callers check isObject (as the vat step does)
// or read fields from it that then take their defaults.
const json::Value& object(const json::Value& o, std::string_view name) {
  static const json::Value none;
  const json::Value* v = member(o, name);
  if (!v || v->isNull()) return none;
  if (!v->isObject()) throw DecodeError("поле " + std::string(name) + " не объект");
  return *v;
}

std::string refusal(const std::string& error) {
  return json::marshal(json::Map{{"error", error}, {"success", false}});
}

// Precedence: a non-empty type, then a code that payTypeOf accepts, then a numeric wkType of 0 or
// 4. Any other case gives "halyk", including other wkType numbers and a payment with none of these
// fields. Example: {"code":"x","wkType":0} gives "cash" when payTypeOf("x") is false.
std::string payType(const json::Value& pay) {
  const std::string type = text(pay, "type");
  if (!type.empty()) return type;
  const std::string code = text(pay, "code");
  if (payTypeOf(code)) return code;
  const json::Value* wk = member(pay, "wkType");
  if (wk && wk->isNumber()) {
    if (wk->asDouble() == 0) return "cash";
    if (wk->asDouble() == 4) return "varad_qr";
  } else if (wk && !wk->isNull()) {
    throw DecodeError("поле wkType не число");
  }
  return "halyk";
}

}  // namespace

std::string OfdTicketOneShot(const platform::Context& ctx, const std::string& in) {
  // tryParse is tried first. On failure, parse runs once more only to get its message; empty input
  // keeps the default message.
  auto v = json::tryParse(in, {json::Numbers::Double, json::Objects::Repeated, json::Utf8::Replace});
  if (!v) {
    std::string why = "unexpected end of JSON input";
    try {
      json::parse(in, {json::Numbers::Double, json::Objects::Repeated, json::Utf8::Replace});
    } catch (const std::exception& e) {
      if (!in.empty()) why = e.what();
    }
    return refusal("чек не разобран: " + why);
  }
  if (!v->isObject()) return refusal("чек не разобран: ожидался объект JSON");
  FiscalDoc d;
  std::string provider;
  std::unique_ptr<OfdAdapter> client;
  try {
    const json::Value& o = *v;
    d.External = text(o, "external");
    const json::Array& items = list(o, "items");
    const json::Array& pays = list(o, "payments");
    // The sale number and non-empty items and payments are all required, and missing any of them
    // gives one combined refusal.
    if (d.External.empty() || items.empty() || pays.empty()) return refusal("нет номера продажи, позиций или оплат");
    provider = text(o, "provider");
    // The provider name is matched exactly, unlike field names. The Rekassa config gets an empty
    // string and nullptr for its last two members.
    if (provider == "rekassa") {
      const json::Value& c = object(o, "rekassa");
      client = std::make_unique<Rekassa>(
          RkConfig{text(c, "url"), text(c, "apiKey"), text(c, "number"), text(c, "password"), "", nullptr});
    } else if (provider == "webkassa") {
      const json::Value& c = object(o, "webkassa");
      client = std::make_unique<Webkassa>(
          WkConfig{text(c, "url"), text(c, "login"), text(c, "password"), text(c, "cashbox"), text(c, "apiKey")});
    } else {
      return refusal("ОФД у кассы не подключён");
    }
    // An adapter that reports itself as a mock is refused rather than sent a receipt.
    if (client->isMock()) return refusal("нет данных кассы ОФД — обновите копию товаров при связи с компьютером");
    d.ReceiptNo = text(o, "receiptNo");
    d.Loyalty = number(o, "loyalty");
    const json::Value& vat = object(o, "vat");
    // VAT is set only when "vat" is an object. "enabled" must be a boolean or absent or null, and
    // in the latter cases VAT is off.
    if (vat.isObject()) {
      const json::Value* en = member(vat, "enabled");
      if (en && !en->isNull() && !en->isBool()) throw DecodeError("поле enabled не логическое");
      d.Vat = VatCfg{en && en->asBool(), number(vat, "rate")};
    }
    for (const auto& it : items) {
      // A null item or payment passes this check and becomes a line or payment with every field at
      // its default, because the readers see no members in it.
      if (!it.isObject() && !it.isNull()) throw DecodeError("позиция не объект");
      FiscalItem fi;
      fi.Name = text(it, "name");
      fi.Qty = number(it, "qty");
      fi.Price = number(it, "price");
      fi.Discount = number(it, "discount");
      fi.NTIN = text(it, "ntin");
      fi.XTIN = text(it, "xtin");
      fi.GTIN = text(it, "gtin");
      fi.Mark = text(it, "mark");
      d.Items.push_back(std::move(fi));
    }
    for (const auto& p : pays) {
      if (!p.isObject() && !p.isNull()) throw DecodeError("оплата не объект");
      // kind is read only to check its type: a non-string kind refuses the request even though its
      // value is unused.
      text(p, "kind");
      d.Payments.push_back(FiscalPay{payType(p), number(p, "amount")});
    }
  } catch (const DecodeError& e) {
    return refusal(std::string("чек не разобран: ") + e.what());
  }
  // The exchange cannot be cut short from outside: it runs on a task of its
  // own, and the command answers when the time is up, as the client does
  // for an operator that never answered.
  auto shared = std::shared_ptr<OfdAdapter>(std::move(client));
  // The task holds the shared adapter and copies of d and ctx, so the detached thread keeps them
  // alive after this function returns.
  auto task = std::make_shared<std::packaged_task<json::Map()>>(
      [shared, d, ctx] { return shared->fiscalizeSale(ctx, d); });
  std::future<json::Map> fut = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  json::Map res;
  std::chrono::milliseconds left = std::chrono::seconds(75);
  // Polls in 100 ms steps, 750 steps for 75 s, and checks for cancellation at each step. On a
  // timeout the thread keeps running and its eventual result is dropped.
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (ctx.cancelled() || (left -= std::chrono::milliseconds(100)) <= std::chrono::milliseconds(0)) {
      res = json::Map{{"success", false}, {"offline", true}, {"error", "timeout of 75000ms exceeded"}};
      break;
    }
  }
  // An exception from fiscalizeSale comes out of fut.get and is turned into an offline failure.
  if (res.empty()) {
    try {
      res = fut.get();
    } catch (const std::exception& e) {
      res = json::Map{{"success", false}, {"offline", true}, {"error", std::string(e.what())}};
    }
  }
  const json::Value* ok = res.get("success");
  const json::Value* err = res.get("error");
  // The rewrite applies only when success is not true and error is a string. Any one of the three
  // markers found as a substring is enough.
  if (!(ok && ok->isBool() && ok->asBool()) && err && err->isString()) {
    const std::string& t = err->asString();
    if (t.find("Shift period expired") != std::string::npos || t.find("SHIFT_TIMEOUT_EXPIRED") != std::string::npos ||
        t.find("больше 24 часов") != std::string::npos)
      res.set("error", "смена в ОФД открыта больше 24 часов — нужен Z-отчёт на компьютере; чек пробьёт компьютер");
  }
  json::Value out(std::move(res));
  return json::marshal(jsonSafe(out));
}

}  // namespace catalog
