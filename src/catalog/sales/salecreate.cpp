// Opening a receipt, receipt numbers and the manager PIN check.
#include <time.h>

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/settings.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "catalog/sales/salewrite.h"
#include "fmt/format.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// A text member read as ECMAScript does: a falsy value is "", a text is
// itself; any other truthy value cannot be served here.
std::optional<std::string> textOrFalsy(const json::Value& v) {
  // Falsy is checked first, so an empty text and any non-text falsy value both come back as "",
  // which the caller treats as nothing chosen.
  if (!truthy(v)) return std::string();
  if (v.isString()) return v.asString();
  // nullopt makes saleCreate pass the raw body to toLegacy.
  return std::nullopt;
}

std::string dayOf(std::chrono::system_clock::time_point now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tmv {};
  // localtime_r gives the server's local calendar day, so the sequence key changes at local
  // midnight.
  localtime_r(&t, &tmv);
  char buf[8];
  // "%y%m%d" writes six digits (two each for year, month and day) plus the terminator, which fits
  // the 8-byte buffer.
  strftime(buf, sizeof buf, "%y%m%d", &tmv);
  return buf;
}

// The tab limit of a session: the stored value as Number(), else the
// default (0 there meaning 5); at least 1; NaN never stops a receipt.
double tabLimit(Products& p, const platform::Context& ctx, std::string_view branch) {
  double v;
  // A branch value wins whenever present, even one that reads as NaN or 0; the 0-means-5 rule
  // applies only to the default.
  if (auto stored = settingAny(p, ctx, branch, "pos.max_sessions")) {
    JsNum n = jsNum(*stored);
    v = n.value;
  } else {
    auto defs = defaults(p, ctx);
    auto it = defs.find("pos.max_sessions");
    json::Value d = it == defs.end() ? json::Value() : json::tryParse(it->second).value_or(json::Value());
    v = numOr0(d).first;
    if (v == 0) v = 5;
  }
  // NaN is passed through as is; saleCreate skips the limit check when it gets NaN.
  if (std::isnan(v)) return v;
  // Example: a stored 0 or 0.5 becomes 1, so a session always allows at least one open receipt.
  return v < 1 ? 1 : v;
}

}  // namespace

std::string nextReceiptNoTx(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId,
                            std::string_view prefix, std::chrono::system_clock::time_point now) {
  const std::string day = dayOf(now);
  // FOR UPDATE holds the branch/day row until the transaction ends, so two callers cannot read the
  // same last_seq and hand out the same number.
  auto row = tx.queryRow(ctx, "SELECT id, last_seq FROM receipt_sequences WHERE branch_id = ? AND date = ? FOR UPDATE",
                         branchId, day);
  std::int64_t n = 1;
  // The first receipt of the day creates the row with last_seq 1, so n stays 1.
  if (!row) {
    tx.exec(ctx, "INSERT INTO receipt_sequences (id, branch_id, date, last_seq) VALUES (?, ?, ?, 1)",
            mysqldb::NewID(), branchId, day);
  } else {
    n = (*row)[1].asInt() + 1;
    tx.exec(ctx, "UPDATE receipt_sequences SET last_seq = ? WHERE id = ?", n, (*row)[0].asText());
  }
  // {:04d} zero-pads to four digits: prefix "A" and n 7 give "A-yymmdd-0007"; a value past 9999
  // simply prints wider.
  return fmt::format("{}-{}-{:04d}", prefix, day, n);
}

std::string nextReceiptNo(Products& p, const platform::Context& ctx, std::string_view branchId,
                          std::string_view prefix) {
  // The time is taken once, so every retry numbers against the same day even if midnight passes
  // between attempts.
  const auto now = std::chrono::system_clock::now();
  for (int attempt = 1;; ++attempt) {
    try {
      return inTx(p, ctx, [&](sqlitedb::Tx& tx) { return nextReceiptNoTx(ctx, tx, branchId, prefix, now); });
    } catch (const std::exception& e) {
      // At most four attempts; the error is rethrown at once unless its text contains "Duplicate",
      // and it is rethrown on the fourth failure either way.
      if (attempt >= 4 || std::string(e.what()).find("Duplicate") == std::string::npos) throw;
    }
  }
}

