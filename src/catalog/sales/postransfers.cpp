/*
 * Lets one till of a shift offer its open receipt to another till of the same shift, and lets the
 * receiving till accept it or either side drop the offer. Offers live only in this process's
 * memory, in a vector guarded by transfersMu. Listing and accepting first prune offers older than
 * the lifetime. Creation keeps at most one offer per sale, the newest. Accepting re-checks the
 * database and, in one transaction, moves the sale to the receiving session and user and updates
 * both sessions' busy or free status. Each change is announced to the branch by an event.
 */
#include "catalog/sales/postransfers.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "catalog/core/answers.h"
#include "catalog/core/owns.h"
#include "catalog/core/registrars.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/productlist.h"
#include "net/router.h"
#include "platform/crypto.h"

namespace catalog {

namespace {

// The offer lifetime in milliseconds, five minutes. An offer exactly this old is kept; one
// millisecond more and pruning drops it.
constexpr std::int64_t kLifetimeMs = 300000;

// One offer; never changed once made. The branch is the offering till's:
// an offer is seen and handled only within it.
struct PosTransfer {
  std::string ID, SaleID;
  // Null when the sale has no receipt number.
  json::Value ReceiptNo;
  double TotalNet = 0;
  std::int64_t ItemsCount = 0;
  std::string FromSessionID;
  json::Value FromLabel;
  std::string FromUserName, ToSessionID;
  json::Value ToLabel;
  std::int64_t CreatedAt = 0;
  // Not part of json(); it is used only to confine lookups to the caller's branch.
  std::string branch;

