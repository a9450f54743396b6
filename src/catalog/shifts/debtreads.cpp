/*
 * Builds the JSON rows of a branch's layaway and debt lists. saleRowsFor runs one filtered sales
 * query, then loads in batches the cashiers, clients, payments and item counts those sales refer
 * to. baseRow and the per-route builders turn each sale into an answer row from those lookups.
 * answerRows reads the search parameter first: a query string expressQuery rejects goes to the
 * fallback handler, and exceptions become failure answers. debtByClient instead folds the debts
 * into one group per client.
 */
#include "catalog/shifts/debtreads.h"

#include <algorithm>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/dayclose/shiftclear.h"
#include "catalog/product/productlist.h"
#include "catalog/shifts/cashbook.h"
#include "catalog/shifts/moneyread.h"

namespace catalog {

namespace {

// One sales page plus its lookups: users and clients keyed by id, payment rows grouped by sale id,
// and item counts by sale id (empty unless counts were asked for).
struct SaleRows {
  json::Array sales;
  std::map<std::string, json::Value> users, clients;
  Grouped pays;
  std::map<std::string, int64_t> nItems;
};

// extra is spliced into the SQL as written, and so is order as a column name; only branch,
// clientType and the search pattern are bound. limit caps the sales fetched, and the lookups cover
// only those sales.
SaleRows saleRowsFor(const platform::Context& ctx, const sqlitedb::DB& db, const std::string& branch,
                     const std::string& extra, const std::string& search, const char* order, int limit,
                     bool clientOnly, bool withCounts, const std::string& clientType) {
  std::string where = "s.branch_id = ? AND " + extra;
  sqlitedb::Args args{branch};
  // The comma joins the clause and its argument under the one if, so the placeholder and its value
  // stay paired.
  if (!clientType.empty())
    where += " AND EXISTS (SELECT 1 FROM clients c WHERE c.id = s.client_id AND c.client_type = ?)",
        args.push_back(clientType);
  // The search is matched as a substring on both sides. For "555" the pattern is "%555%", matched
  // against phone and name, and also receipt number unless clientOnly.
  if (!search.empty()) {
    const std::string pat = "%" + search + "%";
    const char* byClient =
        "EXISTS (SELECT 1 FROM clients c WHERE c.id = s.client_id AND c.phone LIKE ?) OR EXISTS (SELECT 1 FROM clients "
        "c WHERE c.id = s.client_id AND c.name LIKE ?)";
    if (clientOnly) {
      where += std::string(" AND (") + byClient + ")";
    } else {
      where += std::string(" AND (s.receipt_no LIKE ? OR ") + byClient + ")";
      // The receipt placeholder comes first in the clause, so its argument is pushed before the
      // two client ones.
      args.push_back(pat);
    }
    args.push_back(pat);
    args.push_back(pat);
  }
  SaleRows out;
  // Ties on the order column fall back to id descending, so rows with equal timestamps keep a
  // fixed order.
  out.sales = rowsAsMapsv(ctx, db,
                          "SELECT s.* FROM sales s WHERE " + where + " ORDER BY s." + order + " DESC, s.id DESC LIMIT " +
                              std::to_string(limit),
                          args);
  // Sales without a user or client add empty ids here; the lookups are left to handle them.
  std::vector<std::string> ids, users, clients;
  for (const auto& s : out.sales) {
    ids.push_back(textOf(s, "id"));
    users.push_back(textOf(s, "userId"));
    clients.push_back(textOf(s, "clientId"));
  }
  out.users = byID(ctx, db, "users", "id, name", users);
  out.clients = byID(ctx, db, "clients", "id, name, phone, client_type", clients);
  out.pays = childRows(ctx, db, "sale_payments", "sale_id", ids);
  if (withCounts) out.nItems = countBy(ctx, db, "sale_items", "sale_id", ids);
  return out;
}

// A missing sale id yields a shared static empty array, so the returned reference stays valid
// after the call.
const json::Array& paysOf(const SaleRows& rows, const std::string& id) {
  static const json::Array none;
  auto it = rows.pays.find(id);
  return it == rows.pays.end() ? none : it->second;
}

// Null when the sale has no client id or the client row was not loaded.
const json::Value* clientOf(const SaleRows& rows, const json::Value& sale) {
  const std::string id = textOf(sale, "clientId");
  if (id.empty()) return nullptr;
  auto it = rows.clients.find(id);
  return it == rows.clients.end() ? nullptr : &it->second;
}

// The members every layaway and debt row shares.
json::Map baseRow(const SaleRows& rows, const json::Value& s) {
  // itemsCount is 0 when counts were not loaded or the sale has no items. client is null without a
  // client. An empty or non-string comment becomes null. cashier is an empty string when the user
  // is unknown.
  const std::string id = textOf(s, "id");
  json::Map m;
  m.set("id", s["id"]);
  m.set("receiptNo", s["receiptNo"]);
  m.set("total", num(s["totalNet"]));
  m.set("itemsCount", rows.nItems.count(id) ? rows.nItems.at(id) : 0);
  const json::Value* c = clientOf(rows, s);
  m.set("client", c ? json::Value(json::Map{{"name", (*c)["name"]}, {"phone", (*c)["phone"]},
                                            {"clientType", (*c)["clientType"]}})
                    : json::Value());
  const json::Value& comment = s["comment"];
  m.set("comment", comment.isString() && !comment.asString().empty() ? comment : json::Value());
  auto u = rows.users.find(textOf(s, "userId"));
  m.set("cashier", u == rows.users.end() ? std::string() : shortName(u->second["name"]));
  return m;
}

// Nullopt means the query string failed to parse, and callers then hand the request to fallback. A
// missing search gives "", which adds no filter.
std::optional<std::string> searchOf(net::Request& r) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return std::nullopt;
  auto it = q->find("search");
  return it == q->end() ? std::string() : jsTrim(it->second);
}

// Only the raw value is read; "" means no client-type filter.
std::string typeOf(net::Request& r) {
  auto q = expressQuery(r.rawQuery);
  auto it = q->find("type");
  return it == q->end() ? std::string() : it->second;
}

template <class Build>
void answerRows(Products& p, net::ResponseWriter& w, net::Request& r, Build build) {
  auto search = searchOf(r);
  if (!search) return p.fallback(w, r);
  try {
    ok(w, 200, build(*search));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

// With prepaidOnly, only rows whose isPrepayment is truthy count. An empty list gives 0.
double paidSum(const json::Array& payments, bool prepaidOnly) {
  double sum = 0;
  for (const auto& row : payments)
    if (!prepaidOnly || truthy(row["isPrepayment"])) sum += num(row["amount"]);
  return sum;
}

json::Array debtListRows(const platform::Context& ctx, const sqlitedb::DB& db, const std::string& branch,
                         const std::string& search, const std::string& clientType) {
  // Written-off debts are left out. Remaining counts only the prepayment-flagged payments: a 1000
  // debt with 300 prepaid and 200 paid otherwise shows paid 300, remaining 700.
  SaleRows rows = saleRowsFor(ctx, db, branch, "s.status = 'debt' AND s.debt_write_off_at IS NULL", search, "debt_at",
                              300, false, true, clientType);
  json::Array out;
  for (const auto& s : rows.sales) {
    json::Map m = baseRow(rows, s);
    const double paid = paidSum(paysOf(rows, textOf(s, "id")), true);
    m.set("paid", round2(paid));
    m.set("remaining", round2(num(s["totalNet"]) - paid));
    m.set("debtAt", s["debtAt"]);
    m.set("dueDate", s["debtDueDate"]);
    out.push_back(std::move(m));
  }
  return out;
}

void layawayList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  answerRows(p, w, r, [&](const std::string& search) {
    // Cancelled layaways are left out; at most 200 rows, newest layaway first.
    SaleRows rows = saleRowsFor(r.ctx, p.db(), u.BranchID, "s.status = 'layaway' AND s.layaway_cancelled_at IS NULL",
                                search, "layaway_at", 200, false, true, "");
    json::Array out;
    for (const auto& s : rows.sales) {
      json::Map m = baseRow(rows, s);
      const json::Array& pays = paysOf(rows, textOf(s, "id"));
      const double pre = paidSum(pays, true);
      m.set("prepaid", round2(pre));
      m.set("remaining", round2(num(s["totalNet"]) - pre));
      m.set("layawayAt", s["layawayAt"]);
      m.set("dueDate", s["layawayDueDate"]);
      // prepayMethod is the method name of the first prepayment in payment-row order, or null when
      // that row's name is falsy. Later prepayments are not looked at.
      json::Value method;
      for (const auto& pay : pays)
        if (truthy(pay["isPrepayment"])) {
          if (truthy(pay["methodName"])) method = pay["methodName"];
          break;
        }
      m.set("prepayMethod", method);
      out.push_back(std::move(m));
    }
    return out;
  });
}

void layawayHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  answerRows(p, w, r, [&](const std::string& search) {
    SaleRows rows =
        saleRowsFor(r.ctx, p.db(), u.BranchID, "s.layaway_at IS NOT NULL", search, "layaway_at", 300, false, true, "");
    json::Array out;
    for (const auto& s : rows.sales) {
      json::Map m = baseRow(rows, s);
      const json::Array& pays = paysOf(rows, textOf(s, "id"));
      // Here remaining subtracts every payment, not only prepayments, while prepaid still shows
      // the prepayment part alone.
      const double paid = paidSum(pays, false);
      m.set("prepaid", round2(paidSum(pays, true)));
      m.set("paid", round2(paid));
      m.set("remaining", round2(num(s["totalNet"]) - paid));
      m.set("layawayAt", s["layawayAt"]);
      m.set("dueDate", s["layawayDueDate"]);
      m.set("completedAt", s["completedAt"]);
      m.set("cancelledAt", s["layawayCancelledAt"]);
      const std::string status = textOf(s, "status");
      // The checks run in order: a completed sale counts as redeemed even if it also carries a
      // cancel time, and cancellation beats an open status.
      m.set("state", status == "completed"               ? "redeemed"
                     : !s["layawayCancelledAt"].isNull() ? "cancelled"
                     : status == "open"                  ? "at_cashier"
                                                         : "active");
      out.push_back(std::move(m));
    }
    return out;
  });
}

void debtList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  answerRows(p, w, r, [&](const std::string& search) {
    return debtListRows(r.ctx, p.db(), u.BranchID, search, typeOf(r));
  });
}

void debtHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  answerRows(p, w, r, [&](const std::string& search) {
    // Every sale that ever became a debt is included, at most 400 rows, filtered by the type
    // parameter.
    SaleRows rows =
        saleRowsFor(r.ctx, p.db(), u.BranchID, "s.debt_at IS NOT NULL", search, "debt_at", 400, false, true, typeOf(r));
    json::Array out;
    for (const auto& s : rows.sales) {
      json::Map m = baseRow(rows, s);
      const double paid = paidSum(paysOf(rows, textOf(s, "id")), false);
      m.set("paid", round2(paid));
      m.set("remaining", round2(num(s["totalNet"]) - paid));
      m.set("debtAt", s["debtAt"]);
      m.set("dueDate", s["debtDueDate"]);
      m.set("completedAt", s["completedAt"]);
      m.set("writeOffAt", s["debtWriteOffAt"]);
      const std::string status = textOf(s, "status");
      // A write-off beats any status, so a written-off sale never shows as paid.
      m.set("state", !s["debtWriteOffAt"].isNull() ? "written_off"
                     : status == "completed"        ? "paid"
                     : status == "open"             ? "at_cashier"
                                                    : "active");
      out.push_back(std::move(m));
    }
    return out;
  });
}

void debtByClient(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto search = searchOf(r);
  if (!search) return p.fallback(w, r);
  try {
    // clientOnly makes the search skip receipt numbers. Item counts are not loaded, and up to 2000
    // debt sales are folded.
    SaleRows rows =
        saleRowsFor(r.ctx, p.db(), u.BranchID, "s.debt_at IS NOT NULL", *search, "debt_at", 2000, true, false, typeOf(r));
    // Totals for one client: taken sums totalNet over all its debts, repaid sums all payments, and
    // rem sums only debts still in "debt" status and not written off.
    struct Group {
      json::Map m;
      double rem = 0, taken = 0, repaid = 0;
      int64_t cnt = 0, active = 0, writtenOff = 0;
      std::string lastAt;
    };
    std::vector<Group> groups;
    // Maps a group key to its index in groups, so the groups keep first-seen order, which is
    // newest debt first.
    std::map<std::string, size_t> at;
    for (const auto& s : rows.sales) {
      const json::Value* c = clientOf(rows, s);
      std::string key;
      // The key is the client's phone, else the client's id, else the sale's clientId, taking the
      // first non-empty string. Sales with none share the key "—".
      for (const json::Value* v : {c ? &(*c)["phone"] : nullptr, c ? &(*c)["id"] : nullptr, &s["clientId"]})
        if (v && v->isString() && !v->asString().empty()) {
          key = v->asString();
          break;
        }
      if (key.empty()) key = "—";
      // If any key reads as an array index, the whole request goes to fallback instead of being
      // answered.
      if (isArrayIndex(key)) return p.fallback(w, r);
      auto it = at.find(key);
      if (it == at.end()) {
        Group g;
        // Copies a client field only when it is a non-empty string, else null; with no client, all
        // three are null.
        auto keep = [&](const char* k) {
          const json::Value* v = c ? c->get(k) : nullptr;
          return v && v->isString() && !v->asString().empty() ? *v : json::Value();
        };
        g.m.set("phone", keep("phone"));
        g.m.set("name", keep("name"));
        g.m.set("clientType", keep("clientType"));
        g.lastAt = textOf(s, "debtAt");
        it = at.emplace(key, groups.size()).first;
        groups.push_back(std::move(g));
      }
      Group& g = groups[it->second];
      const double total = num(s["totalNet"]), paid = paidSum(paysOf(rows, textOf(s, "id")), false);
      ++g.cnt;
      g.taken += total;
      g.repaid += paid;
      if (!s["debtWriteOffAt"].isNull()) {
        ++g.writtenOff;
      } else if (textOf(s, "status") == "debt") {
        ++g.active;
        g.rem += total - paid;
      }
      // Timestamps are compared as text, so lastAt keeps the greatest string seen.
      if (textOf(s, "debtAt") > g.lastAt) g.lastAt = textOf(s, "debtAt");
    }
    // Rounding before the sort means debts that differ only past the second decimal tie, and count
    // then decides.
    for (auto& g : groups) g.rem = round2(g.rem);
    // Groups sort by remaining, highest first, then by debt count. stable_sort keeps first-seen
    // order when both tie.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
      if (a.rem != b.rem) return a.rem > b.rem;
      return a.cnt > b.cnt;
    });
    json::Array out;
    for (auto& g : groups) {
      g.m.set("count", g.cnt);
      g.m.set("active", g.active);
      g.m.set("writtenOff", g.writtenOff);
      g.m.set("taken", round2(g.taken));
      g.m.set("repaid", round2(g.repaid));
      g.m.set("remaining", g.rem);
      // An empty lastAt, from sales with no debtAt text, is sent as null.
      g.m.set("lastAt", g.lastAt.empty() ? json::Value() : json::Value(g.lastAt));
      out.push_back(std::move(g.m));
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