PinCheck consumePin(Products& p, const platform::Context& ctx, const json::Value& pin, std::string_view branchId,
                    std::string_view actorId) {
  PinCheck out;
  try {
    json::Map body{{"pin", pin}, {"branchId", branchId}};
    // actorId is sent only when non-empty.
    if (!actorId.empty()) body.set("actorId", actorId);
    auto v = json::tryParse(p.lg().BridgePost(ctx, "consume-pin", body));
    if (!v || !v->isAnyObject()) return out;
    const json::Value* valid = v->get("valid");
    const json::Value* reason = v->get("reason");
    // Both members are type-checked before out is filled, so a malformed reply returns out with ok
    // unset rather than half filled.
    if ((valid && !valid->isBool() && !valid->isNull()) || (reason && !reason->isString() && !reason->isNull()))
      return out;
    // A missing valid counts as false, and a missing reason becomes "".
    out.valid = valid && valid->asBool();
    out.reason = reason && reason->isString() ? reason->asString() : std::string();
    // ok only means the reply was understood; whether the PIN passed is in valid.
    out.ok = true;
  } catch (const std::exception&) {
    // A failed bridge call or parse gives the same default result as a malformed reply, so callers
    // pass the request to toLegacy.
    return PinCheck{};
  }
  return out;
}

void saleCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto session = textOrFalsy(b.obj["posSessionId"]);
  auto client = textOrFalsy(b.obj["clientId"]);
  // A truthy value that is not text, such as a number, is left to toLegacy rather than refused
  // here.
  if (!session || !client) return toLegacy(p, w, r, b.raw);
  // Only a falsy posSessionId reaches this 400; a falsy clientId just means no client.
  if (session->empty()) return bad(w, 400, "Касса не выбрана — обновите страницу");
  try {
    auto ps = p.db().queryRow(r.ctx,
                              "SELECT ps.id, ps.shift_id, ps.cashbox_id, ps.seller_id, s.status, s.branch_id "
                              "FROM pos_sessions ps JOIN shifts s ON s.id = ps.shift_id WHERE ps.id = ?",
                              *session);
    // A session of another branch's shift is not this till's.
    if (!ps || (*ps)[5].asText() != u.BranchID) return bad(w, 400, "Касса (сессия) не найдена");
    // Only a session whose shift is still open may take a new receipt.
    if ((*ps)[4].asText() != "open") return bad(w, 400, "Смена закрыта");
    // An empty client skips the check; a given one must exist in the user's own branch.
    if (!client->empty() &&
        !p.db().queryRow(r.ctx, "SELECT 1 FROM clients WHERE id = ? AND branch_id = ?", *client, u.BranchID))
      return bad(w, 400, "Клиент не найден");
    const double limit = tabLimit(p, r.ctx, u.BranchID);
    std::string prefix;
    // The prefix stays empty when the branch row is missing or its prefix is not text, giving
    // numbers like "-yymmdd-0001".
    if (auto br = p.db().queryRow(r.ctx, "SELECT prefix FROM branches WHERE id = ?", u.BranchID);
        br && (*br)[0].isText())
      prefix = (*br)[0].str();
    const std::string sessionId = (*ps)[0].asText(), shiftId = (*ps)[1].asText();
    const std::string cashbox = (*ps)[2].isNull() ? "" : (*ps)[2].asText();
    std::string seller = (*ps)[3].isNull() ? "" : (*ps)[3].asText();
    // A session without a seller records the acting user as seller.
    if (seller.empty()) seller = u.ID;
    const std::string id = mysqldb::NewID();
    const auto now = std::chrono::system_clock::now();
    // The tab count, the number, the receipt and the busy session in one
    // transaction: two tills opening at once cannot pass the limit together.
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      auto n = tx.queryRow(r.ctx, "SELECT COUNT(*) FROM sales WHERE pos_session_id = ? AND status = 'open'", sessionId);
      double open = n ? static_cast<double>((*n)[0].asInt()) : 0;
      // Example: with a limit of 5 and five open receipts, 5 >= 5 throws before anything in this
      // transaction is written. A NaN limit never blocks.
      if (!std::isnan(limit) && open >= limit)
        throw HttpError(400, "Достигнут лимит открытых чеков-вкладок (" + jsNumText(limit).value_or("") +
                                 ") — завершите или отмените лишние");
      // The number is drawn only after the limit check passes, so a refused open takes no number.
      std::string no = nextReceiptNoTx(r.ctx, tx, u.BranchID, prefix, now);
      tx.exec(r.ctx,
              "INSERT INTO sales (id, branch_id, shift_id, pos_session_id, cashbox_id, user_id, seller_id, client_id, "
              "receipt_no, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'open', UTC_TIMESTAMP(3))",
              id, u.BranchID, shiftId, sessionId, nullable(cashbox), u.ID, nullable(seller), nullable(*client), no);
      // The session is marked busy in the same transaction as the insert.
      tx.exec(r.ctx, "UPDATE pos_sessions SET status = 'busy' WHERE id = ?", sessionId);
    });
    auto view = fullSale(p, r.ctx, id, u.BranchID);
    // data is null when the new receipt cannot be read back.
    writeJSON(w, 201,
              json::Map{{"success", true}, {"message", "Чек открыт"}, {"data", view ? std::move(*view) : json::Value()}});
  } catch (const std::exception& e) {
    // All errors, including the HttpError from the limit check, go to fail.
    fail(p, w, e);
  }
}

}  // namespace catalog