  json::Value json() const {
    json::Object o;
    o.append("id", ID);
    o.append("saleId", SaleID);
    o.append("receiptNo", ReceiptNo);
    o.append("totalNet", TotalNet);
    o.append("itemsCount", ItemsCount);
    o.append("fromSessionId", FromSessionID);
    o.append("fromLabel", FromLabel);
    o.append("fromUserName", FromUserName);
    o.append("toSessionId", ToSessionID);
    o.append("toLabel", ToLabel);
    o.append("createdAt", CreatedAt);
    return json::Value(std::move(o));
  }
};

std::mutex transfersMu;
std::vector<PosTransfer> transfers;
// Read only by nowMs, which is only called with transfersMu held, so setTransferClock can swap it
// safely under the same lock.
std::function<std::int64_t()> transferClock;

std::int64_t nowMs() {
  if (transferClock) return transferClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The caller holds transfersMu.
void pruneTransfers() {
  const std::int64_t now = nowMs();
  // now - CreatedAt is the offer's age: created at 1000 and checked at 301001, it is 300001 ms old
  // and is dropped.
  std::erase_if(transfers, [&](const PosTransfer& t) { return now - t.CreatedAt > kLifetimeMs; });
}

// Takes transfersMu itself, so it must not be called while the lock is held (std::mutex is not
// recursive). It erases the first offer with this id whatever its branch, and does nothing if the
// offer is already gone.
void removeTransfer(const std::string& id) {
  std::lock_guard l(transfersMu);
  for (auto it = transfers.begin(); it != transfers.end(); ++it)
    if (it->ID == id) {
      transfers.erase(it);
      return;
    }
}

std::string hex16() {
  const std::string b = platform::randomBytes(8);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // Each random byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7", so 8
    // bytes make a 16-character id.
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

json::Value labelOf(const sqlitedb::Value& device, const sqlitedb::Value& label) {
  auto text = [](const sqlitedb::Value& v) { return v.isNull() ? std::string() : v.asText(); };
  // The device name wins over the label; when both are null or empty the label is JSON null.
  if (!text(device).empty()) return text(device);
  if (!text(label).empty()) return text(label);
  return json::Value();
}

void transferDrop(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& event,
                  const std::string& message, const User& u) {
  const std::string id = r.pathValue("id");
  std::optional<PosTransfer> found;
  {
    std::lock_guard l(transfersMu);
    // Does not prune first, so an offer that has expired but has not been pruned yet can still be
    // rejected or cancelled. Nothing checks which of the two sessions is asking. The offer is
    // copied before erasure so the event can carry it.
    for (auto it = transfers.begin(); it != transfers.end(); ++it)
      if (it->ID == id && it->branch == u.BranchID) {
        found = *it;
        transfers.erase(it);
        break;
      }
  }
  if (!found) return bad(w, 404, "Запрос передачи не найден");
  emit(p, u.BranchID, event, found->json());
  writeJSON(w, 200, json::Map{{"success", true}, {"message", message}, {"data", nullptr}});
}

}  // namespace

void setTransferClock(std::function<std::int64_t()> now) {
  std::lock_guard l(transfersMu);
  transferClock = std::move(now);
}

void clearTransfers() {
  std::lock_guard l(transfersMu);
  transfers.clear();
}

void transferCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto saleId = jsStringOr(b.obj["saleId"]);
  auto toSession = jsStringOr(b.obj["toSessionId"]);
  if (!saleId || !toSession) return toLegacy(p, w, r, b.raw);
  try {
    auto row = p.db().queryRow(r.ctx,
                               "SELECT s.id, s.receipt_no, s.total_net, s.pos_session_id, ps.shift_id, ps.device_name, "
                               "ps.label, (SELECT COUNT(*) FROM sale_items si WHERE si.sale_id = s.id), "
                               "(SELECT COUNT(*) FROM sale_payments sp WHERE sp.sale_id = s.id AND "
                               "sp.is_prepayment = 0) FROM sales s LEFT JOIN pos_sessions ps ON ps.id = s.pos_session_id "
                               "WHERE s.id = ? AND s.branch_id = ? AND s.status = 'open'",
                               *saleId, u.BranchID);
    // Also 404 when the sale has no session or its session has no shift, since the receiving till
    // must belong to the same shift.
    if (!row || (*row)[4].isNull()) return bad(w, 404, "Открытый чек не найден");
    if ((*row)[7].asInt() == 0) return bad(w, 400, "Нечего передавать — чек пустой");
    // Only payments that are not prepayments block the hand-over.
    if ((*row)[8].asInt() > 0)
      return bad(w, 409, "В чеке уже есть оплата — уберите её, потом передавайте чек на другую кассу");
    auto to = p.db().queryRow(r.ctx, "SELECT id, device_name, label FROM pos_sessions WHERE id = ? AND shift_id = ? LIMIT 1",
                              *toSession, (*row)[4].asText());
    if (!to) return bad(w, 404, "Касса-получатель не найдена");
    const std::string from = (*row)[3].asText();
    if ((*to)[0].asText() == from) return bad(w, 400, "Нельзя передать чек самому себе");
    PosTransfer t;
    t.ID = hex16();
    t.SaleID = (*row)[0].asText();
    t.ReceiptNo = (*row)[1].isNull() ? json::Value() : json::Value((*row)[1].asText());
    t.TotalNet = (*row)[2].isNull() ? 0 : (*row)[2].asDouble();
    // A NULL total is stored as 0, and so is a NaN.
    if (std::isnan(t.TotalNet)) t.TotalNet = 0;
    t.ItemsCount = (*row)[7].asInt();
    t.FromSessionID = from;
    t.FromLabel = labelOf((*row)[5], (*row)[6]);
    t.FromUserName = u.Name;
    t.ToSessionID = (*to)[0].asText();
    t.ToLabel = labelOf((*to)[1], (*to)[2]);
    t.branch = u.BranchID;
    {
      std::lock_guard l(transfersMu);
      // The timestamp is taken under the lock. Any older offer for the same sale is replaced, so a
      // receipt is offered to one till at a time.
      t.CreatedAt = nowMs();
      pruneTransfers();
      std::erase_if(transfers, [&](const PosTransfer& x) { return x.SaleID == t.SaleID; });
      transfers.push_back(t);
    }
    // The event and the response are sent after the lock is released.
    emit(p, u.BranchID, "transfer:incoming", t.json());
    writeJSON(w, 201,
              json::Map{{"success", true},
                        {"message", "Чек предложен кассе «" + (t.ToLabel.isString() ? t.ToLabel.asString() : "") +
                                        "» — ждём подтверждения"},
                        {"data", t.json()}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void transferList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  // An empty sessionId or fromSessionId means no filter on that side.
  const std::string to = qv(*q, "sessionId"), from = qv(*q, "fromSessionId");
  json::Array out;
  {
    std::lock_guard l(transfersMu);
    pruneTransfers();
    for (const auto& t : transfers) {
      if (t.branch != u.BranchID) continue;
      if (!to.empty() && t.ToSessionID != to) continue;
      if (!from.empty() && t.FromSessionID != from) continue;
      out.push_back(t.json());
    }
  }
  writeJSON(w, 200, json::Map{{"success", true}, {"message", "OK"}, {"data", std::move(out)}});
}

void transferAccept(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  std::optional<PosTransfer> t;
  {
    // The offer is copied out and the lock released before the database work. The same offer can
    // therefore be accepted twice at once; the second transaction simply repeats the same updates.
    std::lock_guard l(transfersMu);
    pruneTransfers();
    for (const auto& x : transfers)
      if (x.ID == id && x.branch == u.BranchID) {
        t = x;
        break;
      }
  }
  if (!t) return bad(w, 404, "Запрос передачи не найден (истёк или отменён)");
  try {
    // Unlike creation, this checks only that the session still belongs to a shift of the branch,
    // not to the sender's shift.
    if (!p.db().queryRow(r.ctx,
                         "SELECT ps.id FROM pos_sessions ps JOIN shifts sh ON sh.id = ps.shift_id WHERE ps.id = ? AND "
                         "sh.branch_id = ? LIMIT 1",
                         t->ToSessionID, u.BranchID))
      return bad(w, 404, "Касса-получатель не найдена");
    if (!p.db().queryRow(r.ctx, "SELECT id FROM sales WHERE id = ? AND branch_id = ? AND status = 'open' LIMIT 1",
                         t->SaleID, u.BranchID)) {
      // A sale that is no longer open cannot be handed over, so its offer is dropped here.
      removeTransfer(t->ID);
      return bad(w, 409, "Чек уже завершён или отменён отправителем");
    }
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      tx.exec(r.ctx, "UPDATE sales SET pos_session_id = ?, user_id = ? WHERE id = ?", t->ToSessionID, u.ID, t->SaleID);
      // Counts the sender's remaining open sales that have items, to decide whether that till is
      // still busy.
      auto n = tx.queryRow(r.ctx,
                           "SELECT COUNT(*) FROM sales s WHERE s.pos_session_id = ? AND s.status = 'open' AND EXISTS "
                           "(SELECT 1 FROM sale_items i WHERE i.sale_id = s.id)",
                           t->FromSessionID);
      // A failure of the sender's status update is caught and ignored, so it does not abort the
      // hand-over.
      try {
        tx.exec(r.ctx, "UPDATE pos_sessions SET status = ? WHERE id = ?", n && (*n)[0].asInt() > 0 ? "busy" : "free",
                t->FromSessionID);
      } catch (const std::exception&) {
      }
      tx.exec(r.ctx, "UPDATE pos_sessions SET status = 'busy' WHERE id = ?", t->ToSessionID);
    });
    // The offer is removed only after the transaction succeeded; if it throws, the offer stays and
    // can be accepted again.
    removeTransfer(t->ID);
    emit(p, u.BranchID, "transfer:accepted", t->json());
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "Чек принят"}, {"data", t->json()}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void transferReject(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  transferDrop(p, w, r, "transfer:rejected", "Передача отклонена", u);
}

void transferCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  transferDrop(p, w, r, "transfer:cancelled", "Передача отменена", u);
}

bool OwnsPosTransfers(const net::Request& r) {
  static constexpr std::string_view kBase = "/api/pos/transfers";
  if (r.path == kBase) return r.method == "GET" || r.method == "POST";
  if (r.method != "POST" || !startsWith(r.path, "/api/pos/transfers/")) return false;
  // "/api/pos/transfers/ab12/accept" leaves rest "ab12/accept": slash is at 4 and the action is
  // "accept", so it matches. An empty id ("//accept") or a missing action segment is refused. An
  // extra segment ("ab12/accept/x") gives the action "accept/x", which does not match.
  std::string_view rest = std::string_view(r.path).substr(kBase.size() + 1);
  const size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  const std::string_view action = rest.substr(slash + 1);
  return action == "accept" || action == "reject" || action == "cancel";
}

void routePosTransfers(Products& p) {
  auto& m = *p.mux;
  // All five routes need the pos.sell permission.
  m.handle("GET /api/pos/transfers", auth(p, "pos.sell", transferList));
  m.handle("POST /api/pos/transfers", auth(p, "pos.sell", transferCreate));
  m.handle("POST /api/pos/transfers/{id}/accept", auth(p, "pos.sell", transferAccept));
  m.handle("POST /api/pos/transfers/{id}/reject", auth(p, "pos.sell", transferReject));
  m.handle("POST /api/pos/transfers/{id}/cancel", auth(p, "pos.sell", transferCancel));
}

}  // namespace catalog
